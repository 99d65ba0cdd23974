#!/usr/bin/env bash
# brennoak-probe bookmarks on real files in a throw-away home folder.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
home=$(mktemp -d)
trap 'chmod -R u+w "$home"; rm -rf "$home"' EXIT
export HOME="$home"
unset XDG_CONFIG_HOME
fail() { echo "FAIL: $*"; exit 1; }
gtk="$home/.config/gtk-3.0/bookmarks"
mkdir -p "$home/.local/share"
printf '<?xml version="1.0"?>\n<xbel>\n</xbel>\n' > "$home/.local/share/user-places.xbel"
folder="$home/Brennoak/Holiday 2024"
out=$("$probe" bookmarks add "$folder" 'A&B' 2>&1) || fail "add: $out"
[ -z "$out" ] || fail "add printed: $out"
[ "$("$probe" bookmarks has "$folder")" = mounted ] || fail "has after add"
grep -qx "file://${home// /%20}/Brennoak/Holiday%202024 A&B" "$gtk" || fail "gtk line: $(cat "$gtk")"
grep -q '<title>A&amp;B</title>' "$home/.local/share/user-places.xbel" || fail "xbel entry"
"$probe" bookmarks remove "$folder" || fail "remove"
[ "$("$probe" bookmarks has "$folder")" = ejected ] || fail "has after remove"
[ "$(cat "$home/.local/share/user-places.xbel")" = "$(printf '<?xml version="1.0"?>\n<xbel>\n</xbel>')" ] || fail "xbel after remove"
# A failure is its message on standard error, status 1.
printf '\xff' > "$gtk"
err=$("$probe" bookmarks add "$folder" N 2>&1 >/dev/null)
rc=$?
[ "$rc" = 1 ] || fail "status $rc for an unreadable file"
case "$err" in *"cannot read $gtk"*) ;; *) fail "message: $err" ;; esac
echo ok
