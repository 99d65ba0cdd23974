#!/bin/bash
# brennoak-probe's format commands, with the ticket's checks recomputed by b3sum and python3.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
command -v b3sum >/dev/null || { echo "b3sum is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; status=1; fi
}
refused() {  # name expected-message command...
  local name=$1 message=$2
  shift 2
  "$@" >"$dir/out" 2>"$dir/err"
  check "$name status" 1 $?
  check "$name output" "" "$(cat "$dir/out")"
  check "$name message" "$message" "$(cat "$dir/err")"
}

check "varint 0" 00 "$("$probe" varint 0)"
check "varint 300" ac02 "$("$probe" varint 300)"
check "varint max" ffffffffffffffffff01 "$("$probe" varint 18446744073709551615)"

id=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
hints='[{"ip":"192.168.1.5:4433"},{"relay":"https://relay.example/"},{"ip":"[2001:db8::7]:1"}]'
ticket=$("$probe" ticket encode "{\"vorle_id\":\"$id\",\"node_id\":\"$id\",\"seq\":9,\"manifest_hash\":\"$id\",\"vorle_key\":\"$key\",\"hints\":$hints}")
check "ticket encode status" 0 $?
parsed=$("$probe" ticket parse "<https://brennoak.app/s/#$ticket>.")
check "ticket parse" "{\"vorle_id\":\"$id\",\"node_id\":\"$id\",\"seq\":9,\"manifest_hash\":\"$id\",\"hints\":$hints}" "$parsed"
case "$parsed" in *"$key"*) echo "FAIL ticket parse shows the key"; status=1 ;; esac

# The public part ends with the first 4 bytes of its BLAKE3; the key part with those of the
# public bytes followed by the key.
python3 - "$ticket" "$dir" <<'PY'
import base64, sys
pub, keypart = sys.argv[1].split(".")
def b32(s):
    s = s.upper()
    return base64.b32decode(s + "=" * (-len(s) % 8))
p, k = b32(pub), b32(keypart)
open(sys.argv[2] + "/body", "wb").write(p[:-4])
open(sys.argv[2] + "/pub", "wb").write(p[-4:])
open(sys.argv[2] + "/keyed", "wb").write(p + k[:32])
open(sys.argv[2] + "/keycheck", "wb").write(k[32:])
PY
check "public check" "$(b3sum --no-names "$dir/body" | cut -c1-8)" "$(od -An -tx1 "$dir/pub" | tr -d ' \n')"
check "key check" "$(b3sum --no-names "$dir/keyed" | cut -c1-8)" "$(od -An -tx1 "$dir/keycheck" | tr -d ' \n')"

refused "not a ticket" "this is not a Brennoak ticket (expected https://brennoak.app/s/#…)" \
  "$probe" ticket parse "see https://example.org"
refused "missing secret" "the ticket has no key at its end; was the whole link copied?" \
  "$probe" ticket parse "https://brennoak.app/s/#${ticket%%.*}"
refused "bare missing secret" "the ticket has no key at its end; was the whole link copied?" \
  "$probe" ticket parse "${ticket%%.*}"
bad_id=ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff
refused "invalid vorle id" "the ticket contains an invalid vorle id" \
  "$probe" ticket encode "{\"vorle_id\":\"$bad_id\",\"node_id\":\"$id\",\"seq\":1,\"manifest_hash\":\"$id\",\"vorle_key\":\"$key\",\"hints\":[]}"
refused "nine hints" "the ticket has 9 address hints, at most 8 are allowed" \
  "$probe" ticket encode "{\"vorle_id\":\"$id\",\"node_id\":\"$id\",\"seq\":1,\"manifest_hash\":\"$id\",\"vorle_key\":\"$key\",\"hints\":[$(printf '{"ip":"1.2.3.4:5"},%.0s' 1 2 3 4 5 6 7 8){\"ip\":\"1.2.3.4:5\"}]}"

refused "record length" "manifest record has 2 bytes, expected 137" "$probe" record decode 0102
record="01${id}00000000000000ff${id}$(printf '00%.0s' $(seq 64))"
check "record decode" "{\"vorle_id\":\"$id\",\"seq\":255,\"manifest_hash\":\"$id\"}" "$("$probe" record decode "$record")"
refused "record version" "unsupported manifest record version 2" "$probe" record decode "02${record:2}"

m='{"name":"Photos","partial":true,"entries":[{"path":"a/b.txt","size":300,"mtime":1700000000,"hash":"'$id'"}]}'
hex=$("$probe" manifest encode "$m")
check "manifest round trip" "$m" "$("$probe" manifest decode "$hex")"
check "manifest format 1" '{"name":"","partial":false,"entries":[]}' "$("$probe" manifest decode 0100)"
refused "manifest empty" "manifest is empty input" "$probe" manifest decode ""
refused "manifest cut" "malformed manifest: Hit the end of buffer, expected more data" "$probe" manifest decode 02
refused "manifest bool" "malformed manifest: Found a bool that wasn't 0 or 1" "$probe" manifest decode 02020000
refused "manifest trailing" "manifest has 1 trailing bytes" "$probe" manifest decode 0200000000
refused "manifest path" "invalid path in manifest: a//b" "$probe" manifest encode \
  '{"entries":[{"path":"a//b","size":1,"mtime":1,"hash":"'$id'"}]}'

check "names clean" "Café" "$("$probe" names clean "  Cafe$(printf '\xcc\x81')  ")"
refused "names empty" "a vorle needs a name" "$probe" names clean "   "
check "names equal sigma" true "$("$probe" names equal "ΟΔΟΣ" "οδος")"
check "names equal other" false "$("$probe" names equal "Photos" "Photo")"
check "names reader" true "$("$probe" names reader "Ann")"
check "names reader blank" false "$("$probe" names reader "  ")"

check "point identity" valid "$("$probe" point 0100000000000000000000000000000000000000000000000000000000000000)"
check "point y=p" invalid "$("$probe" point edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f)"

check "localnet same /24" true "$("$probe" localnet 192.168.1.5 -- 192.168.1.9)"
check "localnet publics differ" false "$("$probe" localnet 192.168.1.5,203.0.113.7 -- 192.168.1.9,198.51.100.2)"
check "localnet empty" false "$("$probe" localnet 192.168.1.5 --)"
exit $status
