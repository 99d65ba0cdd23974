#!/bin/bash
# brennoak-probe data-dir: which variable decides the data folder.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
check "data dir wins" "/d" "$(env BRENNOAK_DATA_DIR=/d XDG_DATA_HOME=/x HOME=/h "$probe" data-dir)"
check "relative kept" "data" "$(env BRENNOAK_DATA_DIR=data HOME=/h "$probe" data-dir)"
check "empty is unset" "/x/brennoak" "$(env BRENNOAK_DATA_DIR= XDG_DATA_HOME=/x HOME=/h "$probe" data-dir)"
check "home" "/h/.local/share/brennoak" \
  "$(env -u BRENNOAK_DATA_DIR -u XDG_DATA_HOME HOME=/h "$probe" data-dir)"
# A relative XDG_DATA_HOME is ignored as if unset, never taken under the current folder.
check "relative xdg is unset" "/h/.local/share/brennoak" \
  "$(env -u BRENNOAK_DATA_DIR XDG_DATA_HOME=share HOME=/h "$probe" data-dir)"
out=$(env -u BRENNOAK_DATA_DIR -u HOME XDG_DATA_HOME=./share "$probe" data-dir 2>&1)
check "relative xdg and no home" "cannot find your home folder (\$HOME is not set)" "$out"
out=$(env -u BRENNOAK_DATA_DIR -u XDG_DATA_HOME -u HOME "$probe" data-dir 2>&1)
check "no home status" 1 $?
check "no home message" "cannot find your home folder (\$HOME is not set)" "$out"
exit $status
