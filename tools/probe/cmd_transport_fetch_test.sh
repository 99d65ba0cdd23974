#!/bin/bash
# brennoak-probe fetch-record, fetch-blob, send-report, report-seal and peer-answer: the
# receiver's side of the peer transport between processes over loopback QUIC, against scripted
# owners (peer-answer) and a real blob server (provide); what each owner saw is read from its
# own output.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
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
# run NAME ARGS...: the command's standard output, or "error: " and its standard error.
run() {
  local out rc
  out=$("$probe" "$@" 2>"$dir/run.err")
  rc=$?
  if [ $rc -eq 0 ]; then echo "$out"; else echo "error $rc: $(cat "$dir/run.err")"; fi
}

# start NAME COMMAND...: a server fed by the fifo NAME.in; sets node and addr from its first line.
start() {
  local name=$1
  shift
  mkfifo "$dir/$name.in"
  "$probe" "$@" <"$dir/$name.in" >"$dir/$name.out" 2>"$dir/$name.err" &
  pids+=($!)
  eval "exec {${name}_fd}>\"\$dir/$name.in\""
  node="" addr=""
  for _ in $(seq 300); do [ -s "$dir/$name.out" ] && break; sleep 0.1; done
  read -r node addr <"$dir/$name.out"
  [ -n "${addr:-}" ] || { echo "FAIL server $name printed no address"; cat "$dir/$name.err"; exit 1; }
}
stop() {
  local pid=${pids[-1]}
  eval "exec {${1}_fd}>&-"
  wait "$pid"
  check "server $1 exit" 0 $?
  unset 'pids[-1]'
  rm -f "$dir/$1.in"
}
# lines NAME PATTERN: how many lines of the server's output are exactly PATTERN.
lines() { grep -c -x -- "$2" "$dir/$1.out"; }
# wait_lines NAME PATTERN N: waits (up to 10 s) until there are N such lines.
wait_lines() {
  for _ in $(seq 100); do [ "$(lines "$1" "$2")" -ge "$3" ] && break; sleep 0.1; done
  check "$1: lines '$2'" "$3" "$(lines "$1" "$2")"
}
zero64=$(printf '0%.0s' $(seq 64))
key64=$(printf '7%.0s' $(seq 64))
# ticket NODE ADDR [VORLE]: a ticket to the owner NODE at ADDR (the vorle id defaults to NODE,
# a valid key).
ticket() {
  "$probe" ticket encode "{\"vorle_id\":\"${3:-$1}\",\"node_id\":\"$1\",\"seq\":1,\"manifest_hash\":\"$zero64\",\"vorle_key\":\"$key64\",\"hints\":[{\"ip\":\"$2\"}]}"
}

# ---- records ----
# The record: version 1, the vorle id, seq 5, a hash, a signature (not examined by the reader).
secret=$(printf '5%.0s' $(seq 64))
start rec peer-answer brennoak/record/1 02 --secret "$secret" --bind 127.0.0.1:0
vorle=$node
record="01${vorle}0000000000000005$(printf 'ab%.0s' $(seq 32))$(printf '0%.0s' $(seq 128))"
stop rec
start rec peer-answer brennoak/record/1 02 01 "00$record" "00${record}00" --secret "$secret" --bind 127.0.0.1:0
check "the secret keeps the node id" "$vorle" "$node"
t=$(ticket "$node" "$addr")
check "no record" "error 1: the owner has no manifest to offer for this vorle yet" "$(run fetch-record "$t")"
check "unknown vorle" "error 1: the owner does not share this vorle (anymore)" "$(run fetch-record "$t")"
check "a record" "$record" "$(run fetch-record "$t")"
check "too long" "error 1: the peer sent an invalid response: stream too long" "$(run fetch-record "$t")"
wait_lines rec "closed brennoak/record/1 0 done" 4
wait_lines rec "closed /peer-bytes/4 0 bye" 4
check "requests name the vorle" 4 "$(lines rec "request $node")"
bad=$(ticket "$(printf 'f%.0s' $(seq 64))" "$addr" "$vorle")
check "invalid node id" "error 1: could not reach the owner of this vorle: the ticket has an invalid node id" \
  "$(run fetch-record "$bad")"
stop rec
offline=$(ticket "$node" "$addr")
case "$(run fetch-record "$offline")" in
  "error 1: could not reach the owner of this vorle: "*) ;;
  *) echo "FAIL an owner that is gone is not unreachable"; status=1 ;;
esac

# ---- reports ----
reader=$(printf '3%.0s' $(seq 64))
sealed=$(run report-seal "$vorle" "$key64" "$reader" \
  '{"counter":3,"seq":5,"state":"downloading","percent":40,"everything":true,"kind":"linux","name":"Ana"}')
case "$sealed" in error*) echo "FAIL report-seal: $sealed"; status=1 ;; esac
start rep peer-answer brennoak/report/1 - 01 reset:2 --bind 127.0.0.1:0
t=$(ticket "$node" "$addr" "$vorle")
check "report sent" "" "$(run send-report "$t" "$sealed")"
wait_lines rep "request $vorle$sealed" 1
check "an answer is too much" "error 1: the transfer was interrupted: stream too long" "$(run send-report "$t" "$sealed")"
check "a reset" "error 1: the transfer was interrupted: read error: stream reset by peer: error 2" \
  "$(run send-report "$t" "$sealed")"
long=$(printf 'ab%.0s' $(seq 481))
check "481 bytes" "error 1: the peer sent an invalid response: a report is too long" "$(run send-report "$t" "$long")"
wait_lines rep "closed brennoak/report/1 0 done" 4
check "nothing sent of the long report" 3 "$(grep -c '^request ' "$dir/rep.out")"
stop rep

