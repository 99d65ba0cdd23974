#!/bin/bash
# brennoak-probe owner-serve and peer-raw: a served vorle on loopback QUIC answering records
# (02 before a publish, 01 for wrong requests, none for one too long, 00 + the record after), serving the manifest blob
# at once and listed files only once ready (byte-identical to `blob seal`, b3sum checked), taking
# reports within their bounds, closing an idle reader 10 s after its answer, and stopping well.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v b3sum >/dev/null || { echo "b3sum is not installed"; exit 77; }
dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  rm -rf "$dir"
}
trap cleanup EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
# Waits until the owner's output has a line matching the pattern.
expect_line() {  # name pattern
  for _ in $(seq 100); do grep -q -e "$2" "$dir/owner.out" && return 0; sleep 0.1; done
  echo "FAIL $1: no line like '$2'"; cat "$dir/owner.out"; status=1
}
secret=0303030303030303030303030303030303030303030303030303030303030303
key=1111111111111111111111111111111111111111111111111111111111111111
prefix=2222222222222222222222222222222222222222222222222222222222222222
vkey=4444444444444444444444444444444444444444444444444444444444444444
# A valid Ed25519 public key as the vorle id.
vorle=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a

head -c 1000 /dev/urandom >"$dir/manifest.blob"
head -c 100000 /dev/urandom >"$dir/f1"
printf 'a small file\n' >"$dir/f2"
"$probe" blob seal --cipher-key $key --prefix-key $prefix "$dir/f1" "$dir/f1.blob"
"$probe" blob seal --cipher-key $key --prefix-key $prefix "$dir/f2" "$dir/f2.blob"
h1=$(b3sum --no-names "$dir/f1.blob")
h2=$(b3sum --no-names "$dir/f2.blob")
mh=$(b3sum --no-names "$dir/manifest.blob")
record="01${vorle}0000000000000007${mh}$(printf '00%.0s' $(seq 64))"

mkdir -p "$dir/cache/suitcases/old"
mkfifo "$dir/owner.in"
"$probe" owner-serve $vorle --secret $secret --bind 127.0.0.1:0 --cache "$dir/cache" \
  --vorle-key $vkey --cipher-key $key --prefix-key $prefix <"$dir/owner.in" >"$dir/owner.out" \
  2>"$dir/owner.err" &
pid=$!
exec {owner_fd}>"$dir/owner.in"
for _ in $(seq 300); do [ -s "$dir/owner.out" ] && break; sleep 0.1; done
read -r node addr <"$dir/owner.out"
[ -n "${addr:-}" ] || { echo "FAIL owner printed no address"; cat "$dir/owner.err"; exit 1; }
check "address" "127.0.0.1" "${addr%:*}"
raw() { "$probe" peer-raw "$node" "$addr" "$@"; }

# Records before anything is published, and wrong requests.
check "record before publish" "answer 02" "$(raw brennoak/record/1 $vorle)"
check "record of 31 bytes" "answer 01" "$(raw brennoak/record/1 ${vorle:0:62})"
# No answer: the connection is closed, or the stream ends empty when its end overtakes the close.
too_long=$(raw brennoak/record/1 ${vorle}00)
[ "$too_long" = "answer -" ] && too_long="closed 0 error"
check "record of 33 bytes" "closed 0 error" "$too_long"
check "record of another vorle" "answer 01" "$(raw brennoak/record/1 e${vorle:1})"
[ -d "$dir/cache/suitcases" ] && { echo "FAIL old suitcases were kept"; status=1; }

echo "publish $dir/manifest.blob $record $dir/f1 $dir/f2" >&$owner_fd
expect_line "published" "^published$"
expect_line "listed f1" "^listed $h1$"
expect_line "listed f2" "^listed $h2$"
check "listed in order" "listed $h1
listed $h2" "$(grep '^listed' "$dir/owner.out")"
check "record after publish" "answer 00$record" "$(raw brennoak/record/1 $vorle)"
check "record from another computer" "answer 00$record" "$(raw brennoak/record/1 $vorle --from 127.0.0.3)"
check "--from takes an IP address" "not an IP address: here" "$(raw brennoak/record/1 $vorle --from here 2>&1)"
echo "publish $dir/manifest.blob 0102" >&$owner_fd
expect_line "a bad record" "^error: manifest record has"

