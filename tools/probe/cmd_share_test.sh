#!/bin/bash
# brennoak-probe share: a folder shared with its keys in a real keyring on a private session bus:
# the link, the database row, a change told as a new version, a second share refused, the stop.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
for p in dbus-daemon dbus-send gnome-keyring-daemon sqlite3; do
  command -v "$p" >/dev/null || { echo "$p is not installed"; exit 77; }
done
dir=$(mktemp -d)
bus_pid=
keyring_pid=
share_pid=
cleanup() {
  [ -n "$share_pid" ] && kill "$share_pid" 2>/dev/null
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
# shellcheck source=tests/support/private_bus.sh
source "$BRENNOAK_SOURCE_DIR/tests/support/private_bus.sh"
start_private_bus "$dir"
export DBUS_SESSION_BUS_ADDRESS=$bus_address
export HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
start_private_keyring


data="$dir/data"
folder="$dir/Holiday Photos"
mkdir -p "$folder"
printf 'first' >"$folder/a.txt"
mkfifo "$dir/in"
"$probe" share "$data" "$folder" --bind 127.0.0.1:0 <"$dir/in" >"$dir/out" 2>"$dir/err" &
share_pid=$!
exec 3>"$dir/in"  # standard input stays open until closed below

wait_line() {  # pattern: waits up to 60 s for a line of the output
  for _ in $(seq 600); do
    grep -q "$1" "$dir/out" && return 0
    kill -0 "$share_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
wait_line '^https://brennoak.app/s/#' || { echo "FAIL no link: $(cat "$dir/err")"; exit 1; }
check "one line" 1 "$(wc -l <"$dir/out")"
check "row" "Holiday Photos|cli|$folder|0" \
  "$(sqlite3 "$data/state.sqlite" "SELECT name, kind, root_path, last_signed_seq = 0 FROM owned_vorles")"

# A change is served as a new version.
printf 'second' >"$folder/b.txt"
wait_line '^version [0-9][0-9]*$' || { echo "FAIL no new version: $(cat "$dir/err")"; status=1; }
seq_now=$(sqlite3 "$data/state.sqlite" "SELECT last_signed_seq FROM owned_vorles")
check "version line" "version $seq_now" "$(sed -n 2p "$dir/out")"

# The slot, the share lock held by the serving, the stop freeing it and a start again.
lock=$(ls "$data"/share-*.lock 2>/dev/null | head -1)
ask() {  # line pattern: writes a line, waits up to 60 s for one more line matching the pattern
  local before
  before=$(grep -c "$2" "$dir/out")
  echo "$1" >&3
  for _ in $(seq 600); do
    [ "$(grep -c "$2" "$dir/out")" -gt "$before" ] && return 0
    kill -0 "$share_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
lock_status() { flock -n -E 99 "$lock" true; echo $?; }
[ -e "$lock" ] || { echo "FAIL no share lock at $lock"; status=1; }
ask slot '^slot ' || { echo "FAIL no slot answer: $(cat "$dir/err")"; status=1; }
check "slot while served" "slot on" "$(grep '^slot ' "$dir/out" | tail -1)"
check "lock while served" 99 "$(lock_status)"
ask stop '^slot off$' || { echo "FAIL stop not answered: $(tail -3 "$dir/out")"; status=1; }
check "lock after stop" 0 "$(lock_status)"
ask start '^slot on$' || { echo "FAIL start again: $(tail -3 "$dir/out")"; status=1; }
check "lock after start" 99 "$(lock_status)"
ask readers '^readers ' || { echo "FAIL no readers answer: $(tail -3 "$dir/out")"; status=1; }
check "readers" "readers []" "$(grep '^readers ' "$dir/out" | tail -1)"
ask remove-readers '^ok$' || { echo "FAIL remove-readers: $(tail -3 "$dir/out")"; status=1; }
ask "remove-readers nobody" '^error ' || { echo "FAIL remove-readers nobody: $(tail -3 "$dir/out")"; status=1; }
check "remove-readers nobody" "error That line is not there any more." "$(grep '^error ' "$dir/out" | tail -1)"
check "no other version lines" 0 "$(grep -cv '^\(https://\|version \|slot \|readers \|ok$\|error \)' "$dir/out")"

# A second share of the same folder is refused while the first runs.
"$probe" share "$data" "$folder" --bind 127.0.0.1:0 </dev/null >/dev/null 2>"$dir/err2"
check "second status" 1 $?
grep -q 'is already being shared on this device' "$dir/err2" ||
  { echo "FAIL second message: $(cat "$dir/err2")"; status=1; }

# A share lock held by another program fails the start in the lock's words, status 1.
other="$dir/Other"
mkdir -p "$other"
printf 'x' >"$other/x.txt"
# Its first share, with the page events: the slot's two changes, then the link.
"$probe" share "$data" "$other" --bind 127.0.0.1:0 --events </dev/null >"$dir/out4" 2>&1
check "events status" 0 $?
check "events" "event sharing-changed null|event sharing-changed null|link" \
  "$(sed 's|^https://brennoak.app/s/#.*|link|' "$dir/out4" | grep -v '^event vorle-changed' |
     grep '^event \|^link$' | paste -sd'|')"
other_lock=$(ls "$data"/share-*.lock | grep -vxF "$lock" | head -1)
[ -n "$other_lock" ] || { echo "FAIL the second folder was not shared"; status=1; }
flock -n -E 99 "$other_lock" "$probe" share "$data" "$other" --bind 127.0.0.1:0 </dev/null \
  >"$dir/out3" 2>"$dir/err3"
check "held lock status" 1 $?
check "held lock output" "" "$(cat "$dir/out3")"
check "held lock words" "the vorle “Other” is already being shared on this device (by another \`brennoak share\` or the app)" "$(tail -1 "$dir/err3")"
flock -n -E 99 "$other_lock" true
check "held lock freed" 0 $?

# End of input stops it within 5 s, with status 0.
exec 3>&-
for _ in $(seq 50); do kill -0 "$share_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$share_pid" 2>/dev/null; then
  echo "FAIL still running 5 s after its input ended"
  status=1
else
  wait "$share_pid"
  check "stop status" 0 $?
  share_pid=
fi

# Served again after that restart, SIGTERM stops it with status 0 as well.
mkfifo "$dir/in5"
"$probe" share "$data" "$folder" --bind 127.0.0.1:0 <"$dir/in5" >"$dir/out" 2>"$dir/err" &
share_pid=$!
exec 3>"$dir/in5"
if wait_line '^https://brennoak.app/s/#'; then
  kill -TERM "$share_pid"
  wait "$share_pid"
  check "SIGTERM status after a restart" 0 $?
  share_pid=
else
  echo "FAIL not served again: $(cat "$dir/err")"
  status=1
fi
exec 3>&-
exit $status
