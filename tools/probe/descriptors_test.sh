#!/bin/bash
# While brennoak-probe share serves and brennoak-probe receive downloads on loopback QUIC, every
# descriptor above 2 of either process is close-on-exec (the flags in /proc/PID/fdinfo): the
# programs they start (WebKit's web processes, the file manager, gio) inherit none of their
# sockets, databases or files.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
[ -r /proc/self/fdinfo/0 ] || { echo "skipped: /proc/PID/fdinfo cannot be read here"; exit 77; }
dir=$(mktemp -d)
share_pid=
recv_pid=
cleanup() {
  [ -n "$recv_pid" ] && kill -9 "$recv_pid" 2>/dev/null
  [ -n "$share_pid" ] && kill "$share_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export HOME="$dir/home"
# The leak check a sanitized build runs at exit lists the threads through a directory it opens
# without close-on-exec, after the program's own code has ended; other tests check for leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
mkdir -p "$HOME"
status=0

owned="$dir/owned"
mkdir -p "$owned/sub"
head -c $((48 * 1024 * 1024)) /dev/urandom >"$owned/large.bin"
for i in $(seq 1 20); do head -c $((i * 3000)) /dev/urandom >"$owned/sub/f$i"; done

wait_for() {  # file pattern pid: waits up to a minute for a line matching pattern
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Every descriptor above 2 of a process without FD_CLOEXEC, as "NAME PID FD TARGET".
# O_CLOEXEC is 02000000 in the octal flags of fdinfo.
# A descriptor closed or opened anew while it is looked at is left to the next look.
leaks() {  # name pid
  local f fd flags target
  for f in /proc/"$2"/fdinfo/*; do
    fd=${f##*/}
    [ "$fd" -gt 2 ] 2>/dev/null || continue
    target=$(readlink "/proc/$2/fd/$fd" 2>/dev/null) || continue
    flags=$(sed -n 's/^flags:[[:space:]]*//p' "$f" 2>/dev/null) || continue
    [ -n "$flags" ] || continue
    [ "$(readlink "/proc/$2/fd/$fd" 2>/dev/null)" = "$target" ] || continue
    if [ $((8#$flags & 8#2000000)) -eq 0 ]; then
      echo "$1 $2 $fd $target"
    fi
  done
}

# A library that opens without close-on-exec and is then made close-on-exec (LMDB's data file)
# shows the descriptor bare for a moment. Of one sample's "NAME PID FD TARGET" lines, prints as
# "NAME fd N -> target" those the next look does not find open on the same file with the flag set.
kept_bare() {
  local name pid fd target flags
  while read -r name pid fd target; do
    flags=$(sed -n 's/^flags:[[:space:]]*//p' "/proc/$pid/fdinfo/$fd" 2>/dev/null)
    if [ -n "$flags" ] && [ $((8#$flags & 8#2000000)) -ne 0 ] &&
      [ "$(readlink "/proc/$pid/fd/$fd" 2>/dev/null)" = "$target" ]; then
      continue
    fi
    echo "$name fd $fd -> $target"
  done
}

# Starts a program with standard input, output and error only, so that every other descriptor it
# holds is one it opened itself.
alone() {
  local fd
  for fd in $(ls /proc/$BASHPID/fd); do
    [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
  done
  exec "$@"
}

mkfifo "$dir/share_in" "$dir/hold"
alone "$probe" share "$dir/owner-data" "$owned" --bind 127.0.0.1:0 --secrets memory <"$dir/share_in" \
  >"$dir/share_out" 2>"$dir/share_err" &
share_pid=$!
exec 3>"$dir/share_in"
wait_for "$dir/share_out" '^https://brennoak.app/s/#' "$share_pid" ||
  { echo "FAIL no link: $(cat "$dir/share_err")"; exit 1; }
link=$(head -1 "$dir/share_out")
exec 5<>"$dir/hold"

# The receiver follows the vorle, so that once its version has landed it is looked at a while
# longer with its stores and socket open, however fast the download was; its input closed, it ends.
alone "$probe" receive "$dir/data" "$link" "$dir/Received" --secrets memory <"$dir/hold" \
  >"$dir/recv_out" 2>"$dir/recv_err" &
recv_pid=$!
: >"$dir/leaks"
saw_store=0
saw_socket=0
looks=0
looks_after=0
while kill -0 "$recv_pid" 2>/dev/null; do
  { leaks share "$share_pid"; leaks receive "$recv_pid"; } >"$dir/bare"
  [ -s "$dir/bare" ] && kept_bare <"$dir/bare" >>"$dir/leaks"
  # What was looked at: the receiver's stores (LMDB) and the owner's UDP socket.
  ls -l /proc/"$recv_pid"/fd 2>/dev/null | grep -q 'blobs\.db' && saw_store=1
  ls -l /proc/"$share_pid"/fd 2>/dev/null | grep -q 'socket:' && saw_socket=1
  looks=$((looks + 1))
  if grep -q '^version [0-9]* complete$' "$dir/recv_out"; then
    looks_after=$((looks_after + 1))
    [ "$looks_after" = 10 ] && exec 5>&-
  elif [ "$looks" -ge 2400 ]; then
    echo "FAIL no version landed in time: $(cat "$dir/recv_err")"
    exec 5>&-
    break
  fi
  sleep 0.05
done
wait "$recv_pid"
rc=$?
recv_pid=
[ "$rc" = 0 ] || { echo "FAIL receive status $rc: $(cat "$dir/recv_err")"; status=1; }
grep -q '^version [0-9]* complete$' "$dir/recv_out" || { echo "FAIL no version landed"; status=1; }
cmp -s "$owned/large.bin" "$dir/Received/large.bin" || { echo "FAIL the large file differs"; status=1; }
[ "$saw_store" = 1 ] || { echo "FAIL the receiver was never seen with its stores open"; status=1; }
[ "$saw_socket" = 1 ] || { echo "FAIL the owner was never seen with its socket open"; status=1; }
if [ -s "$dir/leaks" ]; then
  echo "FAIL descriptors without close-on-exec:"
  sort -u "$dir/leaks"
  status=1
fi
exit $status