# The manifest blob is served at once; listed files are held until ready; others refused.
check "fetch manifest" 1000 "$("$probe" fetch "$node" "$addr" "$mh" "$dir/reader")"
check "fetch from another computer" 1000 "$("$probe" fetch "$node" "$addr" "$mh" "$dir/reader2" --from 127.0.0.4)"
"$probe" fsstore export "$dir/reader" "$mh" "$dir/got.manifest" >/dev/null
cmp "$dir/manifest.blob" "$dir/got.manifest" || { echo "FAIL the manifest blob differs"; status=1; }
"$probe" fetch "$node" "$addr" "$h1" "$dir/reader" >/dev/null 2>"$dir/err"
check "a listed file before ready" "io: stream reset by peer: error 2" "$(cat "$dir/err")"
other=$(printf 'x' | b3sum --no-names)
"$probe" fetch "$node" "$addr" "$other" "$dir/reader" >/dev/null 2>"$dir/err"
check "a blob not served" "io: stream reset by peer: error 1" "$(cat "$dir/err")"

echo "ready $dir/f1" >&$owner_fd
expect_line "ready f1" "^ready $h1$"
check "fetch f1" "$(stat -c %s "$dir/f1.blob")" "$("$probe" fetch "$node" "$addr" "$h1" "$dir/reader")"
"$probe" fsstore export "$dir/reader" "$h1" "$dir/got.f1" >/dev/null
cmp "$dir/f1.blob" "$dir/got.f1" || { echo "FAIL the made blob differs from the sealed file"; status=1; }
check "outboard of f1" "yes" "$([ -f "$dir/cache/outboards/$h1.obao" ] && echo yes)"
"$probe" fetch "$node" "$addr" "$h2" "$dir/reader" >/dev/null 2>"$dir/err"
check "f2 still held" "io: stream reset by peer: error 2" "$(cat "$dir/err")"
echo "ready $dir/f2" >&$owner_fd
expect_line "ready f2" "^ready $h2$"
check "fetch f2" "$(stat -c %s "$dir/f2.blob")" "$("$probe" fetch "$node" "$addr" "$h2" "$dir/reader")"
# A reader counts only while connected, which a quick fetch may be between two ticks; the bytes
# it was sent show in the rate either way.
expect_line "bytes sent show in the activity" "^activity [0-9]* [1-9]"

# Reports: taken and tried with the vorle key; wrong or long requests refused.
check "a report" "answer -" "$(raw brennoak/report/1 ${vorle}0a0b0c)"
expect_line "report taken" "^report 0a0b0c$"
expect_line "report tried" "^not opened: "
check "a report of the id alone" "reset 1" "$(raw brennoak/report/1 $vorle)"
check "a report for another vorle" "reset 1" "$(raw brennoak/report/1 e${vorle:1}0a)"
check "a report too long" "reset 2" "$(raw brennoak/report/1 $(printf '00%.0s' $(seq 513)))"

# A reader that keeps its connection open is closed 10 s after its answer.
out=$(raw brennoak/record/1 $vorle --keep-open 15)
check "idle reader closed" "answer 00$record
closed 0 done" "$out"
check "a reader that closes first" "answer 02
open" "$(raw brennoak/record/1 e${vorle:1} --keep-open 0 | sed 's/^answer 01$/answer 02/')"

# A failed dial is its message and exit 1.
"$probe" peer-raw "$node" 127.0.0.1:1 brennoak/record/1 $vorle >/dev/null 2>"$dir/err"
check "failed dial" 1 $?
[ -s "$dir/err" ] || { echo "FAIL no message for a failed dial"; status=1; }

# SIGTERM: the owner shuts down and exits 0.
kill -TERM "$pid"
wait "$pid"
check "owner exit" 0 $?
pid=""
exec {owner_fd}>&-
if grep -q -e "$secret" -e "$key" -e "$prefix" -e "$vkey" "$dir/owner.out" "$dir/owner.err"; then
  echo "FAIL a key was printed"
  status=1
fi
exit $status
