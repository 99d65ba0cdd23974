#!/bin/bash
# brennoak-probe store open against the sqlite3 and stat programs: a new folder, a newer
# database left alone, and several processes opening one new folder at once.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}

"$probe" store open "$dir/new/data" >"$dir/out" 2>"$dir/err"
check "new: status" 0 $?
check "new: output" "" "$(cat "$dir/out" "$dir/err")"
check "new: mode" 700 "$(stat -c %a "$dir/new/data")"
check "new: version" 23 "$(sqlite3 "$dir/new/data/state.sqlite" 'PRAGMA user_version')"
check "new: wal" wal "$(sqlite3 "$dir/new/data/state.sqlite" 'PRAGMA journal_mode')"
check "new: tables" 11 "$(sqlite3 "$dir/new/data/state.sqlite" \
  "SELECT count(*) FROM sqlite_schema WHERE type = 'table'")"

mkdir "$dir/newer"
sqlite3 "$dir/newer/state.sqlite" 'CREATE TABLE t (x); PRAGMA user_version = 24;'
cp "$dir/newer/state.sqlite" "$dir/before"
"$probe" store open "$dir/newer" >"$dir/out" 2>"$dir/err"
check "newer: status" 1 $?
check "newer: message" "the database was made by a newer version of Brennoak (schema 24, this version knows up to 23); update Brennoak" "$(cat "$dir/err")"
cmp -s "$dir/before" "$dir/newer/state.sqlite" || { echo "FAIL newer: file changed"; status=1; }

# Eight processes at once: each step is applied exactly once between them.
for i in 1 2 3 4 5 6 7 8; do
  SPDLOG_LEVEL=info "$probe" store open "$dir/race" 2>"$dir/race-$i.log" &
done
fails=0
for job in $(jobs -p); do wait "$job" || fails=$((fails + 1)); done
check "race: failures" 0 "$fails"
check "race: steps applied" "$(seq 1 23 | tr '\n' ' ')" \
  "$(cat "$dir"/race-*.log | grep 'database migrated' | sed 's/.*version=//' | sort -n | tr '\n' ' ')"
check "race: version" 23 "$(sqlite3 "$dir/race/state.sqlite" 'PRAGMA user_version')"
exit $status
