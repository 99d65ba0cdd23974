#!/bin/bash
# brennoak-probe provide and fetch: real transfers over QUIC on loopback between two processes
# and their file-system stores: whole, by chunk ranges and resumed, checked with cmp and b3sum;
# refusals of unknown blobs and of a node id that is not the server's.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v b3sum >/dev/null || { echo "b3sum is not installed"; exit 77; }
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
secret=0101010101010101010101010101010101010101010101010101010101010101
other_secret=0202020202020202020202020202020202020202020202020202020202020202

# start NAME ROOT SECRET: a server on loopback fed by the fifo NAME.in (kept open on a new
# descriptor stored in NAME_fd); sets node and addr from its first line.
start() {
  mkfifo "$dir/$1.in"
  "$probe" provide "$2" --secret "$3" --bind 127.0.0.1:0 <"$dir/$1.in" >"$dir/$1.out" \
    2>"$dir/$1.err" &
  pids+=($!)
  eval "exec {${1}_fd}>\"\$dir/$1.in\""
  node="" addr=""
  for _ in $(seq 300); do [ -s "$dir/$1.out" ] && break; sleep 0.1; done
  read -r node addr <"$dir/$1.out"
  [ -n "${addr:-}" ] || { echo "FAIL server $1 printed no address"; cat "$dir/$1.err"; exit 1; }
}
# stop NAME [term]: closes its standard input (or stops it with SIGTERM, input still open) and
# checks that it ended well.
stop() {
  local pid=${pids[-1]} rc
  if [ "${2:-}" = term ]; then
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    eval "exec {${1}_fd}>&-"
  else
    eval "exec {${1}_fd}>&-"
    wait "$pid"
    rc=$?
  fi
  check "server $1 exit" 0 $rc
  unset 'pids[-1]'
}

head -c 300000 /dev/urandom >"$dir/file"
hash=$("$probe" fsstore import "$dir/owner" "$dir/file")
check "import status" 0 $?
check "hash is b3sum's" "$(b3sum --no-names "$dir/file")" "$hash"

# A node id made from another secret, and the node id of ours that a restart keeps.
start other "$dir/other" "$other_secret"
other_node=$node
stop other term
start first "$dir/owner" "$secret"
first_node=$node
stop first
start owner "$dir/owner" "$secret"
check "node id" 64 "${#node}"
check "the secret gives the node id" "$first_node" "$node"
[ "$node" != "$other_node" ] || { echo "FAIL two secrets gave one node id"; status=1; }
check "address" "127.0.0.1" "${addr%:*}"

# The whole blob, exported byte-identical.
check "fetch whole" 300000 "$("$probe" fetch "$node" "$addr" "$hash" "$dir/reader")"
"$probe" fsstore export "$dir/reader" "$hash" "$dir/whole" >/dev/null
cmp "$dir/file" "$dir/whole" || { echo "FAIL the fetched blob differs"; status=1; }
check "b3sum of the fetched blob" "$hash" "$(b3sum --no-names "$dir/whole")"
check "fetch again" 0 "$("$probe" fetch "$node" "$addr" "$hash" "$dir/reader")"

# Chunks 20 to 40 (whole groups of 16 chunks go out: 16 to 48), then the rest resumed.
check "fetch a range" 32768 "$("$probe" fetch "$node" "$addr" "$hash" "$dir/partial" --ranges 20-40)"
check "fetch the same range" 0 \
  "$("$probe" fetch "$node" "$addr" "$hash" "$dir/partial" --ranges 20-40)"
check "fetch a range beside it" 16384 \
  "$("$probe" fetch "$node" "$addr" "$hash" "$dir/partial" --ranges 30-60)"
check "fetch the rest" $((300000 - 49152)) "$("$probe" fetch "$node" "$addr" "$hash" "$dir/partial")"
"$probe" fsstore export "$dir/partial" "$hash" "$dir/resumed" >/dev/null
cmp "$dir/file" "$dir/resumed" || { echo "FAIL the resumed blob differs"; status=1; }
check "b3sum of the resumed blob" "$hash" "$(b3sum --no-names "$dir/resumed")"

# A blob the server does not hold is refused (code 1); the reader's store gains nothing.
missing=$(printf 'x' | b3sum --no-names)
"$probe" fetch "$node" "$addr" "$missing" "$dir/reader" >"$dir/out" 2>"$dir/err"
check "missing status" 1 $?
check "missing output" "" "$(cat "$dir/out")"
check "missing message" "io: stream reset by peer: error 1" "$(cat "$dir/err")"
"$probe" fsstore export "$dir/reader" "$missing" "$dir/nothing" >/dev/null 2>&1 &&
  { echo "FAIL the refused blob is in the reader's store"; status=1; }

# A node id that is not the server's: the handshake proves another key and nothing is fetched.
"$probe" fetch "$other_node" "$addr" "$hash" "$dir/stranger" >"$dir/out" 2>"$dir/err"
check "wrong node status" 1 $?
check "wrong node output" "" "$(cat "$dir/out")"
[ -s "$dir/err" ] || { echo "FAIL no message for the wrong node id"; status=1; }
"$probe" fetch "2222" "$addr" "$hash" "$dir/stranger" >/dev/null 2>"$dir/err"
check "short node id status" 1 $?
check "short node id message" "not a node id: 2222" "$(cat "$dir/err")"

# The server still serves after all that.
check "fetch after refusals" 300000 "$("$probe" fetch "$node" "$addr" "$hash" "$dir/late")"

stop owner

# The secret is never shown.
if grep -q -e "$secret" -e "$other_secret" "$dir"/*.out "$dir"/*.err "$dir/err"; then
  echo "FAIL a secret was printed"
  status=1
fi
"$probe" provide "$dir/owner" --secret 12345 </dev/null >"$dir/out" 2>"$dir/err"
check "bad secret status" 1 $?
check "bad secret message" "the secret is not 64 hex digits" "$(cat "$dir/err")"
exit $status
