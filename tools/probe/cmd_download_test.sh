#!/bin/bash
# brennoak-probe's commands for saving received files, on real folders (ext4 or whatever the
# temporary folder is on) and on a FAT image mounted through FUSE when the machine allows it.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
dir=$(mktemp -d)
mnt=""
cleanup() {
  if [ -n "$mnt" ] && mountpoint -q "$mnt" 2>/dev/null; then fusermount -u "$mnt"; fi
  rm -rf "$dir"
}
trap cleanup EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then printf 'FAIL %s:\n expected: %s\n got:      %s\n' "$1" "$2" "$3"; status=1; fi
}
refused() {  # name expected-message command...
  local name=$1 message=$2
  shift 2
  "$@" >"$dir/out" 2>"$dir/err"
  check "$name status" 1 $?
  check "$name message" "$message" "$(cat "$dir/err")"
}
ck=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
pk=1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100
id=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
blob_hash() {  # file -> the blob hash with the test keys
  "$probe" hash-file --cipher-key $ck --prefix-key $pk --outboards "$dir/ob" "$1" | cut -d' ' -f2
}
mkdir -p "$dir/ob"
ns() {  # stat format (Y or Z) file -> nanoseconds
  local t; t=$(stat -c "%.9$1" "$2"); echo "${t/./}" | sed 's/^0*//;s/^$/0/'
}
entry() {  # path content-file size
  printf '{"path":"%s","size":%s,"mtime":1600000000,"hash":"%s"}' "$1" "$3" "$(blob_hash "$2")"
}

# ---- savable-name ----
check "plain" "report.txt" "$("$probe" savable-name report.txt)"
check "drive" "C_" "$("$probe" savable-name C:)"
check "windows reserved" "nul_.tar.gz" "$("$probe" savable-name --windows nul.tar.gz)"
check "windows chars" "a_b_.txt" "$("$probe" savable-name --windows 'a<b>.txt')"
out=$(SPDLOG_LEVEL=warn "$probe" savable-name .. 2>"$dir/err")
check "dots" "_" "$out"
grep -q 'a name no rule could make savable; saved as "_"' "$dir/err" || { echo "FAIL dots: no WARN"; status=1; }

# ---- receive-plan on a real folder ----
r="$dir/recv"
mkdir -p "$r/dir_here" "$dir/outside"
printf 'wanted' > "$dir/wanted"; printf 'other' > "$dir/other"; printf 'mine' > "$dir/mine"
cp "$dir/wanted" "$r/by_hand.txt"
cp "$dir/other" "$r/a_b.txt"
cp "$dir/other" "$r/edited.txt"
cp "$dir/mine" "$r/own.txt"
ln -s "$dir/outside" "$r/lnk"
ln -s "$dir/outside/x" "$r/link.txt"
own_rec=$(printf '{"path":"own.txt","saved_as":"own.txt","size":4,"mtime_ns":%s,"ctime_ns":%s,"blob_hash":"%s"}' \
  "$(ns Y "$r/own.txt")" "$(ns Z "$r/own.txt")" "$(blob_hash "$dir/mine")")
gone_rec='{"path":"old.txt","saved_as":"old.txt","size":1,"mtime_ns":1,"ctime_ns":1,"blob_hash":"'$(blob_hash "$dir/mine")'"}'
manifest="{\"name\":\"v\",\"entries\":[$(entry 'P/one' "$dir/other" 5),$(entry 'P/two' "$dir/other" 5),$(entry 'a:b.txt' "$dir/wanted" 6),$(entry 'by_hand.txt' "$dir/wanted" 6),$(entry 'dir_here' "$dir/wanted" 6),$(entry 'edited.txt' "$dir/wanted" 6),$(entry 'link.txt' "$dir/wanted" 6),$(entry 'lnk/x' "$dir/wanted" 6),$(entry 'own.txt' "$dir/wanted" 6)]}"
out=$(SPDLOG_LEVEL=warn "$probe" receive-plan "$r" "$manifest" --cipher-key $ck --prefix-key $pk \
  --records "[$own_rec,$gone_rec]" --left-out P 2>"$dir/err")
