#!/usr/bin/env bash
# Logging set up from the environment, as the application does at start-up.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
fail=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected [$2] got [$3]"; fail=1; fi
}
lines() { "$probe" log "$@" 2>&1 >/dev/null | wc -l; }

export SPDLOG_LEVEL='warn,brennoak_core::share=debug'
check "debug below share" 1 "$(lines debug brennoak_core::share::pass m)"
check "info elsewhere" 0 "$(lines info brennoak_app::main m)"
check "warn elsewhere" 1 "$(lines warn brennoak_app::main m)"
unset SPDLOG_LEVEL
check "default is errors only" 0 "$(lines warn brennoak_app::main m)"
check "errors pass by default" 1 "$(lines error brennoak_app::main m)"

out=$(NO_COLOR=1 "$probe" log error t hello 2>&1)
case "$out" in *$'\x1b['*) echo "FAIL NO_COLOR=1 kept colour"; fail=1 ;; esac
case "$out" in *"ERROR t: hello probe=1") ;; *) echo "FAIL record form: $out"; fail=1 ;; esac
out=$(NO_COLOR= "$probe" log error t hello 2>&1)
case "$out" in *$'\x1b['*) ;; *) echo "FAIL empty NO_COLOR must keep colour: $out"; fail=1 ;; esac

# Runtime sizing: the main runtime takes min(n, 4), the variable min(n, 8) unless it is a count.
n=$(nproc)
read -r main var < <(env -u BRENNOAK_WORKER_THREADS "$probe" workers)
check "main workers" "$(( n < 4 ? n : 4 ))" "$main"
check "variable" "$(( n < 8 ? n : 8 ))" "$var"
check "kept variable" "$(( n < 4 ? n : 4 ))  12 " "$(BRENNOAK_WORKER_THREADS=' 12 ' "$probe" workers)"
read -r main var < <(BRENNOAK_WORKER_THREADS='0' "$probe" workers)
check "replaced zero" "$(( n < 8 ? n : 8 ))" "$var"
exit $fail
