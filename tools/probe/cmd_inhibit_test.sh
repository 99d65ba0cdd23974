#!/bin/bash
# brennoak-probe inhibit against a private bus given as the system bus, with the logind stand-in.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
stand_in="$BRENNOAK_SOURCE_DIR/tests/support/fake_logind.py"
command -v dbus-daemon >/dev/null || { echo "dbus-daemon is not installed"; exit 77; }
/usr/bin/python3 -c "import dbus, dbus.service, gi.repository.GLib" 2>/dev/null ||
  { echo "python3-dbus and python3-gi are not installed"; exit 77; }
dir=$(mktemp -d)
bus_pid=""
logind_pid=""
cleanup() {
  [ -n "$logind_pid" ] && kill "$logind_pid" 2>/dev/null && wait "$logind_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
# shellcheck source=tests/support/private_bus.sh
source "$BRENNOAK_SOURCE_DIR/tests/support/private_bus.sh"
start_private_bus "$dir"
export DBUS_SYSTEM_BUS_ADDRESS=$bus_address

start_logind() {  # mode
  : >"$dir/events"
  /usr/bin/python3 "$stand_in" "$1" "$dir/events" >"$dir/logind.log" 2>&1 &
  logind_pid=$!
  for _ in $(seq 1 1000); do
    grep -q ready "$dir/events" && return 0
    sleep 0.01
  done
  echo "the logind stand-in did not start: $(cat "$dir/logind.log")"
  exit 77
}
stop_logind() { kill "$logind_pid"; wait "$logind_pid" 2>/dev/null; logind_pid=""; }
released() {  # count
  for _ in $(seq 1 500); do
    [ "$(grep -c '"released"' "$dir/events")" -ge "$1" ] && return 0
    sleep 0.01
  done
  return 1
}

start_logind normal
printf 'want\nwant\nrelease\n' | "$probe" inhibit >"$dir/out" 2>"$dir/err"
check "normal status" 0 $?
check "normal lines" 3 "$(wc -l <"$dir/out")"
first=$(sed -n 1p "$dir/out")
case "$first" in held\ [3-9]|held\ [1-9][0-9]*) ;; *) echo "FAIL first line: $first"; status=1 ;; esac
check "second line" "$first" "$(sed -n 2p "$dir/out")"
check "third line" "empty" "$(sed -n 3p "$dir/out")"
check "one Inhibit" 1 "$(grep -c '"inhibit"' "$dir/events")"
grep -q '"args": \["sleep", "Brennoak", "Someone is downloading from your Brennoak", "block"\]' \
  "$dir/events" || { echo "FAIL Inhibit arguments: $(cat "$dir/events")"; status=1; }
released 1 || { echo "FAIL the lock was not given back"; status=1; }
stop_logind

start_logind refuse
printf 'want\nwant\n' | SPDLOG_LEVEL=warn "$probe" inhibit >"$dir/out" 2>"$dir/err"
check "refused status" 0 $?
check "refused lines" "empty
empty" "$(cat "$dir/out")"
check "refused warnings" 2 "$(grep -c 'cannot keep the computer awake' "$dir/err")"
check "refused attempts" 2 "$(grep -c '"inhibit"' "$dir/events")"
stop_logind
exit $status