check "plan status" 0 $?
expected=$(printf '%s\n' "case-sensitive" \
  $'left-out\tP/one' $'left-out\tP/two' $'free\ta_b (2).txt' $'in-place\tby_hand.txt' $'free\tdir_here (2)' \
  $'occupied\tedited.txt' $'unsavable\tlink.txt' $'free\tlnk (2)/x' $'own-copy\town.txt' \
  $'line\ta:b.txt\ta_b (2).txt\t1' $'line\tdir_here\tdir_here (2)\t1' $'line\tlnk\tlnk (2)\t1' \
  $'left-out\tP\t2\t10' $'new\tby_hand.txt\tby_hand.txt' $'forget\told.txt' $'staying\t0')
check "plan" "$expected" "$out"
grep -q 'a file left out: a shortcut is at its place' "$dir/err" || { echo "FAIL plan: no shortcut WARN"; status=1; }
check "outside untouched" "" "$(ls -A "$dir/outside")"
refused "plan bad keys" "--cipher-key must be 64 hex digits" "$probe" receive-plan "$r" '{"entries":[]}' --cipher-key 12 --prefix-key $pk

# ---- partial-folder, received-mark, land ----
refused "partial unmarked" "I/O error on $r: No such file or directory" "$probe" partial-folder "$r" --mark $id
"$probe" received-mark write "$r" $id
check "mark content" "$id" "$(cat "$r/.brennoak-received")"
check "mark check" "true" "$("$probe" received-mark check "$r" $id)"
check "mark other" "false" "$("$probe" received-mark check "$r" ${id%a}b)"
check "partial" "$r/.brennoak-partial" "$("$probe" partial-folder "$r" --mark $id)"
check "here mark" "" "$(cat "$r/.brennoak-partial/.brennoak-here")"
umask 022
printf 'landed bytes' > "$r/.brennoak-partial/t1.blob"
touch -d @1600000000 "$r/.brennoak-partial/t1.blob"
out=$("$probe" land "$r" "made/deep/file.txt" "$r/.brennoak-partial/t1.blob")
check "land free" "landed 12 1600000000000000000 $(ns Z "$r/made/deep/file.txt")" "$out"
check "land folders mode" "755" "$(stat -c %a "$r/made/deep")"
printf 'x' > "$r/.brennoak-partial/t2.blob"
check "land taken" "not landed" "$("$probe" land "$r" by_hand.txt "$r/.brennoak-partial/t2.blob")"
check "taken file stays" "wanted" "$(cat "$r/by_hand.txt")"
check "temp removed" "no" "$([ -e "$r/.brennoak-partial/t2.blob" ] && echo yes || echo no)"
printf 'new own' > "$r/.brennoak-partial/t3.blob"
stamp="4:$(ns Y "$r/own.txt"):$(ns Z "$r/own.txt")"
out=$("$probe" land "$r" own.txt "$r/.brennoak-partial/t3.blob" --own-copy "$stamp")
check "land own copy" "landed" "${out%% *}"
check "own copy replaced" "new own" "$(cat "$r/own.txt")"
printf 'x' > "$r/.brennoak-partial/t4.blob"
refused "land through link" "refusing to write lnk/x: it would pass through a symbolic link" \
  "$probe" land "$r" lnk/x "$r/.brennoak-partial/t4.blob"
check "outside still untouched" "" "$(ls -A "$dir/outside")"
if command -v strace >/dev/null && strace -f -o /dev/null true 2>/dev/null; then
  printf 'x' > "$r/.brennoak-partial/t5.blob"
  strace -f -e trace=openat,open,mkdirat,mkdir,renameat2,renameat,rename -o "$dir/trace" \
    "$probe" land "$r" "traced/dir/f" "$r/.brennoak-partial/t5.blob" >/dev/null
  "$probe" partial-folder "$r" >/dev/null  # its here mark is made under the trace below too
  strace -f -e trace=openat,open,creat -o "$dir/trace2" "$probe" partial-folder "$r" >/dev/null
  cat "$dir/trace2" >> "$dir/trace"
  # Every file created and every folder opened below the receive folder: no-follow.
  check "strace creates no-follow" "" "$(grep -E 'O_CREAT' "$dir/trace" | grep -v O_NOFOLLOW)"
  check "strace walk no-follow" "" "$(grep -E 'openat\([0-9]+, "[^.]' "$dir/trace" | grep -v O_NOFOLLOW)"
  grep -q 'O_CREAT.*O_NOFOLLOW\|O_NOFOLLOW.*O_CREAT' "$dir/trace" || { echo "FAIL strace: no create seen"; status=1; }
  grep -q 'mkdirat' "$dir/trace" || { echo "FAIL strace: no folder made"; status=1; }
  grep -q 'renameat2(.*RENAME_NOREPLACE' "$dir/trace" || { echo "FAIL strace: free place without RENAME_NOREPLACE"; status=1; }
