#!/bin/bash
# brennoak-probe fsstore: imports against b3sum, a blob delivered in verified-stream pieces with the
# store closed in between, exports byte for byte, status and delete.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v b3sum >/dev/null || { echo "b3sum is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
for size in 0 1 16384 16385 300000; do
  head -c "$size" /dev/urandom >"$dir/f"
  want=$(b3sum --no-names "$dir/f")
  check "hash $size" "$want" "$("$probe" fsstore import "$dir/root" "$dir/f")"
  check "status $size" "complete $size" "$("$probe" fsstore status "$dir/root" "$want")"
  check "export $size" "$size" "$("$probe" fsstore export "$dir/root" "$want" "$dir/out")"
  cmp -s "$dir/f" "$dir/out" || { echo "FAIL export $size differs"; status=1; }
done
# Progress items come first, each on its own line, then the hash.
head -c 20000 /dev/urandom >"$dir/g"
out=$("$probe" fsstore import "$dir/root" "$dir/g" --mode reference --progress)
check "progress" "$(printf 'Size(20000)\nOutboardProgress(0)\nOutboardProgress(16384)\n%s' "$(b3sum --no-names "$dir/g")")" "$out"

# Pieces of a 300,000-byte blob (293 chunks), each in a store opened anew.
head -c 300000 /dev/urandom >"$dir/p"
h=$(b3sum --no-names "$dir/p")
"$probe" fsstore encode "$dir/p" 0-16,64-80 >"$dir/one.bao"
"$probe" fsstore encode "$dir/p" 16-64,80- >"$dir/two.bao"
"$probe" fsstore import-stream "$dir/r2" "$h" 0-16,64-80 <"$dir/one.bao"
check "first piece" 0 $?
check "partial" "partial -" "$("$probe" fsstore status "$dir/r2" "$h")"
"$probe" fsstore export "$dir/r2" "$h" "$dir/none" >/dev/null 2>&1
check "partial export refused" 1 $?
# A stream cut short is an error, not a shorter success.
head -c 100000 "$dir/two.bao" | "$probe" fsstore import-stream "$dir/r2" "$h" 16-64,80- 2>/dev/null
check "cut stream" 1 $?
"$probe" fsstore import-stream "$dir/r2" "$h" 16-64,80- <"$dir/two.bao"
check "second piece" 0 $?
check "complete" "complete 300000" "$("$probe" fsstore status "$dir/r2" "$h")"
"$probe" fsstore export "$dir/r2" "$h" "$dir/whole" >/dev/null
cmp -s "$dir/p" "$dir/whole" || { echo "FAIL pieces differ"; status=1; }
# The stored blob's stream is the file's stream.
cmp -s <("$probe" fsstore encode "$dir/r2" "$h" 0-16,64-80) "$dir/one.bao" || { echo "FAIL encode"; status=1; }

"$probe" fsstore delete "$dir/r2" "$h"
check "delete" 0 $?
check "deleted" "not found" "$("$probe" fsstore status "$dir/r2" "$h")"
test ! -e "$dir/r2/data/$h.data" || { echo "FAIL data file stayed"; status=1; }
"$probe" fsstore import "$dir/root" "$dir/missing" >/dev/null 2>&1
check "missing file" 1 $?
exit $status
