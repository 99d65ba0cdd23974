#!/bin/bash
# brennoak-probe vorle and drive commands on a real data folder, checked with sqlite3,
# secret-tool, flock, cmp and stat; the keys live in gnome-keyring on a private session bus.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
for p in dbus-daemon dbus-send gnome-keyring-daemon secret-tool sqlite3 flock; do
  command -v "$p" >/dev/null || { echo "$p is not installed"; exit 77; }
done
dir=$(mktemp -d)
bus_pid=
keyring_pid=
holder_pid=
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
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
export XDG_CONFIG_HOME="$dir/home/.config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
start_private_keyring

status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
key() { secret-tool lookup service brennoak username "vorle/$1/$2" >/dev/null 2>&1 && echo yes || echo no; }
hold() {  # lock file: held by another process (its pid the holder's) until release
  (exec 9>"$1"; flock -x 9; echo held; exec sleep 120) >"$dir/held" &
  holder_pid=$!
  for _ in $(seq 100); do [ -s "$dir/held" ] && return; sleep 0.05; done
}
release() { kill "$holder_pid"; wait "$holder_pid" 2>/dev/null; holder_pid=; rm -f "$dir/held"; }

data="$dir/data"
"$probe" store open "$data" || { echo "FAIL store open"; exit 1; }
db="$data/state.sqlite"
# A vorle of this program: the Ed25519 base point as its id, its folder, marker and keys.
old=5866666666666666666666666666666666666666666666666666666666666666
folder="$HOME/Brennoak/Photos"
mkdir -p "$folder/sub" && echo a >"$folder/a.txt" && echo b >"$folder/sub/b.txt"
printf %s "$old" >"$folder/.brennoak-drive"
sqlite3 "$db" "INSERT INTO owned_vorles (vorle_id, name, root_path, cipher, created_at_ms, kind)
  VALUES (x'$old', 'Photos', '$folder', 1, 1000, 'app')" || { echo "FAIL insert"; exit 1; }
for k in signing-key vorle-key; do
  printf 'k%.0s' $(seq 32) | secret-tool store --label=x service brennoak username "vorle/$old/$k"
done

new=$("$probe" vorle new-link "$data" "$old")
check "new-link status" 0 $?
check "new id is hex" 64 "${#new}"
check "marker moved" "$new" "$(cat "$folder/.brennoak-drive")"
check "row switched" "$(tr a-f A-F <<<"$new")" "$(sqlite3 "$db" 'SELECT hex(vorle_id) FROM owned_vorles')"
check "old link retired" 0 "$(sqlite3 "$db" 'SELECT count(*) FROM retired_vorles')"
check "old signing key gone" no "$(key "$old" signing-key)"
check "new keys" "yes yes yes" "$(key "$new" signing-key) $(key "$new" vorle-key) $(key "$new" node-key)"

# Another program shares it: the removal is refused with the lock's words.
hold "$data/share-$new.lock"
"$probe" vorle remove "$data" "$new" 2>"$dir/err"
check "busy status" 1 $?
check "busy words" "the vorle “Photos” is already being shared on this device (by another \`brennoak share\` or the app)" "$(cat "$dir/err")"
release
check "folder kept while busy" b "$(cat "$folder/sub/b.txt")"

"$probe" vorle remove "$data" "$new"
check "remove status" 0 $?
check "folder gone" no "$([ -e "$folder" ] && echo yes || echo no)"
check "rows gone" 0 "$(sqlite3 "$db" 'SELECT count(*) FROM owned_vorles')"
check "keys gone" "no no" "$(key "$new" signing-key) $(key "$new" node-key)"
"$probe" vorle remove "$data" "$new" 2>"$dir/err"
check "again status" 1 $?
check "again words" "the vorle is not on this device" "$(cat "$dir/err")"

# A removal left from before: skipped while another program holds it, finished later.
second=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
mkdir -p "$HOME/Brennoak/Music" && echo m >"$HOME/Brennoak/Music/m"
printf %s "$second" >"$HOME/Brennoak/Music/.brennoak-drive"
sqlite3 "$db" "INSERT INTO owned_vorles (vorle_id, name, root_path, cipher, created_at_ms, kind)
  VALUES (x'$second', 'Music', '$HOME/Brennoak/Music', 1, 2000, 'app');
  UPDATE owned_vorles SET removing = 1" || { echo "FAIL insert second"; exit 1; }
