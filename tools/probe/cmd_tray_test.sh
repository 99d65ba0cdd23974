#!/bin/bash
# brennoak-probe tray-demo on a private session bus with a StatusNotifierWatcher stand-in, driven
# as a tray host drives it (gdbus call, gdbus introspect, dbus-send, gdbus monitor): its name as
# the watcher recorded it, the worked layout, every refusal in its exact words, the signals of
# each change, registering again with a restarted watcher, and the three failed starts.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
watcher_py="$BRENNOAK_SOURCE_DIR/tests/support/fake_status_notifier_watcher.py"
for p in dbus-daemon gdbus dbus-send; do
  command -v $p >/dev/null || { echo "$p is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || { echo "python3-dbus and python3-gi are not installed"; exit 77; }
dir=$(mktemp -d)
bus_pid="" ; watcher_pid="" ; demo_pid="" ; monitor_pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  for p in $monitor_pid $demo_pid $watcher_pid $bus_pid; do kill "$p" 2>/dev/null; done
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

# --- the three failed starts, and no watcher at all ---
"$probe" tray-demo </dev/null >"$dir/none.out" 2>"$dir/none.err"
check "no watcher exits 1" 1 $?
check "no watcher error" "failed to register to the StatusNotifierWatcher: The name org.kde.StatusNotifierWatcher was not provided by any .service files" "$(tail -n1 "$dir/none.err")"
for mode in no-host refuse; do
  start_watcher $mode
  "$probe" tray-demo </dev/null >"$dir/$mode.out" 2>"$dir/$mode.err"
  check "$mode exits 1" 1 $?
  case $mode in
    no-host) check "no host error" "no StatusNotifierHost exists" "$(tail -n1 "$dir/$mode.err")" ;;
    refuse) check "refusing watcher error" "D-Bus connection error: the stand-in refuses every item" "$(tail -n1 "$dir/$mode.err")" ;;
  esac
  stop_watcher
done
rm -f "$dir/record"

# --- a running demo ---
start_watcher host
mkfifo "$dir/in"
"$probe" tray-demo <"$dir/in" >"$dir/demo.out" 2>"$dir/demo.err" &
demo_pid=$!
exec 3>"$dir/in"
wait_for "started" "$dir/demo.out" "name " || exit 1
name="org.kde.StatusNotifierItem-$demo_pid-1"
check "bus name" "name $name" "$(head -n1 "$dir/demo.out")"
check "watcher recorded" "$name" "$(cat "$dir/record")"

call() {  # path method args... ; prints reply or the error line
  local path=$1 method=$2; shift 2
  gdbus call --session --dest "$name" --object-path "$path" --method "$method" "$@" 2>&1 | sed 's/^Error: GDBus.Error://' | head -n1  # gdbus adds a hint line to InvalidArgs
}
sni() { call /StatusNotifierItem "$@"; }
menu() { call /MenuBar "$@"; }

# Nothing but this script may hold the demo's input open, or it never sees its end.
gdbus monitor --session --dest "$name" >"$dir/monitor" 2>&1 3>&- &
monitor_pid=$!
wait_for "monitor" "$dir/monitor" "is owned by" || true

check "worked layout" "(uint32 0, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'A'>}, @av [])>, <(2, {'type': <'separator'>}, @av [])>, <(3, {'children-display': <'submenu'>, 'label': <'S'>}, [<(4, {'label': <'X'>}, @av [])>, <(5, {'label': <'Y'>, 'toggle-type': <'checkmark'>, 'toggle-state': <1>}, @av [])>])>, <(6, {'label': <'P'>, 'toggle-type': <'radio'>, 'toggle-state': <1>}, @av [])>, <(7, {'label': <'Q'>, 'toggle-type': <'radio'>, 'toggle-state': <0>}, @av [])>, <(8, {'label': <'Z'>}, @av [])>]))" \
  "$(menu com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')"

