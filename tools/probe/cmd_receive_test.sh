#!/bin/bash
# brennoak-probe receive against brennoak-probe share on loopback QUIC, both with their keys in
# memory (a 32 MiB file among small ones): a tree lands byte for byte; a rejoin fetches and writes nothing; an owner's change
# arrives as the next version; left-out names hold; a receiver killed with SIGKILL while a large
# file arrives resumes without fetching again what it already had.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
for p in sqlite3 cmp; do
  command -v "$p" >/dev/null || { echo "$p is not installed"; exit 77; }
done
dir=$(mktemp -d)
share_pid=
recv_pid=
cleanup() {
  [ -n "$recv_pid" ] && kill -9 "$recv_pid" 2>/dev/null
  [ -n "$share_pid" ] && kill "$share_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export HOME="$dir/home"
mkdir -p "$HOME"

status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
field() {  # figures line, name of the figure (e.g. received): its number
  sed -n "s/.* \([0-9][0-9]*\) $2.*/\1/p" <<<"$1" | head -1
}

owned="$dir/owned"
mkdir -p "$owned/sub/deeper" "$owned/many"
head -c 300000 /dev/urandom >"$owned/sub/big.bin"
printf 'hello' >"$owned/a.txt"
printf 'x' >"$owned/sub/deeper/c.txt"
: >"$owned/empty"
cp "$owned/a.txt" "$owned/twin.txt"
for i in $(seq 1 60); do head -c $((i * 97)) /dev/urandom >"$owned/many/f$i"; done
head -c $((32 * 1024 * 1024)) /dev/urandom >"$owned/zz-large.bin"

mkfifo "$dir/share_in"
"$probe" share "$dir/owner-data" "$owned" --bind 127.0.0.1:0 --secrets memory <"$dir/share_in" \
  >"$dir/share_out" 2>"$dir/share_err" &
share_pid=$!
exec 3>"$dir/share_in"
wait_for() {  # file pattern pid [tenths]: waits for a line matching pattern
  for _ in $(seq "${4:-600}"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { grep -q "$2" "$1" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}
wait_for "$dir/share_out" '^https://brennoak.app/s/#' "$share_pid" ||
  { echo "FAIL no link: $(cat "$dir/share_err")"; exit 1; }
link=$(head -1 "$dir/share_out")
# Receivers stop when their input ends: they read from a pipe this script keeps open.
mkfifo "$dir/hold"
exec 5<>"$dir/hold"

same_tree() {  # a b: the same files with the same bytes, nothing else of ours left behind
  (cd "$1" && find . -type f | sort) >"$dir/ta"
  (cd "$2" && find . -type f ! -path './.brennoak-received' | sort) >"$dir/tb"
  cmp -s "$dir/ta" "$dir/tb" || { diff "$dir/ta" "$dir/tb" | head; return 1; }
  while read -r f; do cmp -s "$1/$f" "$2/$f" || { echo "differs: $f"; return 1; }; done <"$dir/ta"
}

# A receiver killed while the large file arrives (8 MiB of it in the batch store).
dest="$dir/Received"
"$probe" receive "$dir/data" "$link" "$dest" --once --secrets memory <"$dir/hold" >"$dir/r0" 2>"$dir/e0" &
recv_pid=$!
killed=0
for _ in $(seq 3000); do
  size=$(du -sk "$dir"/data/joined/*/b*-* 2>/dev/null | awk '{s += $1} END {print s + 0}')
  if [ "${size:-0}" -gt 8192 ]; then kill -9 "$recv_pid"; killed=1; break; fi
  kill -0 "$recv_pid" 2>/dev/null || break
  sleep 0.01
done
wait "$recv_pid" 2>/dev/null
recv_pid=
# What of the large blob the batch store held when the receiver died (bytes written to disk).
present=$(du -k --apparent-size "$dir"/data/joined/*/b*-*/data/*.data 2>/dev/null | awk '{s += $1 * 1024} END {print s + 0}')
if [ "$killed" = 1 ]; then
  "$probe" receive "$dir/data" "$link" "$dest" --once --secrets memory <"$dir/hold" >"$dir/r1" 2>"$dir/e1"
  check "resumed status" 0 $?
  grep -q '^version [0-9]* complete$' "$dir/r1" || { echo "FAIL resumed line: $(cat "$dir/r1")"; status=1; }
  got=$(field "$(cat "$dir/e1")" received)
  total=$(find "$owned" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  # Files landed before the kill are found in place, not fetched again.
  check "resumed found in place" "yes" "$([ "$(field "$(cat "$dir/e1")" 'in place')" -gt 0 ] && echo yes)"
  if [ -z "$got" ] || [ "$got" -ge "$total" ]; then
    echo "FAIL the resumed run fetched ${got:-?} bytes: $(cat "$dir/e1")"
    status=1
  fi
  # The large blob resumed: what was there is not fetched again (1 MiB allowed for the piece
  # being written at the kill).
  if [ -n "$got" ] && [ "$got" -gt $((total - present + 1048576)) ]; then
    echo "FAIL the resumed run fetched $got bytes of $total with $present already there"
    status=1
  fi
else
  echo "FAIL the receiver was not seen fetching the large file: $(cat "$dir/e0")"
  status=1
  "$probe" receive "$dir/data" "$link" "$dest" --once --secrets memory <"$dir/hold" >"$dir/r1" 2>"$dir/e1"
fi
v1=$(sed -n 's/^version \([0-9]*\) complete$/\1/p' "$dir/r1")
same_tree "$owned" "$dest" || { echo "FAIL the tree did not land byte for byte"; status=1; }
[ -e "$dest/.brennoak-partial" ] && { echo "FAIL the partial folder stayed"; status=1; }
check "recorded" "$v1" "$(sqlite3 "$dir/data/state.sqlite" 'SELECT completed_seq FROM joined_vorles')"
check "records" "66" "$(sqlite3 "$dir/data/state.sqlite" 'SELECT COUNT(*) FROM downloaded_files')"
check "figures" "version $v1: 66 files" "$(sed -n 1p "$dir/e1" | cut -d, -f1)"

# A rejoin: every file in place, nothing fetched; with strace, no received file opened.
strace_cmd=()
command -v strace >/dev/null && strace_cmd=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -e trace=open,openat,creat,truncate,rename,renameat,renameat2,unlink,unlinkat -o "$dir/trace")
"${strace_cmd[@]}" "$probe" receive "$dir/data" "$link" "$dest" --once --secrets memory <"$dir/hold" >"$dir/r2" 2>"$dir/e2"
check "rejoin status" 0 $?
check "rejoin line" "version $v1 complete" "$(cat "$dir/r2")"
check "rejoin received" "0" "$(field "$(cat "$dir/e2")" received)"
check "rejoin in place" "66" "$(field "$(cat "$dir/e2")" 'in place')"
if [ ${#strace_cmd[@]} -gt 0 ]; then
  touched=$(grep -F "$dest/" "$dir/trace" | grep -v -- '.brennoak-' | head -3)
  [ -n "$touched" ] && { echo "FAIL the rejoin touched received files: $touched"; status=1; }
else
  echo "strace is not installed: the rejoin's file accesses were not traced"
fi

# The owner changes a file: the next version brings it.
printf 'changed' >"$owned/a.txt"
wait_for "$dir/share_out" '^version [0-9]*$' "$share_pid" || { echo "FAIL no new version: $(cat "$dir/share_err")"; status=1; }
v2=$(sed -n 's/^version \([0-9]*\)$/\1/p' "$dir/share_out" | head -1)
echo "versions $v1 $v2 $(date +%T)"
"$probe" receive "$dir/data" "$link" "$dest" --once --secrets memory <"$dir/hold" >"$dir/r3" 2>"$dir/e3"
check "next version" "version $v2 complete" "$(cat "$dir/r3")"
check "changed file" "changed" "$(cat "$dest/a.txt")"
check "twin stays" "hello" "$(cat "$dest/twin.txt")"
check "one file fetched" "65" "$(field "$(cat "$dir/e3")" 'in place')"

# Left out names hold; a name that is not plain is refused with nothing written.
dest2="$dir/Second"
"$probe" receive "$dir/data2" "$link" "$dest2" --once --left-out sub many zz-large.bin --secrets memory <"$dir/hold" \
  >"$dir/r4" 2>"$dir/e4"
check "left-out status" 0 $?
check "left-out line" "version $v2 complete" "$(cat "$dir/r4")"
[ -e "$dest2/sub" ] || [ -e "$dest2/many" ] && { echo "FAIL a left-out folder arrived"; status=1; }
check "left-out others" "changed" "$(cat "$dest2/a.txt")"
check "left-out stored" "many sub zz-large.bin" "$(sqlite3 "$dir/data2/state.sqlite" 'SELECT name FROM joined_left_out ORDER BY name' | tr '\n' ' ' | sed 's/ $//')"
check "left-out figure" "63" "$(field "$(cat "$dir/e4")" 'left out')"
"$probe" receive "$dir/data2" "$link" "$dest2" --once --left-out ../x --secrets memory <"$dir/hold" >/dev/null 2>"$dir/e5"
check "bad name status" 1 $?
grep -q 'a path left out is not a plain one' "$dir/e5" || { echo "FAIL bad name message: $(cat "$dir/e5")"; status=1; }
check "bad name wrote nothing" "many sub zz-large.bin" "$(sqlite3 "$dir/data2/state.sqlite" 'SELECT name FROM joined_left_out ORDER BY name' | tr '\n' ' ' | sed 's/ $//')"

# A second receiver of the same vorle in the same data folder is refused while one runs.
mkfifo "$dir/recv_in"
"$probe" receive "$dir/data" "$link" "$dest" --secrets memory <"$dir/recv_in" >"$dir/r6" 2>"$dir/e6" &
recv_pid=$!
exec 4>"$dir/recv_in"
wait_for "$dir/r6" "^version $v2 complete\$" "$recv_pid" || { echo "FAIL following receiver: $(cat "$dir/e6")"; status=1; }
"$probe" receive "$dir/data" "$link" "$dest" --once --secrets memory <"$dir/hold" >/dev/null 2>"$dir/e7"
check "second receiver" 1 $?
# End of input stops the following receiver at once, with status 0.
exec 4>&-
for _ in $(seq 50); do kill -0 "$recv_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$recv_pid" 2>/dev/null; then
  echo "FAIL the receiver still runs 5 s after its input ended"
  status=1
else
  wait "$recv_pid"
  check "stop status" 0 $?
  recv_pid=
fi
# The up-to-date report reached the owner.
check "report kept" "up_to_date" "$(sqlite3 "$dir/owner-data/state.sqlite" 'SELECT state FROM reader_reports' 2>/dev/null | head -1)"
exit $status
