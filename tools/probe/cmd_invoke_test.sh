#!/usr/bin/env bash
# brennoak-probe invoke: the window's commands on a real data folder and database, with the
# recording shell, in a throw-away home folder; rows are read back with sqlite3.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed"; exit 77; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
unset XDG_CONFIG_HOME XDG_DATA_HOME
data="$home/data"
fail() { echo "FAIL: $*"; exit 1; }
run() { printf '%s\n' "$@" | "$probe" invoke "$data" --secrets memory --no-serving; }
expect() {  # expect WHAT GOT WANTED
  [ "$2" = "$3" ] || fail "$1:
got:
$2
wanted:
$3"
}

got=$(run '{"cmd":"app_state","args":{}}' '{"cmd":"Vorles","args":{}}' \
  '{"cmd":"vorle","args":{"vorleId":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}}' \
  '{"cmd":"vorle","args":{}}' \
  '{"cmd":"choice_tick","args":{"leftOut":["Photos/2024"],"path":"Photos","on":false,"siblings":[]}}' \
  '{"cmd":"choice_tick","args":{"leftOut":["Photos"],"path":"Photos/2024","on":true,"siblings":["Photos/2023","Photos/2024","Photos/2025"]}}' \
  '{"cmd":"choice_ticks","args":{"leftOut":["Photos/2024"],"paths":["Photos","Photos/2024","Music"]}}' \
  '{"cmd":"confirm_view","args":{}}')
expect "reading commands" "$got" '{"answer":{"platform":"linux","first_launch":true,"explain_local_network":false,"move_keys":null}}
{"error":"Command Vorles not found"}
{"error":"not a vorle id"}
{"error":"invalid args `vorleId` for command `vorle`: missing required key vorleId"}
{"answer":["Photos"]}
{"answer":["Photos/2023","Photos/2025"]}
{"answer":["part","off","on"]}
{"answer":{"sharing":false,"readers":0,"name":null,"shared":[],"downloading":[],"receiving":[],"copying":[]}}'

# Making: the first vorle, then a second one; each line of events in order before the answer.
got=$(run '{"cmd":"plug_in","args":{"name":"  Fotos  "}}' '{"cmd":"new_vorle","args":{"name":"Ünterlagen"}}')
first=$(sqlite3 "$data/state.sqlite" "SELECT hex(vorle_id) FROM owned_vorles WHERE name='Fotos'" | tr A-F a-f)
second=$(sqlite3 "$data/state.sqlite" "SELECT hex(vorle_id) FROM owned_vorles WHERE name='Ünterlagen'" | tr A-F a-f)
[ ${#first} = 64 ] && [ ${#second} = 64 ] || fail "rows: $(sqlite3 "$data/state.sqlite" 'SELECT name FROM owned_vorles')"
expect "making" "$got" '{"event":"mount-changed","payload":null}
{"answer":null}
{"event":"vorles-changed","payload":null}
{"event":"mount-changed","payload":null}
{"answer":"'"$second"'"}'
[ "$(cat "$home/Brennoak/Fotos/.brennoak-drive")" = "$first" ] || fail "marker of Fotos"
[ "$(cat "$home/Brennoak/Ünterlagen/.brennoak-drive")" = "$second" ] || fail "marker of Ünterlagen"
grep -q "Brennoak/Fotos Fotos$" "$home/.config/gtk-3.0/bookmarks" || fail "bookmark: $(cat "$home/.config/gtk-3.0/bookmarks")"
[ "$(sqlite3 "$data/state.sqlite" 'SELECT count(*) FROM device')" = 1 ] || fail "device row"

# Rename, eject and remove, with their events and what they leave.
got=$(run '{"cmd":"rename","args":{"vorleId":"'"$first"'","name":"Holiday"}}' \
  '{"cmd":"eject","args":{"vorleId":"'"$second"'"}}' \
  '{"cmd":"remove","args":{"vorleId":"'"$second"'"}}' \
  '{"cmd":"vorles","args":{}}')
expect "changing" "$got" '{"event":"sharing-changed","payload":null}
{"event":"vorles-changed","payload":null}
{"event":"mount-changed","payload":null}
{"event":"sharing-changed","payload":null}
{"answer":null}
{"event":"mount-changed","payload":null}
{"answer":null}
{"event":"sharing-changed","payload":null}
{"event":"sharing-changed","payload":null}
{"event":"vorles-changed","payload":null}
{"event":"mount-changed","payload":null}
{"answer":null}
{"answer":[{"id":"'"$first"'","name":"Holiday","sharing":"off","doing":null,"readers":0}]}'
[ -d "$home/Brennoak/Holiday" ] && [ ! -e "$home/Brennoak/Fotos" ] || fail "renamed folder: $(ls "$home/Brennoak")"
[ ! -e "$home/Brennoak/Ünterlagen" ] || fail "removed folder stays"
[ "$(sqlite3 "$data/state.sqlite" "SELECT root_path FROM owned_vorles")" = "$home/Brennoak/Holiday" ] || fail "root_path"
grep -q "Brennoak/Holiday Holiday$" "$home/.config/gtk-3.0/bookmarks" || fail "renamed bookmark"
grep -q "nterlagen" "$home/.config/gtk-3.0/bookmarks" && fail "removed vorle's bookmark stays"

# Mount runs after its answer: the probe's end waits for it, so the bookmark is back and
# "mount-changed" was sent (the answer and the event may come in either order).
got=$(run '{"cmd":"eject","args":{"vorleId":"'"$first"'"}}')
grep -q "Brennoak/Holiday Holiday$" "$home/.config/gtk-3.0/bookmarks" && fail "ejected: $(cat "$home/.config/gtk-3.0/bookmarks")"
got=$(run '{"cmd":"mount","args":{"vorleId":"'"$first"'"}}')
printf '%s\n' "$got" | grep -qx '{"answer":null}' || fail "mount answers null: $got"
printf '%s\n' "$got" | grep -qx '{"event":"mount-changed","payload":null}' || fail "mount-changed: $got"
grep -q "Brennoak/Holiday Holiday$" "$home/.config/gtk-3.0/bookmarks" || fail "mounted again: $(cat "$home/.config/gtk-3.0/bookmarks")"
echo ok
