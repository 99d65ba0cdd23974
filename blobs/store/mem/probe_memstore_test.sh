#!/bin/bash
# brennoak-probe memstore, bitfield and ranges: an in-memory store's hash against b3sum, its export
# byte for byte, and the canonical forms of bitfields and range specs.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v b3sum >/dev/null || { echo "b3sum is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
for size in 0 1 16384 16385 200000; do
  head -c "$size" /dev/urandom >"$dir/f"
  out=$("$probe" memstore roundtrip "$dir/f" "$dir/sub/out")
  check "hash $size" "$(b3sum --no-names "$dir/f")" "$(sed -n 1p <<<"$out")"
  check "size $size" "$size" "$(sed -n 2p <<<"$out")"
  cmp -s "$dir/f" "$dir/sub/out" || { echo "FAIL export $size differs"; status=1; }
done
"$probe" memstore add "$dir/missing" >/dev/null 2>&1
check "missing file status" 1 $?

check "bitfield whole" "$(printf '0\ncomplete\n1024')" "$("$probe" bitfield 1024 0 1)"
check "bitfield last chunk" "$(printf '1\npartial\n1025')" "$("$probe" bitfield 1025 1 2)"
check "bitfield beyond" "$(printf '5 7\npartial\n-')" "$("$probe" bitfield 2048 5 7)"
check "ranges encode" "020302" "$("$probe" ranges encode 3 5)"
check "ranges decode touching" "0 4" "$("$probe" ranges decode 0400020002)"
check "ranges decode empty" "-" "$("$probe" ranges decode 020200)"
"$probe" ranges decode 02ffffffffffffffffff0105 >/dev/null 2>&1
check "ranges overflow status" 1 $?
exit $status
