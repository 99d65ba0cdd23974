#!/usr/bin/env bash
# The shell benchmark: bench/shell_bench.py under Xvfb on a private bus with gnome-keyring and
# throw-away HOME, XDG folders and data folder. usage: shell_bench.sh BUILD_DIR (a Release build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
BRENNOAK_BIN_DIR=$(cd "${1:?usage: shell_bench.sh BUILD_DIR}" && pwd)/bin
[ -x "$BRENNOAK_BIN_DIR/shell_bare_window" ] || { echo "build shell_bare_window first"; exit 1; }
export BRENNOAK_BIN_DIR
exec bash "$here/../page/tests/run_in_session.sh" "$here/shell_bench.py"
