#!/bin/bash
# brennoak-probe provide and fetch: real transfers over QUIC on loopback between file-system
# stores, whole, by chunk ranges and resumed, checked byte for byte and against b3sum.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v b3sum >/dev/null || { echo "b3sum is not installed"; exit 77; }
dir=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && { exec 3>&-; wait "$server" 2>/dev/null; }
  rm -rf "$dir"
}
trap cleanup EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}

head -c 300000 /dev/urandom >"$dir/file"
hash=$("$probe" fsstore import "$dir/owner" "$dir/file")
check "import status" 0 $?
check "hash is b3sum's" "$(b3sum --no-names "$dir/file")" "$hash"

# The server runs until its standard input ends.
mkfifo "$dir/stdin"
"$probe" provide "$dir/owner" --secret 0101010101010101010101010101010101010101010101010101010101010101 \
  --bind 127.0.0.1:0 <"$dir/stdin" >"$dir/provide.out" 2>"$dir/provide.err" &
server=$!
exec 3>"$dir/stdin"
for _ in $(seq 100); do [ -s "$dir/provide.out" ] && break; sleep 0.1; done
read -r node addr <"$dir/provide.out"
check "node id" 64 "${#node}"
[ -n "${addr:-}" ] || { echo "FAIL the server printed no address"; cat "$dir/provide.err"; exit 1; }

# The whole blob.
check "fetch whole" 300000 "$("$probe" fetch "$node" "$addr" "$hash" "$dir/reader")"
"$probe" fsstore export "$dir/reader" "$hash" "$dir/whole" >/dev/null
cmp -s "$dir/file" "$dir/whole" || { echo "FAIL the fetched blob differs"; status=1; }
check "fetch again" 0 "$("$probe" fetch "$node" "$addr" "$hash" "$dir/reader")"

# Chunks 20 to 40, then the rest, resumed from what is there.
check "fetch a range" 32768 "$("$probe" fetch "$node" "$addr" "$hash" "$dir/partial" --ranges 20-40)"
check "fetch the same range" 0 "$("$probe" fetch "$node" "$addr" "$hash" "$dir/partial" --ranges 20-40)"
check "fetch the rest" $((300000 - 32768)) "$("$probe" fetch "$node" "$addr" "$hash" "$dir/partial")"
"$probe" fsstore export "$dir/partial" "$hash" "$dir/resumed" >/dev/null
check "resumed blob" "$hash" "$(b3sum --no-names "$dir/resumed")"

# A blob the server does not hold: its reset is the error.
missing=$(printf 'x' | b3sum --no-names)
"$probe" fetch "$node" "$addr" "$missing" "$dir/reader" >"$dir/out" 2>"$dir/err"
check "missing status" 1 $?
check "missing output" "" "$(cat "$dir/out")"
check "missing message" "io: stream reset by peer: error 3" "$(cat "$dir/err")"

# A node id that is not the server's is never reached.
other=$(printf '%064d' 0 | tr 0 2)
"$probe" fetch "$other" "$addr" "$hash" "$dir/reader" >/dev/null 2>"$dir/err"
check "wrong node status" 1 $?

exec 3>&-
wait "$server"
check "server exit" 0 $?
server=""
exit $status