hold "$data/share-$second.lock"
check "finish while held" "" "$("$probe" vorle finish "$data")"
check "kept while held" 1 "$(sqlite3 "$db" 'SELECT count(*) FROM owned_vorles')"
release
check "finish" "" "$("$probe" vorle finish "$data")"
check "finished" 0 "$(sqlite3 "$db" 'SELECT count(*) FROM owned_vorles')"
check "its folder gone" no "$([ -e "$HOME/Brennoak/Music" ] && echo yes || echo no)"

# Copies onto a vorle's folder.
drive="$dir/drive" src="$dir/src"
mkdir -p "$drive" "$src/photos/deep"
head -c 3000000 /dev/urandom >"$src/big.bin"
echo one >"$src/photos/deep/x" && echo two >"$src/photos/y"
ln -s /etc/passwd "$src/photos/link"
chmod 640 "$src/big.bin" && touch -d '2001-02-03 04:05:06' "$src/big.bin"
"$probe" drive add "$drive" 100 -- "$src/big.bin" >/dev/null 2>"$dir/err"
check "too big" "does not fit: 3000000 bytes, and 100 are left on the vorle" "$(cat "$dir/err")"
check "nothing written" "" "$(ls -A "$drive")"
check "add" "big.bin photos" "$("$probe" drive add "$drive" 10000000 -- "$src/big.bin" "$src/photos" 2>"$dir/progress" | tr '\n' ' ' | sed 's/ $//')"
check "progress" "1048576/3000008 2097152/3000008 3000000/3000008 3000004/3000008 3000008/3000008" \
  "$(tr '\n' ' ' <"$dir/progress" | sed 's/ $//')"
cmp -s "$src/big.bin" "$drive/big.bin" || { echo "FAIL copy differs"; status=1; }
check "time and mode" "$(stat -c '%Y %a' "$src/big.bin")" "$(stat -c '%Y %a' "$drive/big.bin")"
check "link left out" no "$([ -L "$drive/photos/link" ] && echo yes || echo no)"
check "keep both" "big (2).bin" "$("$probe" drive add "$drive" 10000000 -- "$src/big.bin" 2>/dev/null)"
check "linked name" "photos (2)" "$("$probe" drive add "$drive" 10000000 --replace --taken photos -- "$src/photos" 2>/dev/null)"
echo three >"$src/photos/y"
check "replace" "photos" "$("$probe" drive add "$drive" 10000000 --replace -- "$src/photos" 2>/dev/null)"
check "replaced" three "$(cat "$drive/photos/y")"
check "list" "$(printf 'big (2).bin\t3000000\tfile\nbig.bin\t3000000\tfile\nphotos\t10\tdir\nphotos (2)\t8\tdir')" \
  "$("$probe" drive list "$drive")"
check "bytes-under" "$(find "$drive/photos" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')" "$("$probe" bytes-under "$drive/photos")"
mkdir -p "$drive/.brennoak-copying-4" && "$probe" drive clear "$drive"
check "cleared" no "$([ -e "$drive/.brennoak-copying-4" ] && echo yes || echo no)"
"$probe" drive remove "$drive" "../drive" 2>"$dir/err"
check "remove outside" "1 ../drive is not on the vorle" "$? $(cat "$dir/err")"
"$probe" drive remove "$drive" "photos (2)"
check "removed" no "$([ -e "$drive/photos (2)" ] && echo yes || echo no)"
"$probe" drive add "$drive" 10000000 -- "$drive/big.bin" 2>"$dir/err" >/dev/null
check "already on" "$drive/big.bin cannot be copied: it is already on the vorle" "$(cat "$dir/err")"

check "folder-name" "a_b_c" "$("$probe" folder-name 'a/b\c')"
check "folder-name dots" "Vorle" "$("$probe" folder-name ' . .. ')"
mkdir -p "$dir/names/a.b" "$dir/names/.hidden"
check "free a.b" "a (2).b" "$("$probe" free-folder-name "$dir/names" a.b)"
check "free .hidden" ".hidden (2)" "$("$probe" free-folder-name "$dir/names" .hidden)"
exit $status
