#!/bin/bash
# brennoak-probe tray on a private session bus with a StatusNotifierWatcher stand-in, read and
# clicked as a tray host does (gdbus call, gdbus monitor): the item's properties and icons, the
# menu of four kinds of rows, each entry's click as the stand-in's calls in order, the signals of
# each change, and the three failed starts.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
watcher_py="$BRENNOAK_SOURCE_DIR/tests/support/fake_status_notifier_watcher.py"
for p in dbus-daemon gdbus; do
  command -v $p >/dev/null || { echo "$p is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || { echo "python3-dbus and python3-gi are not installed"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/brennoak-app-tray.XXXXXX")
bus_pid="" ; watcher_pid="" ; tray_pid="" ; monitor_pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  for p in $monitor_pid $tray_pid $watcher_pid $bus_pid; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then printf 'FAIL %s:\n  expected %s\n  got      %s\n' "$1" "$2" "$3"; status=1; fi
}
wait_for() {  # name file pattern
  for _ in $(seq 1200); do grep -q -F -e "$3" "$2" 2>/dev/null && return 0; sleep 0.05; done
  echo "FAIL $1: no line like '$3' in $2:"; cat "$2"; status=1; return 1
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

out=$(dbus-daemon --session --address="unix:path=$dir/bus" --fork --print-address=1 --print-pid=1 --nosyslog) \
  || { echo "dbus-daemon did not start"; exit 77; }
export DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
bus_pid=$(echo "$out" | sed -n 2p)

start_watcher() {  # mode
  : >"$dir/watcher.out"
  /usr/bin/python3 "$watcher_py" "$1" "$dir/record" >"$dir/watcher.out" 2>&1 3>&- &
  watcher_pid=$!
  wait_for "watcher $1" "$dir/watcher.out" ready
}
stop_watcher() {
  kill "$watcher_pid"; wait "$watcher_pid" 2>/dev/null; watcher_pid=""
}

# --- no watcher, no host, a refusing watcher ---
"$probe" tray </dev/null >"$dir/none.out" 2>"$dir/none.err"
check "no watcher exits 1" 1 $?
check "no watcher error" "failed to register to the StatusNotifierWatcher: The name org.kde.StatusNotifierWatcher was not provided by any .service files" "$(tail -n1 "$dir/none.err")"
for mode in no-host refuse; do
  start_watcher $mode
  "$probe" tray </dev/null >"$dir/$mode.out" 2>"$dir/$mode.err"
  check "$mode exits 1" 1 $?
  case $mode in
    no-host) check "no host error" "no StatusNotifierHost exists" "$(tail -n1 "$dir/$mode.err")" ;;
    refuse) check "refusing watcher error" "D-Bus connection error: the stand-in refuses every item" "$(tail -n1 "$dir/$mode.err")" ;;
  esac
  stop_watcher
done
rm -f "$dir/record"

# --- a running tray with four rows ---
a=$(printf 'a%.0s' $(seq 64)); b=$(printf 'b%.0s' $(seq 64)); c=$(printf 'c%.0s' $(seq 64))
row_a="{\"name\":\"my_files\",\"vorleId\":\"$a\",\"busy\":null,\"mounted\":false,\"sharing\":true}"
row_b="{\"name\":\"Photos\",\"vorleId\":\"$b\",\"busy\":\"Renaming…\",\"mounted\":false,\"sharing\":false}"
row_c="{\"name\":\"Plain\",\"vorleId\":\"$c\",\"busy\":null,\"mounted\":true,\"sharing\":false}"
start_watcher host
mkfifo "$dir/in"
"$probe" tray "[$row_a,$row_b,$row_c]" <"$dir/in" >"$dir/tray.out" 2>"$dir/tray.err" &
tray_pid=$!
exec 3>"$dir/in"
wait_for "started" "$dir/tray.out" "name " || exit 1
name="org.kde.StatusNotifierItem-$tray_pid-1"
check "bus name" "name $name" "$(head -n1 "$dir/tray.out")"
check "watcher recorded" "$name" "$(cat "$dir/record")"

call() {  # path method args...
  local path=$1 method=$2; shift 2
  gdbus call --session --dest "$name" --object-path "$path" --method "$method" "$@" 2>&1 | head -n1
}
prop() { call /StatusNotifierItem org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }
menu() { call /MenuBar "$@"; }

gdbus monitor --session --dest "$name" >"$dir/monitor" 2>&1 3>&- &
monitor_pid=$!
wait_for "monitor" "$dir/monitor" "is owned by" || true

# The item's properties.
check "id" "(<'brennoak'>,)" "$(prop Id)"
check "title" "(<'Brennoak'>,)" "$(prop Title)"
check "status" "(<'Active'>,)" "$(prop Status)"
check "item is menu" "(<true>,)" "$(prop ItemIsMenu)"
check "tool tip" "(<('', @a(iiay) [], 'Brennoak', '')>,)" "$(prop ToolTip)"
# One 64 x 64 pixmap of 16,384 bytes; the green dot (opaque 46, 164, 79) only while active.
pixmap() {  # prints "W H BYTES GREEN"
  prop IconPixmap | /usr/bin/python3 -c '
import re, sys
t = sys.stdin.read()
m = re.match(r"\(<\[\((\d+), (\d+), \[(.*)\]\)\]>,\)", t.strip())
if not m:
    print("unreadable", t[:80]); sys.exit()
b = bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", m.group(3)))
green = any(b[i:i + 4] == bytes([255, 46, 164, 79]) for i in range(0, len(b), 4))
print(m.group(1), m.group(2), len(b), "green" if green else "no-green")'
}
check "idle icon" "64 64 16384 no-green" "$(pixmap)"

