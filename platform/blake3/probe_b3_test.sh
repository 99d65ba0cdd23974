#!/bin/bash
# brennoak-probe b3 against b3sum in all three modes, and its errors.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v b3sum >/dev/null || { echo "b3sum is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
for size in 0 1 1024 1025 16385 300000; do
  head -c "$size" /dev/urandom >"$dir/f"
  check "plain $size" "$(b3sum --no-names "$dir/f")" "$("$probe" b3 "$dir/f")"
  check "keyed $size" "$(printf "$(sed 's/../\\x&/g' <<<"$key")" | b3sum --no-names --keyed "$dir/f")" \
    "$("$probe" b3 --keyed "$key" "$dir/f")"
  check "derive $size" "$(b3sum --no-names --derive-key "probe context" "$dir/f")" \
    "$("$probe" b3 --derive-key "probe context" "$dir/f")"
done
"$probe" b3 "$dir/missing" >"$dir/out" 2>"$dir/err"
check "missing file status" 1 $?
check "missing file output" "" "$(cat "$dir/out")"
[ -s "$dir/err" ] || { echo "FAIL missing file: no message"; status=1; }
"$probe" b3 --keyed abc "$dir/f" 2>/dev/null
check "short key status" 1 $?
exit $status
