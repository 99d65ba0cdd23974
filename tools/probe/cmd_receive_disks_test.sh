#!/bin/bash
# brennoak-probe receive onto the disks of USB sticks: FAT, exFAT and NTFS loop images (through the
# kernel where it has the driver, else fusefat, exfat-fuse and ntfs-3g), mounted in a private mount
# namespace. Names those disks cannot hold land under repaired names and are counted as saved
# under other names, everything else lands byte for byte, and every file keeps its modification
# time. A disk that cannot be mounted here is skipped with its reason.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
if [ -z "${BRENNOAK_DISKS_NS:-}" ]; then
  command -v unshare >/dev/null || { echo "skipped: unshare is not installed"; exit 77; }
  unshare -m --propagation private true 2>/dev/null || { echo "skipped: no private mount namespace here"; exit 77; }
  BRENNOAK_DISKS_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
for p in mountpoint losetup cmp; do
  command -v "$p" >/dev/null || { echo "skipped: $p is not installed"; exit 77; }
done
dir=$(mktemp -d)
share_pid=
mounted=()
loops=()
cleanup() {
  [ -n "$share_pid" ] && kill "$share_pid" 2>/dev/null
  wait 2>/dev/null
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  rm -rf --one-file-system "$dir"
}
trap cleanup EXIT
export HOME="$dir/home"
mkdir -p "$HOME"
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}

# Mounts an image of a kind at a folder; the reason it cannot, on standard output.
loop_of() {  # image: a loop device for it in $loop
  loop=$(losetup -f --show "$1" 2>/dev/null) || return 1
  loops+=("$loop")
}
mount_disk() {  # kind image folder
  local kind=$1 img=$2 at=$3
  mkdir -p "$at"
  truncate -s 64M "$img"
  case $kind in
    fat)
      command -v mkfs.fat >/dev/null || { echo "mkfs.fat (dosfstools) is not installed"; return 1; }
      mkfs.fat "$img" >/dev/null 2>&1 || { echo "mkfs.fat failed"; return 1; }
      if ! mount -o loop -t vfat "$img" "$at" 2>/dev/null; then
        command -v fusefat >/dev/null || { echo "no vfat driver and fusefat is not installed"; return 1; }
        fusefat -o rw+ "$img" "$at" >/dev/null 2>&1
      fi ;;
    exfat)
      command -v mkfs.exfat >/dev/null || { echo "mkfs.exfat (exfatprogs) is not installed"; return 1; }
      mkfs.exfat "$img" >/dev/null 2>&1 || { echo "mkfs.exfat failed"; return 1; }
      if ! mount -o loop -t exfat "$img" "$at" 2>/dev/null; then
        command -v mount.exfat-fuse >/dev/null || { echo "no exfat driver and exfat-fuse is not installed"; return 1; }
        loop_of "$img" || { echo "no loop device for exfat-fuse"; return 1; }
        mount.exfat-fuse "$loop" "$at" >/dev/null 2>&1
      fi ;;
    ntfs)
      command -v mkntfs >/dev/null || { echo "mkntfs (ntfs-3g) is not installed"; return 1; }
      mkntfs -F -Q "$img" >/dev/null 2>&1 || { echo "mkntfs failed"; return 1; }
      command -v ntfs-3g >/dev/null || { echo "ntfs-3g is not installed"; return 1; }
      loop_of "$img" || { echo "no loop device for ntfs-3g"; return 1; }
      ntfs-3g "$loop" "$at" >/dev/null 2>&1 ;;
  esac
  mountpoint -q "$at" || { echo "the $kind image could not be mounted"; return 1; }
  mounted+=("$at")
}

owned="$dir/owned"
mkdir -p "$owned/sub"
head -c 300000 /dev/urandom >"$owned/big.bin"
printf 'hello' >"$owned/ok.txt"
printf 'star' >"$owned/star*.txt"
printf 'colon' >"$owned/a:b.txt"
printf 'con' >"$owned/CON"
printf 'dot' >"$owned/trail."
head -c 20000 /dev/urandom >"$owned/sub/why?.bin"
find "$owned" -type f -exec touch -d @1600000000 {} +

mkfifo "$dir/share_in"
"$probe" share "$dir/owner-data" "$owned" --bind 127.0.0.1:0 --secrets memory <"$dir/share_in" \
  >"$dir/share_out" 2>"$dir/share_err" &
share_pid=$!
exec 3>"$dir/share_in"
for _ in $(seq 600); do
  grep -q '^https://brennoak.app/s/#' "$dir/share_out" 2>/dev/null && break
  kill -0 "$share_pid" 2>/dev/null || break
  sleep 0.1
done
link=$(grep -m1 '^https://brennoak.app/s/#' "$dir/share_out") || { echo "FAIL no link: $(cat "$dir/share_err")"; exit 1; }
mkfifo "$dir/hold"
exec 5<>"$dir/hold"

# Where each file lands on such a disk.
expected_names=$(printf '%s\n' ./CON_ ./a_b.txt ./big.bin ./ok.txt ./star_.txt ./sub/why_.bin ./trail | sort)
ran=0
for kind in fat exfat ntfs; do
  at="$dir/$kind"
  if ! mount_disk "$kind" "$dir/$kind.img" "$at" >"$dir/why"; then
    echo "$kind part skipped: $(cat "$dir/why")"
    continue
  fi
  ran=$((ran + 1))
  dest="$at/Received"
  "$probe" receive "$dir/data-$kind" "$link" "$dest" --once --secrets memory <"$dir/hold" >"$dir/r-$kind" 2>"$dir/e-$kind"
  check "$kind status" 0 $?
  grep -q '^version [0-9]* complete$' "$dir/r-$kind" || { echo "FAIL $kind: $(cat "$dir/r-$kind") $(tail -3 "$dir/e-$kind")"; status=1; }
  check "$kind figures" "5 under other names, 0 unsavable" \
    "$(grep -o '[0-9]* under other names, [0-9]* unsavable' "$dir/e-$kind" | tail -1)"
  check "$kind names" "$expected_names" "$(cd "$dest" && find . -type f ! -name '.brennoak-*' | sort)"
  for pair in "big.bin:big.bin" "ok.txt:ok.txt" "star*.txt:star_.txt" "a:b.txt:a_b.txt" "CON:CON_" "trail.:trail" \
    "sub/why?.bin:sub/why_.bin"; do
    sent=${pair%:*}; saved=${pair##*:}
    cmp -s "$owned/$sent" "$dest/$saved" || { echo "FAIL $kind: $saved differs from $sent"; status=1; }
    # fusefat gives a renamed file the time of the rename (the kernel's vfat keeps it).
    [ "$(findmnt -n -o FSTYPE "$at" 2>/dev/null)" = fuse.fusefat ] ||
      check "$kind time of $saved" 1600000000 "$(stat -c %Y "$dest/$saved" 2>/dev/null)"
  done
done
[ "$ran" = 0 ] && { echo "skipped: no disk of a USB stick could be mounted here"; exit 77; }
exit $status
