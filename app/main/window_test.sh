#!/usr/bin/env bash
# The real program under Xvfb on a private session bus with gnome-keyring and throw-away HOME,
# XDG folders and data folder: its window, single instance, start-up failures, and the page
# bridge driven through WebKitWebDriver.
set -u
bin="$BRENNOAK_BIN_DIR/brennoak"
for p in xvfb-run Xvfb dbus-run-session gnome-keyring-daemon xwininfo sqlite3 python3 WebKitWebDriver; do
  if ! command -v "$p" >/dev/null; then
    echo "skipped: $p is not installed"
    exit 77
  fi
done
[ -x "$bin" ] || { echo "skipped: $bin was not built"; exit 77; }

work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# Without any home folder: one line, status 1.
out=$(env -i "$bin" 2>&1)
rc=$?
if [ "$rc" != 1 ] || [ "$out" != 'Brennoak cannot start: cannot find your home folder ($HOME is not set)' ]; then
  echo "env -i: status $rc, output: $out"
  exit 1
fi

# A database newer than this program: its line, status 1, the file unchanged.
mkdir -p "$work/newer"
sqlite3 "$work/newer/state.sqlite" 'PRAGMA user_version = 999; CREATE TABLE t(x);'
before=$(sha256sum < "$work/newer/state.sqlite")
out=$(HOME="$work" BRENNOAK_DATA_DIR="$work/newer" "$bin" 2>&1)
rc=$?
after=$(sha256sum < "$work/newer/state.sqlite")
case "$out" in
  "Brennoak cannot start: "*) ;;
  *) echo "newer database: output $out"; exit 1 ;;
esac
if [ "$rc" != 1 ] || [ "$(printf '%s\n' "$out" | wc -l)" != 1 ] || [ "$before" != "$after" ]; then
  echo "newer database: status $rc, output $out, changed: $([ "$before" != "$after" ] && echo yes)"
  exit 1
fi

# A damaged database: SQLite's words once after "database error: ", not again as a cause.
mkdir -p "$work/damaged"
head -c 8192 /dev/zero | tr '\0' 'x' >"$work/damaged/state.sqlite"
out=$(HOME="$work" BRENNOAK_DATA_DIR="$work/damaged" "$bin" 2>&1)
rc=$?
if [ "$rc" != 1 ] || [ "$out" != 'Brennoak cannot start: database error: file is not a database' ]; then
  echo "damaged database: status $rc, output: $out"
  exit 1
fi

cat > "$work/inner.sh" <<'EOF'
set -u
eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.1
done
python3 "$BRENNOAK_SOURCE_DIR/app/main/window_test.py" "$BIN" "$WORK"
EOF
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
# -noreset: a server whose last client leaves resets and drops any connection being set up
# meanwhile, so a program starting while the harness polls with xwininfo lost its display.
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_RUNTIME_DIR="$work/run" BRENNOAK_DATA_DIR="$work/data" BIN="$bin" WORK="$work" \
  timeout 300 xvfb-run -a -s '-screen 0 1280x1024x24 -noreset' dbus-run-session -- bash "$work/inner.sh"