else
  echo "strace cannot trace here: that check skipped"
fi
rm -rf "$r/.brennoak-partial"; ln -s "$dir/outside" "$r/.brennoak-partial"
refused "partial link" "refusing to write .brennoak-partial: it is a symbolic link" "$probe" partial-folder "$r"
check "outside after partial" "" "$(ls -A "$dir/outside")"
"$probe" received-mark remove "$r" $id
check "mark removed" "no" "$([ -e "$r/.brennoak-received" ] && echo yes || echo no)"

# ---- a FAT image through FUSE: case-insensitive lookups, 2-second times, no change time ----
fat_reason=""
[ -c /dev/fuse ] && [ -r /dev/fuse ] && [ -w /dev/fuse ] || fat_reason="no usable /dev/fuse"
[ -z "$fat_reason" ] && ! command -v fusefat >/dev/null && fat_reason="fusefat is not installed"
[ -z "$fat_reason" ] && ! command -v mkfs.fat >/dev/null && fat_reason="mkfs.fat (dosfstools) is not installed"
if [ -z "$fat_reason" ]; then
  truncate -s 32M "$dir/fat.img" && mkfs.fat "$dir/fat.img" >/dev/null
  mkdir -p "$dir/fat"
  if fusefat -o rw+ "$dir/fat.img" "$dir/fat" >/dev/null 2>&1 && mountpoint -q "$dir/fat"; then
    mnt="$dir/fat"
  else
    fat_reason="the FAT image could not be mounted through FUSE"
  fi
fi
if [ -n "$mnt" ]; then
  f="$mnt/recv"; mkdir "$f"
  printf 'aaa' > "$f/Own.txt"; printf 'aaa' > "$dir/aaa"; printf 'bbb' > "$dir/bbb"
  rec=$(printf '{"path":"Own.txt","saved_as":"Own.txt","size":3,"mtime_ns":%s,"ctime_ns":%s,"blob_hash":"%s"}' \
    "$(ns Y "$f/Own.txt")" "$(ns Z "$f/Own.txt")" "$(blob_hash "$dir/aaa")")
  m="{\"entries\":[$(entry 'Own.txt' "$dir/bbb" 3),$(entry 'own.TXT' "$dir/bbb" 3)]}"
  # This FUSE layer gives each spelling its own inode, yet finds a name under either: the case
  # test's own name tells, and the other spelling gets a place of its own. FAT takes Windows names.
  out=$("$probe" receive-plan "$f" "$m" --cipher-key $ck --prefix-key $pk --records "[$rec]")
  check "fat plan" "$(printf '%s\n' $'case-insensitive\twindows' $'own-copy\tOwn.txt' $'free\town (2).TXT' \
    $'line\town.TXT\town (2).TXT\t1' $'staying\t0')" "$out"
  check "fat case test leaves nothing" "Own.txt" "$(ls -A "$f")"
  # A name FAT cannot hold is saved under a repaired one; a file larger than FAT holds is left out
  # before anything is fetched, and the log says why.
  m2="{\"entries\":[$(entry 'huge.iso' "$dir/bbb" 4294967296),$(entry 'star*.txt' "$dir/bbb" 3)]}"
  out=$(SPDLOG_LEVEL=warn "$probe" receive-plan "$f" "$m2" --cipher-key $ck --prefix-key $pk 2>"$dir/err")
  check "fat names and sizes" "$(printf '%s\n' $'case-insensitive\twindows' $'unsavable\thuge.iso' $'free\tstar_.txt' \
    $'line\tstar*.txt\tstar_.txt\t1' $'staying\t0')" "$out"
  grep -q 'a file left out: it is larger than the disk of its folder can hold' "$dir/err" ||
    { echo "FAIL fat: no WARN for the large file: $(cat "$dir/err")"; status=1; }
  # Edited within one time step, same size: the stamp is unchanged, the content is not.
  t=$(stat -c %Y "$f/Own.txt"); printf 'ccc' > "$f/Own.txt"; touch -d "@$t" "$f/Own.txt"
  out=$("$probe" receive-plan "$f" "$m" --cipher-key $ck --prefix-key $pk --records "[$rec]")
  check "fat edited in one step" "occupied" "$(echo "$out" | sed -n 2p | cut -f1)"
else
  echo "FAT part skipped: $fat_reason"
fi
[ "$status" = 0 ] && echo "all checks passed"
exit $status
