#!/bin/bash
# brennoak-probe outboard: the root hash equals b3sum's and the outboard has (G - 1) x 64 bytes.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v b3sum >/dev/null || { echo "b3sum is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
for size in 0 1 16384 16385 49152 81913 4210688 4210689; do
  head -c "$size" /dev/urandom >"$dir/f"
  "$probe" outboard "$dir/f" >"$dir/out" || { echo "FAIL $size: exit $?"; status=1; continue; }
  root=$(sed -n 1p "$dir/out")
  outboard=$(sed -n 2p "$dir/out")
  lines=$(wc -l <"$dir/out")
  groups=$(( size == 0 ? 1 : (size + 16383) / 16384 ))
  [ "$root" = "$(b3sum --no-names "$dir/f")" ] || { echo "FAIL $size: root $root"; status=1; }
  [ "${#outboard}" -eq $(( (groups - 1) * 128 )) ] || { echo "FAIL $size: outboard ${#outboard}"; status=1; }
  [ "$lines" -eq 2 ] || { echo "FAIL $size: $lines lines"; status=1; }
done
if "$probe" outboard "$dir/missing" >/dev/null 2>"$dir/err"; then
  echo "FAIL missing file accepted"; status=1
elif [ $? -ne 1 ] || [ ! -s "$dir/err" ]; then
  echo "FAIL missing file: wrong status or no message"; status=1
fi
exit $status
