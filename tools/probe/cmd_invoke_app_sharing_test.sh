#!/usr/bin/env bash
# brennoak-probe invoke --app, keys in a real keyring on a private session bus: a vorle made in
# one run is wanted, so the next run's start-up serves it (its share lock held once ready) and
# the exit stops it (the lock free again). The end of input and SIGTERM both end with 0.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
for p in dbus-daemon dbus-send gnome-keyring-daemon jq flock sqlite3; do
  command -v "$p" >/dev/null || { echo "$p is not installed"; exit 77; }
done
dir=$(mktemp -d)
bus_pid=
keyring_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# shellcheck source=tests/support/private_bus.sh
source "$BRENNOAK_SOURCE_DIR/tests/support/private_bus.sh"
start_private_bus "$dir"
export DBUS_SESSION_BUS_ADDRESS=$bus_address
export HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" XDG_RUNTIME_DIR="$dir/run"
unset XDG_CONFIG_HOME
mkdir -p "$HOME/Downloads" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
start_private_keyring

wait_for() {  # file pattern
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
data="$dir/data"
start_app() {  # output file
  mkfifo "$dir/in.$1"
  "$probe" invoke "$data" --app <"$dir/in.$1" >"$dir/$1" 2>"$dir/$1.err" &
  app_pid=$!
  exec 4>"$dir/in.$1"
  wait_for "$dir/$1" '^{"ready":true}$' || fail "not ready: $(cat "$dir/$1.err")"
}
send() { printf '%s\n' "$1" >&4; }
served() { flock -n -E 99 "$data/share-$1.lock" true; echo $?; }
end_app() {  # how: input or term
  if [ "$1" = term ]; then kill -TERM "$app_pid"; else exec 4>&-; fi
  wait "$app_pid"
  local rc=$?
  app_pid=
  exec 4>&- 2>/dev/null
  [ $rc -eq 0 ] || fail "the exit after $1 ended with $rc"
}

start_app out1
send '{"cmd":"new_vorle","args":{"name":"Mine"}}'
wait_for "$dir/out1" '^{"answer"' || fail "no answer: $(cat "$dir/out1.err")"
id=$(grep '^{"answer"' "$dir/out1" | head -1 | jq -r '.answer')
[ ${#id} -eq 64 ] || fail "new_vorle: $(grep -e '^{"answer"' -e '^{"error"' "$dir/out1")"
[ "$(sqlite3 "$data/state.sqlite" "SELECT sharing_wanted FROM owned_vorles")" = 1 ] || fail "not wanted"
end_app input
[ "$(served "$id")" = 0 ] || fail "the first exit left the vorle served"

# The start-up serves the wanted vorle before it says ready; the exit stops it.
for how in input term; do
  start_app "out.$how"
  [ "$(served "$id")" = 99 ] || fail "the wanted vorle is not served after the start ($how): $(cat "$dir/out.$how.err")"
  end_app "$how"
  [ "$(served "$id")" = 0 ] || fail "the exit after $how left the vorle served"
done
echo ok
