#!/usr/bin/env bash
# Runs a page test script (python) inside Xvfb on a private session bus with gnome-keyring and a
# throw-away HOME, XDG folders and data folder. usage: run_in_session.sh SCRIPT [ARGS...]
# (SESSION_TIMEOUT: the seconds the whole run may take, 300 when not set)
set -u
bin="$BRENNOAK_BIN_DIR/brennoak"
for p in xvfb-run Xvfb dbus-run-session gnome-keyring-daemon python3 WebKitWebDriver; do
  if ! command -v "$p" >/dev/null; then
    echo "skipped: $p is not installed"
    exit 77
  fi
done
if ! /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null; then
  echo "skipped: python3-dbus and python3-gi are not installed"
  exit 77
fi
[ -x "$bin" ] || { echo "skipped: $bin was not built"; exit 77; }
script="$1"
shift
# As root the session's folders go on a disk of their own (a tmpfs in a private mount namespace):
# the room a receive may claim leaves the disk's reserve and a scratch room free, so on a nearly
# full build machine every preview would say there is no room.
if [ "$(id -u)" = 0 ] && [ -z "${KEEP:-}" ] && [ -z "${BRENNOAK_SESSION_NS:-}" ] && command -v unshare >/dev/null; then
  BRENNOAK_SESSION_NS=1 exec unshare -m --propagation private bash "$0" "$script" "$@"
fi
work=$(mktemp -d)
if [ -n "${BRENNOAK_SESSION_NS:-}" ] && ! mount -t tmpfs -o size=6g,mode=700 none "$work"; then
  echo "note: no tmpfs for the session's folders; they stay on $(df --output=target "$work" | tail -1)"
fi
trap '[ -n "${KEEP:-}" ] || { umount "$work" 2>/dev/null; rm -rf "$work"; }' EXIT
cat > "$work/inner.sh" <<'INNER'
set -u
eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.1
done
python3 "$SCRIPT" "$BIN" "$WORK" "$@"
INNER
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
# -noreset: a server whose last client leaves resets and drops any connection being set up
# meanwhile, so a program starting while the harness polls with xwininfo lost its display.
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_RUNTIME_DIR="$work/run" BRENNOAK_DATA_DIR="$work/data" BIN="$bin" WORK="$work" SCRIPT="$script" \
  timeout "${SESSION_TIMEOUT:-300}" xvfb-run -a -s '-screen 0 1280x1024x24 -noreset' dbus-run-session -- bash "$work/inner.sh" "$@"