# ---- blobs from a real server ----
head -c 300000 /dev/urandom >"$dir/file"
hash=$("$probe" fsstore import "$dir/owner" "$dir/file")
start blobs provide "$dir/owner" --bind 127.0.0.1:0
t=$(ticket "$node" "$addr")
check "whole blob" "0 300000" "$(run fetch-blob "$t" "$hash" "$dir/fetcher")"
check "already there" "300000 0" "$(run fetch-blob "$t" "$hash" "$dir/fetcher")"
"$probe" fsstore export "$dir/fetcher/manifest" "$hash" "$dir/copy" >/dev/null
cmp -s "$dir/file" "$dir/copy" || { echo "FAIL the fetched blob differs"; status=1; }
check "paced into a batch" "0 300000" "$(run fetch-blob "$t" "$hash" "$dir/fetcher" --batch b1-00 --pace 5)"
check "stopped" "error 1: the transfer was cancelled" "$(run fetch-blob "$t" "$hash" "$dir/fetcher" --batch b2-00 --stop)"
check "a bad batch name" "error 1: local blob storage failed: not a batch name: b.1" \
  "$(run fetch-blob "$t" "$hash" "$dir/fetcher" --batch b.1)"
check "the folder is kept" "b1-00 b2-00 manifest" "$(ls "$dir/fetcher" | sort | tr '\n' ' ' | sed 's/ $//')"
stop blobs

# ---- an owner's reset codes ----
start codes peer-answer /peer-bytes/4 reset:1 reset:2 reset:3 reset:7 --bind 127.0.0.1:0
t=$(ticket "$node" "$addr")
check "code 1" "error 1: the owner refused to send this data" "$(run fetch-blob "$t" "$hash" "$dir/f2")"
check "code 2" "error 1: the owner is still preparing this data; asking again shortly" "$(run fetch-blob "$t" "$hash" "$dir/f2")"
check "code 3" "error 1: the owner could not read its own copy of the data (it may be damaged); ask the owner to share again" \
  "$(run fetch-blob "$t" "$hash" "$dir/f2")"
case "$(run fetch-blob "$t" "$hash" "$dir/f2")" in
  "error 1: the transfer was interrupted: "*) ;;
  *) echo "FAIL code 7 is not an interruption"; status=1 ;;
esac
wait_lines codes "closed /peer-bytes/4 0 bye" 4
stop codes

# ---- a real served vorle (owner-serve): its record, a made file blob, an opened report ----
if command -v b3sum >/dev/null; then
  ovorle=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
  ckey=$(printf '1%.0s' $(seq 64)); pkey=$(printf '2%.0s' $(seq 64)); vkey=$(printf '4%.0s' $(seq 64))
  head -c 1000 /dev/urandom >"$dir/manifest.blob"
  head -c 100000 /dev/urandom >"$dir/f1"
  "$probe" blob seal --cipher-key $ckey --prefix-key $pkey "$dir/f1" "$dir/f1.blob" >/dev/null
  h1=$(b3sum --no-names "$dir/f1.blob")
  mh=$(b3sum --no-names "$dir/manifest.blob")
  orecord="01${ovorle}0000000000000007${mh}$(printf '00%.0s' $(seq 64))"
  start served owner-serve $ovorle --bind 127.0.0.1:0 --cache "$dir/cache" --vorle-key $vkey \
    --cipher-key $ckey --prefix-key $pkey
  # The ticket's vorle key is the key reports are sealed with.
  t=$("$probe" ticket encode "{\"vorle_id\":\"$ovorle\",\"node_id\":\"$node\",\"seq\":7,\"manifest_hash\":\"$mh\",\"vorle_key\":\"$vkey\",\"hints\":[{\"ip\":\"$addr\"}]}")
  check "served: no record yet" "error 1: the owner has no manifest to offer for this vorle yet" "$(run fetch-record "$t")"
  echo "publish $dir/manifest.blob $orecord $dir/f1" >&$served_fd
  for _ in $(seq 100); do grep -q "^listed $h1$" "$dir/served.out" && break; sleep 0.1; done
  check "served: the record" "$orecord" "$(run fetch-record "$t")"
  check "served: the manifest blob" "0 1000" "$(run fetch-blob "$t" "$mh" "$dir/served-fetcher")"
  check "served: a file not ready" "error 1: the owner is still preparing this data; asking again shortly" \
    "$(run fetch-blob "$t" "$h1" "$dir/served-fetcher")"
  echo "ready $dir/f1" >&$served_fd
  for _ in $(seq 100); do grep -q "^ready $h1$" "$dir/served.out" && break; sleep 0.1; done
  got=$(run fetch-blob "$t" "$h1" "$dir/served-fetcher")
  check "served: a made blob" "0 $(stat -c %s "$dir/f1.blob")" "$got"
  "$probe" fsstore export "$dir/served-fetcher/manifest" "$h1" "$dir/f1.copy" >/dev/null
  cmp -s "$dir/f1.blob" "$dir/f1.copy" || { echo "FAIL the made blob differs from the sealed file"; status=1; }
  report='{"counter":4,"seq":7,"state":"waiting","reason":"no_room","everything":false,"kind":"linux","name":"Ana"}'
  sealed=$(run report-seal "$ovorle" "$vkey" "$reader" "$report")
  check "served: report sent" "" "$(run send-report "$t" "$sealed")"
  for _ in $(seq 100); do grep -q '^opened ' "$dir/served.out" && break; sleep 0.1; done
  check "served: the report opened as sealed" "$report" "$(grep '^opened ' "$dir/served.out" | cut -d' ' -f3-)"
  stop served
else
  echo "b3sum is not installed: the real served vorle is not tried"
fi

[ $status -eq 0 ] && echo "all receiver transport checks passed"
exit $status
