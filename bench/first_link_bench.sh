#!/usr/bin/env bash
# How soon an owner hands out its link and a reader gets its first bytes, on this machine as it
# is (no home router: the endpoint asks none). usage: first_link_bench.sh BUILD_DIR [RUNS]
# Each run: `brennoak-probe share` of a one-file folder on the wildcard address, timed from its
# start to the link printed; then `brennoak-probe receive --once`, timed from its start to the
# file's first bytes in the destination. Prints the median and the spread of each, in ms.
set -eu
probe=$(cd "${1:?usage: first_link_bench.sh BUILD_DIR [RUNS]}" && pwd)/bin/brennoak-probe
runs=${2:-15}
dir=$(mktemp -d)
share_pid=
cleanup() {
  [ -n "$share_pid" ] && kill "$share_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export HOME="$dir/home"
mkdir -p "$HOME" "$dir/owned"
head -c 65536 /dev/urandom >"$dir/owned/f.bin"
now_ms() { date +%s%3N; }
links=() firsts=()
for i in $(seq "$runs"); do
  mkfifo "$dir/in$i"
  start=$(now_ms)
  "$probe" share "$dir/o$i" "$dir/owned" --secrets memory <"$dir/in$i" >"$dir/out$i" 2>/dev/null &
  share_pid=$!
  exec 3>"$dir/in$i"
  until grep -q '^https://' "$dir/out$i"; do sleep 0.002; done
  links+=($(($(now_ms) - start)))
  link=$(head -1 "$dir/out$i")
  start=$(now_ms)
  "$probe" receive "$dir/r$i" "$link" "$dir/d$i" --once --secrets memory </dev/null >/dev/null 2>&1 &
  recv=$!
  until [ -s "$dir/d$i/f.bin" ] || ls "$dir/r$i"/joined/*/*/data/*.data >/dev/null 2>&1; do
    kill -0 "$recv" 2>/dev/null || break
    sleep 0.002
  done
  firsts+=($(($(now_ms) - start)))
  wait "$recv"
  exec 3>&-
  wait "$share_pid"
  share_pid=
done
report() {  # name values...
  local name=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v n="$name" '{v[NR] = $1} END {
    printf "%s: median %d ms, min %d ms, max %d ms over %d runs\n", n, v[int((NR + 1) / 2)], v[1], v[NR], NR }'
}
report "share start to link" "${links[@]}"
report "receive start to first byte" "${firsts[@]}"