# The menu: labels, order, ids and the busy row's greyed line.
layout() { menu com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'; }
labels() {  # one line per entry, depth-first: ID LABEL (or "separator"), "(off)" when disabled
  layout | /usr/bin/python3 -c '
import re, sys
for m in re.finditer(r"\((\d+), \{([^{}]*)\}", sys.stdin.read()):
    props = m.group(2)
    label = re.search(r"'"'"'label'"'"': <'"'"'([^'"'"']*)'"'"'>", props)
    text = label.group(1) if label else ("separator" if "separator" in props else "")
    off = " (off)" if "'"'"'enabled'"'"': <false>" in props else ""
    print(m.group(1), text + off)'
}
check "menu" "0 
1 Open Brennoak
2 separator
3 my__files — sharing
4 Share…
5 Mount
6 Stop sharing…
7 Photos — Renaming… (off)
8 Plain — not sharing
9 Share…
10 Eject
11 Start sharing
12 separator
13 New vorle…
14 Quit" "$(labels)"
check "first revision" "(uint32 0," "$(layout | cut -d' ' -f1-2)"

# Each entry's click: the stand-in's calls in order.
lines_now() { wc -l <"$dir/tray.out"; }
arrived=0
click() {  # id, expected lines (newline-separated); sets clicked and arrived (ms)
  local before n want
  before=$(lines_now)
  clicked=$(now_ms)
  want=$(printf '%s\n' "$2" | wc -l)
  check "click $1 answer" "()" "$(menu com.canonical.dbusmenu.Event "$1" clicked '<0>' 0)"
  for _ in $(seq 400); do [ $(( $(lines_now) - before )) -ge "$want" ] && break; sleep 0.02; done
  arrived=$(now_ms)
  sleep 0.4  # nothing more follows
  check "click $1 calls" "$2" "$(sed -n "$((before + 1)),\$p" "$dir/tray.out")"
}
click 1 "show_main_window"
click 4 "show_main_window
open_share_window $a my_files"
click 5 "spawn_mount $a"
click 6 "show_main_window
open_confirm_window stop $a"
click 10 "remove_bookmarks $c
emit mount-changed all
refresh_tray"
click 13 "show_main_window
emit new-vorle main"
click 14 "show_main_window
open_confirm_window quit"
before=$(lines_now)
menu com.canonical.dbusmenu.Event 7 clicked '<0>' 0 >/dev/null
sleep 0.5
check "the busy line runs nothing" "$before" "$(lines_now)"
# Start sharing: the choice recorded, then the start; no sooner than 300 ms without a token.
click 11 "core_blocking_sharing $c true
start_sharing $c"
[ $((arrived - clicked)) -ge 300 ] || { echo "FAIL start sharing came $((arrived - clicked)) ms after the click"; status=1; }
# With a token the action does not wait for one.
call /StatusNotifierItem org.kde.StatusNotifierItem.ProvideXdgActivationToken tok >/dev/null
wait_for "token" "$dir/tray.out" "remember_activation_token tok"
click 1 "show_main_window"

# Changes and their signals: one NewIcon per flip, none for the same value; a label-only change
# gives ItemsPropertiesUpdated, a busy row becoming free one LayoutUpdated.
send() {  # input line
  local n
  n=$(grep -c '^updated$' "$dir/tray.out")
  echo "$1" >&3
  for _ in $(seq 400); do [ "$(grep -c '^updated$' "$dir/tray.out")" -gt "$n" ] && break; sleep 0.02; done
}
signals() { grep '^/' "$dir/monitor" | sed 's/ (.*//'; }
send "active true"
check "active icon" "64 64 16384 green" "$(pixmap)"
send "active true"
send "active false"
check "idle again" "64 64 16384 no-green" "$(pixmap)"
row_c2="{\"name\":\"Plain2\",\"vorleId\":\"$c\",\"busy\":null,\"mounted\":true,\"sharing\":false}"
send "rows [$row_a,$row_b,$row_c2]"
row_b2="{\"name\":\"Photos\",\"vorleId\":\"$b\",\"busy\":null,\"mounted\":false,\"sharing\":false}"
send "rows [$row_a,$row_b2,$row_c2]"
wait_for "last signal" "$dir/monitor" "LayoutUpdated" || true
sleep 0.3
check "change signals" "/StatusNotifierItem: org.kde.StatusNotifierItem.NewIcon
/StatusNotifierItem: org.kde.StatusNotifierItem.NewIcon
/MenuBar: com.canonical.dbusmenu.ItemsPropertiesUpdated
/MenuBar: com.canonical.dbusmenu.LayoutUpdated" "$(signals)"
check "renamed line" 1 "$(grep -c "ItemsPropertiesUpdated (\[(8, {'label': <'Plain2 — not sharing'>})\]" "$dir/monitor")"
check "freed row has its actions" 1 "$(labels | grep -c ' Photos — not sharing$')"

exec 3>&-
wait "$tray_pid"
check "end of input exits 0" 0 $?
tray_pid=""
exit $status
