#!/usr/bin/env bash
# brennoak-probe invoke --app against brennoak-probe share on loopback QUIC, keys in memory: the
# start-up says ready; a preview and an add receive the owner's files while the runner's events
# come between commands; a pause holds the lock and stays across a restart; a forget keeps the
# files; SIGTERM and the end of input both run the exit and end with 0.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
for p in jq flock cmp sqlite3; do
  command -v "$p" >/dev/null || { echo "$p is not installed"; exit 77; }
done
dir=$(mktemp -d)
share_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
  [ -n "$share_pid" ] && kill "$share_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export HOME="$dir/home"
mkdir -p "$HOME/Downloads"
unset XDG_CONFIG_HOME XDG_DATA_HOME
fail() { echo "FAIL: $*"; exit 1; }
wait_for() {  # file pattern [tenths]
  for _ in $(seq "${3:-600}"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

owned="$dir/owned"
mkdir -p "$owned/sub"
printf 'hello' >"$owned/a.txt"
head -c 200000 /dev/urandom >"$owned/sub/big.bin"
mkfifo "$dir/share_in"
"$probe" share "$dir/owner-data" "$owned" --bind 127.0.0.1:0 --secrets memory <"$dir/share_in" \
  >"$dir/share_out" 2>"$dir/share_err" &
share_pid=$!
exec 3>"$dir/share_in"
wait_for "$dir/share_out" '^https://brennoak.app/s/#' || fail "no link: $(cat "$dir/share_err")"
link=$(head -1 "$dir/share_out")

data="$dir/data"
start_app() {  # output file
  mkfifo "$dir/app_in.$1"
  "$probe" invoke "$data" --secrets memory --app <"$dir/app_in.$1" >"$dir/$1" 2>"$dir/$1.err" &
  app_pid=$!
  exec 4>"$dir/app_in.$1"
  wait_for "$dir/$1" '^{"ready":true}$' || fail "not ready: $(cat "$dir/$1.err")"
}
send() { printf '%s\n' "$1" >&4; }
answers() { grep -c -e '^{"answer"' -e '^{"error"' "$dir/$1"; }
wait_answers() {  # output count
  for _ in $(seq 600); do
    [ "$(answers "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "answer $2 did not come: $(tail -3 "$dir/$1")"
}
last_answer() { grep -e '^{"answer"' -e '^{"error"' "$dir/$1" | tail -1; }
# Sends a command and waits for its own answer: the count is taken before the line goes out,
# since the answer may be written before a count taken after sending.
ask() {  # output line
  local before
  before=$(answers "$1")
  send "$2"
  wait_answers "$1" $((before + 1))
}

start_app out1
send "$(jq -cn --arg t "  $link  " --arg p "$HOME/Downloads" '{cmd:"preview_link",args:{text:$t,parent:$p}}')"
wait_answers out1 1
preview=$(last_answer out1)
folder=$(jq -r '.answer.folder' <<<"$preview")
name=$(jq -r '.answer.name' <<<"$preview")
[ "$folder" = "$HOME/Downloads/owned" ] || fail "preview: $preview"
[ "$(jq -c '.answer.entries | map(.name)' <<<"$preview")" = '["a.txt","sub"]' ] || fail "entries: $preview"
[ -z "$(ls -A "$data/previews" 2>/dev/null)" ] || fail "a preview folder stayed"
# A download claims its bytes and 2 GiB for its batch stores beyond the disk's reserve.
left=$(jq -r '.answer.left' <<<"$preview")
[ "$left" -gt $((3 * 1024 * 1024 * 1024)) ] || { echo "the disk has $left bytes of room, too little for a download's claim"; exit 77; }

send "$(jq -cn --arg t "$link" --arg f "$folder" --arg n "$name" '{cmd:"add_received",args:{text:$t,folder:$f,name:$n,leftOut:[]}}')"
wait_answers out1 2
id=$(last_answer out1 | jq -r '.answer')
[ ${#id} -eq 64 ] || fail "add: $(last_answer out1)"
for _ in $(seq 600); do cmp -s "$owned/sub/big.bin" "$folder/sub/big.bin" && break; sleep 0.1; done
cmp -s "$owned/a.txt" "$folder/a.txt" || fail "a.txt did not land"
cmp -s "$owned/sub/big.bin" "$folder/sub/big.bin" || fail "big.bin did not land"
[ -f "$folder/.brennoak-received" ] || fail "no receive mark"
[ "$(sqlite3 "$data/state.sqlite" "SELECT kind FROM joined_vorles")" = "app" ] || fail "the row is not the app's"
# Between commands the runner's events came as they happened.
grep -q '^{"event":"received-changed"' "$dir/out1" || fail "no received-changed event"
state=
for _ in $(seq 100); do
  ask out1 '{"cmd":"received","args":{}}'
  state=$(last_answer out1 | jq -r '.answer[0].state')
  [ "$state" = "up_to_date" ] && break
  sleep 0.2
done
[ "$state" = "up_to_date" ] || fail "state $state"
flock -n "$data/download-$id.lock" true && fail "the download lock is not held"

ask out1 "$(jq -cn --arg v "$id" '{cmd:"pause_received",args:{vorleId:$v}}')"
[ "$(last_answer out1)" = '{"answer":null}' ] || fail "pause: $(last_answer out1)"
exec 4>&-
wait "$app_pid"
rc=$?
app_pid=
[ $rc -eq 0 ] || fail "the end of input ended with $rc"
flock -n "$data/download-$id.lock" true || fail "the lock stayed held after the exit"

# A restart: the paused vorle stays paused, with its lock held, and its files stay after a forget.
start_app out2
flock -n "$data/download-$id.lock" true && fail "a paused vorle's lock is not held"
send '{"cmd":"received","args":{}}'
wait_answers out2 1
[ "$(last_answer out2 | jq -r '.answer[0].state')" = "paused" ] || fail "after a restart: $(last_answer out2)"
send "$(jq -cn --arg v "$id" '{cmd:"forget_received_vorle",args:{vorleId:$v}}')"
wait_answers out2 2
[ "$(last_answer out2)" = '{"answer":null}' ] || fail "forget: $(last_answer out2)"
[ "$(sqlite3 "$data/state.sqlite" "SELECT count(*) FROM joined_vorles")" = "0" ] || fail "the row stayed"
cmp -s "$owned/a.txt" "$folder/a.txt" || fail "a forget removed the files"
[ -e "$folder/.brennoak-received" ] && fail "the mark stayed"
kill -TERM "$app_pid"
wait "$app_pid"
rc=$?
app_pid=
[ $rc -eq 0 ] || fail "SIGTERM ended with $rc"
echo ok
