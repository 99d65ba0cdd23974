#!/bin/bash
# brennoak-probe secret against secret-tool, on a private session bus with a real keyring.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
for p in dbus-daemon dbus-send gnome-keyring-daemon secret-tool; do
  command -v "$p" >/dev/null || { echo "$p is not installed"; exit 77; }
done
dir=$(mktemp -d)
bus_pid=
keyring_pid=
cleanup() {
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
# shellcheck source=tests/support/private_bus.sh
source "$BRENNOAK_SOURCE_DIR/tests/support/private_bus.sh"
start_private_bus "$dir"
export DBUS_SESSION_BUS_ADDRESS=$bus_address
export HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}

# No Secret Service yet: the advice ends the message.
"$probe" secret get node-key >/dev/null 2>"$dir/err"
check "no service status" 1 $?
grep -q 'Start and unlock a keyring (GNOME Keyring or KWallet), or use a key file instead$' "$dir/err" ||
  { echo "FAIL no service message: $(cat "$dir/err")"; status=1; }

start_private_keyring

name=vorle/$(printf 'ab%.0s' $(seq 32))/signing-key
"$probe" secret get "$name" >"$dir/out"
check "absent status" 3 $?
check "absent output" "" "$(cat "$dir/out")"
printf 'k3y\001' | "$probe" secret set "$name"
check "set status" 0 $?
check "get" "6b337901" "$("$probe" secret get "$name")"
check "secret-tool sees it" "k3y" "$(secret-tool lookup service brennoak username "$name" | tr -d '\001')"
printf 'from-cli' | secret-tool store --label=x service brennoak username node-key
check "written by another program" "$(printf from-cli | od -An -tx1 | tr -d ' \n')" \
  "$("$probe" secret get node-key)"
"$probe" secret delete "$name"
check "delete status" 0 $?
secret-tool lookup service brennoak username "$name" >/dev/null
check "deleted for secret-tool" 1 $?
"$probe" secret delete "$name"
check "delete of nothing" 0 $?
check "health" "ok" "$("$probe" secret health)"
check "health leaves nothing" "1" "$(secret-tool search --all service brennoak 2>&1 | grep -c '^\[/')"
"$probe" secret get not-a-name 2>/dev/null
check "bad name" 1 $?
exit $status