# Refusals of the item, in their exact names and words.
check "unknown method" "org.freedesktop.DBus.Error.UnknownMethod: Unknown method 'Quit'" "$(sni org.kde.StatusNotifierItem.Quit)"
check "unknown property" "org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'nope'" "$(sni org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem nope)"
check "lower-case title" "org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'title'" "$(sni org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem title)"
check "set title" "org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'Title'" "$(sni org.freedesktop.DBus.Properties.Set org.kde.StatusNotifierItem Title "<'x'>")"
check "title kept" "(<'Demo'>,)" "$(sni org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title)"
check "context menu" "org.freedesktop.DBus.Error.UnknownMethod: Not supported, please use \`menu\`" "$(sni org.kde.StatusNotifierItem.ContextMenu 0 0)"
check "scroll in capitals" 1 "$(sni org.kde.StatusNotifierItem.Scroll 3 HORIZONTAL | grep -c '^org.freedesktop.DBus.Error.InvalidArgs')"
check "menu path" "(<objectpath '/MenuBar'>,)" "$(sni org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu)"
check "getall count" 16 "$(sni org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem | grep -o "'[A-Za-z]*': <" | wc -l)"
# Refusals of the menu.
check "layout stale parent" "org.freedesktop.DBus.Error.InvalidArgs: parentId not found" "$(menu com.canonical.dbusmenu.GetLayout -- 99 -1 '[]')"
check "empty events" "org.freedesktop.DBus.Error.InvalidArgs: Empty events" "$(menu com.canonical.dbusmenu.EventGroup '@a(isvu) []')"
check "no event found" "org.freedesktop.DBus.Error.InvalidArgs: None of the id in the events can be found" "$(menu com.canonical.dbusmenu.EventGroup "[(99, 'clicked', <0>, 0)]")"
check "root click" "org.freedesktop.DBus.Error.InvalidArgs: root menu item is not clickable" "$(menu com.canonical.dbusmenu.Event 0 clicked '<0>' 0)"
check "id not found" "org.freedesktop.DBus.Error.InvalidArgs: id not found" "$(menu com.canonical.dbusmenu.Event 99 clicked '<0>' 0)"
check "property not found" "org.freedesktop.DBus.Error.InvalidArgs: property not found" "$(menu com.canonical.dbusmenu.GetProperty 1 enabled)"
check "about to show" "org.freedesktop.DBus.Error.InvalidArgs: id not found" "$(menu com.canonical.dbusmenu.AboutToShow -- -1)"
check "group not found" "org.freedesktop.DBus.Error.InvalidArgs: None of the id in the group can be found" "$(menu com.canonical.dbusmenu.AboutToShowGroup '[99, 99]')"
check "menu unknown property" 1 "$(menu org.freedesktop.DBus.Properties.Get com.canonical.dbusmenu Nope | grep -c '^org.freedesktop.DBus.Error.UnknownProperty')"
check "menu set" 1 "$(menu org.freedesktop.DBus.Properties.Set com.canonical.dbusmenu Version '<uint32 4>' | grep -c '^org.freedesktop.DBus.Error.UnknownProperty')"
check "menu unknown method" 1 "$(menu com.canonical.dbusmenu.Quit | grep -c '^org.freedesktop.DBus.Error.UnknownMethod')"
check "version" "(<uint32 3>,)" "$(menu org.freedesktop.DBus.Properties.Get com.canonical.dbusmenu Version)"
# Introspection layout.
gdbus introspect --session --dest "$name" --object-path /StatusNotifierItem --xml >"$dir/sni.xml"
grep -q '^  <interface name="org.kde.StatusNotifierItem">$' "$dir/sni.xml" || { echo "FAIL item interface line"; status=1; }
grep -q '^      <arg name="_x" type="i" direction="in"/>$' "$dir/sni.xml" || { echo "FAIL item arg line"; status=1; }
grep -q '^      <arg name="status" type="s"/>$' "$dir/sni.xml" || { echo "FAIL signal arg line"; status=1; }
grep -q '^    <property name="WindowId" type="i" access="read"/>$' "$dir/sni.xml" || { echo "FAIL property line"; status=1; }

# Actions reach the object; a call without a reply runs all the same.
check "activate" "()" "$(sni org.kde.StatusNotifierItem.Activate 10 20)"
check "secondary" "()" "$(sni org.kde.StatusNotifierItem.SecondaryActivate 0 0)"
check "scroll" "()" "$(sni org.kde.StatusNotifierItem.Scroll 3 horizontal)"
dbus-send --session --type=method_call --dest="$name" /StatusNotifierItem org.kde.StatusNotifierItem.ProvideXdgActivationToken string:tok
check "click X" "()" "$(menu com.canonical.dbusmenu.Event 4 clicked '<0>' 0)"
check "select Q" "()" "$(menu com.canonical.dbusmenu.Event 7 clicked '<0>' 0)"
wait_for "token" "$dir/demo.out" "token tok"
check "actions" "activate 10 20
secondary_activate 0 0
scroll 3 horizontal
token tok
clicked X
selected 1" "$(sed -n '2,$p' "$dir/demo.out")"

# Changes and their signals.
i=0
for line in "title New" "status NeedsAttention" "label 1 B" "add N"; do
  echo "$line" >&3
  i=$((i + 1))
  for _ in $(seq 200); do [ "$(grep -c '^updated$' "$dir/demo.out")" -ge $i ] && break; sleep 0.05; done
done
wait_for "last signal" "$dir/monitor" "LayoutUpdated" || true
check "change signals" "/StatusNotifierItem: org.kde.StatusNotifierItem.NewTitle ()
/StatusNotifierItem: org.kde.StatusNotifierItem.NewStatus ('NeedsAttention',)
/MenuBar: org.freedesktop.DBus.Properties.PropertiesChanged ('com.canonical.dbusmenu', {'Status': <'notice'>}, @as [])
/MenuBar: com.canonical.dbusmenu.ItemsPropertiesUpdated ([(1, {'label': <'B'>})], @a(ias) [])
/MenuBar: com.canonical.dbusmenu.LayoutUpdated (uint32 1, 0)" "$(grep '^/' "$dir/monitor")"
check "old id names nothing" "org.freedesktop.DBus.Error.InvalidArgs: id not found" "$(menu com.canonical.dbusmenu.GetProperty 1 label)"
check "new id" "(<'B'>,)" "$(menu com.canonical.dbusmenu.GetProperty 10 label)"
check "new revision" "(uint32 1," "$(menu com.canonical.dbusmenu.GetLayout 0 0 '[]' | cut -d' ' -f1-2)"

# A restarted watcher gets the same name again.
stop_watcher
start_watcher host
for _ in $(seq 200); do [ "$(wc -l <"$dir/record")" -ge 2 ] && break; sleep 0.05; done
check "registered again" "$name
$name" "$(cat "$dir/record")"

exec 3>&-
wait "$demo_pid"
check "end of input exits 0" 0 $?
demo_pid=""
exit $status
