#!/bin/bash
# brennoak-probe blob seal/open, hash-file and walk against b3sum and each other.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v b3sum >/dev/null || { echo "b3sum is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
ck=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
pk=1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100
for size in 0 1 65536 65537 200000; do
  head -c "$size" /dev/urandom >"$dir/f"
  sealed=$("$probe" blob seal --cipher-key $ck --prefix-key $pk "$dir/f" "$dir/blob")
  check "seal hash $size" "$(b3sum --no-names "$dir/blob")" "$sealed"
  chunks=$(( size == 0 ? 1 : (size + 65535) / 65536 ))
  check "blob size $size" $((21 + size + 16 * chunks)) "$(stat -c %s "$dir/blob")"
  "$probe" blob open --cipher-key $ck --prefix-key $pk "$dir/blob" "$dir/back" || status=1
  cmp -s "$dir/f" "$dir/back" || { echo "FAIL round trip $size"; status=1; }
  read -r plain blob bytes < <("$probe" hash-file --cipher-key $ck --prefix-key $pk --outboards "$dir/ob" "$dir/f")
  check "plaintext hash $size" "$(b3sum --no-names "$dir/f")" "$plain"
  check "hash-file blob hash $size" "$sealed" "$blob"
  check "hash-file blob size $size" "$(stat -c %s "$dir/blob")" "$bytes"
  if [ "$bytes" -gt 16384 ]; then
    [ -f "$dir/ob/$blob.obao" ] || { echo "FAIL outboard missing for $size"; status=1; }
  fi
  none=$("$probe" blob seal --none "$dir/f" "$dir/blob0")
  check "none size $size" $((2 + size)) "$(stat -c %s "$dir/blob0")"
  check "none hash $size" "$(b3sum --no-names "$dir/blob0")" "$none"
done
# Tampered and short blobs are refused.
head -c 1000 /dev/urandom >"$dir/f"
"$probe" blob seal --cipher-key $ck --prefix-key $pk "$dir/f" "$dir/blob" >/dev/null
head -c 10 "$dir/blob" >"$dir/cut"
check "blob cut in its header" "blob is truncated" \
  "$("$probe" blob open --cipher-key $ck --prefix-key $pk "$dir/cut" "$dir/out" 2>&1)"
head -c 100 "$dir/blob" >"$dir/short"
check "short blob" "chunk 0 failed authentication" \
  "$("$probe" blob open --cipher-key $ck --prefix-key $pk "$dir/short" "$dir/out" 2>&1)"
"$probe" blob open --cipher-key $ck --prefix-key $pk "$dir/short" "$dir/out" 2>/dev/null
check "short blob status" 1 $?
"$probe" blob open --none "$dir/blob" "$dir/out" 2>/dev/null
check "wrong cipher status" 1 $?
# walk
mkdir -p "$dir/v/sub" "$dir/v/.DS_Store"
touch "$dir/v/b" "$dir/v/sub/a" "$dir/v/Thumbs.db" "$dir/v/.DS_Store/x" "$dir/v/A"
ln -s "$dir/v/b" "$dir/v/link"
check "walk" "A
b
sub/a" "$("$probe" walk "$dir/v")"
exit $status
