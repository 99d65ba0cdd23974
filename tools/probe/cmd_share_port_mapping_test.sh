#!/bin/bash
# An owner at home behind a router, a receiver outside: three network namespaces (home, router,
# outside), nftables masquerading the home side and letting nothing in but what a real
# miniupnpd (started here with its own config, stopped by its pid) opens. Cases: without the
# router's mapping the link cannot be used from outside; NAT-PMP only and UPnP only each put the
# router's address first in the link and the receiver downloads the vorle exact; stopping
# sharing and quitting take the mapping off the router; a restart asks the same external port
# and the old link still works; a fake router answering rubbish leaves the owner serving with no
# bogus address. With the argument "lease": an endpoint asking 20 s leases, which the router
# expires unless renewed, is still reached from outside a minute later.
set -u
probe="$BRENNOAK_BIN_DIR/brennoak-probe"
case_set=${1:-main}
[ "$(id -u)" = 0 ] || { echo "needs root to make network namespaces"; exit 77; }
for p in ip nft miniupnpd stund python3 cmp gnome-keyring-daemon dbus-daemon dbus-send; do
  command -v "$p" >/dev/null || { echo "$p is not installed"; exit 77; }
done
tag="pm$$$(printf %s "$case_set" | head -c 1)"
H=${tag}h R=${tag}r O=${tag}o
dir=$(mktemp -d)
pids=()
bus_pid=
keyring_pid=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  wait 2>/dev/null
  ip netns del "$H" 2>/dev/null
  ip netns del "$R" 2>/dev/null
  ip netns del "$O" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
ip netns add "$H" 2>/dev/null || { echo "the machine refuses to make a network namespace"; exit 77; }
ip netns add "$R" && ip netns add "$O" &&
  ip link add "${tag}a" type veth peer name "${tag}b" &&
  ip link add "${tag}c" type veth peer name "${tag}d" &&
  ip link set "${tag}a" netns "$H" name h0 && ip link set "${tag}b" netns "$R" name r0 &&
  ip link set "${tag}c" netns "$R" name r1 && ip link set "${tag}d" netns "$O" name o0 &&
  ip -n "$H" addr add 192.168.77.2/24 dev h0 && ip -n "$R" addr add 192.168.77.1/24 dev r0 &&
  ip -n "$R" addr add 198.51.100.1/24 dev r1 && ip -n "$O" addr add 198.51.100.2/24 dev o0 &&
  ip -n "$O" addr add 198.51.100.3/24 dev o0 &&
  for n in "$H" "$R" "$O"; do ip -n "$n" link set lo up; done &&
  ip -n "$H" link set h0 up && ip -n "$R" link set r0 up && ip -n "$R" link set r1 up &&
  ip -n "$O" link set o0 up && ip -n "$H" route add default via 192.168.77.1 &&
  ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1 || { echo "the three namespaces could not be made"; exit 77; }
# The router forwards what the home side sends and, inbound, only what miniupnpd opens.
ip netns exec "$R" nft -f - <<'NFT' || { echo "nftables cannot be set up here"; exit 77; }
table inet filter {
  chain miniupnpd { }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "r0" accept
    jump miniupnpd
  }
}
table inet nat {
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "r1" masquerade
  }
}
NFT
# miniupnpd maps only once STUN on the outside shows it has no NAT before it.
ip netns exec "$O" stund -h 198.51.100.2 -a 198.51.100.3 >"$dir/stund.log" 2>&1 &
pids+=($!)

# Keys in a real keyring on a private bus, so a restarted owner is the same owner.
# shellcheck source=tests/support/private_bus.sh
source "$BRENNOAK_SOURCE_DIR/tests/support/private_bus.sh"
start_private_bus "$dir"
export DBUS_SESSION_BUS_ADDRESS=$bus_address
export HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
start_private_keyring

status=0
fail() { echo "FAIL $*"; status=1; }

owned="$dir/owned"
mkdir -p "$owned/sub"
head -c 3000000 /dev/urandom >"$owned/sub/big.bin"
printf 'hello' >"$owned/a.txt"

mu_pid=
router() {  # [OPTION=VALUE...]: starts miniupnpd with these settings on top of the common ones
  router_off
  {
    echo "ext_ifname=r1"
    echo "listening_ip=r0"
    echo "http_port=0"
    echo "enable_natpmp=yes"
    echo "enable_upnp=yes"
    echo "ext_perform_stun=yes"
    echo "ext_stun_host=198.51.100.2"
    echo "upnp_table_name=filter"
    echo "upnp_nat_table_name=nat"
    echo "upnp_forward_chain=miniupnpd"
    echo "upnp_nat_chain=prerouting_miniupnpd"
    echo "upnp_nat_postrouting_chain=postrouting_miniupnpd"
    echo "secure_mode=yes"
    printf '%s\n' "$@"
    echo "allow 1024-65535 192.168.77.0/24 1024-65535"
    echo "deny 0-65535 0.0.0.0/0 0-65535"
  } >"$dir/mu.conf"
  ip netns exec "$R" miniupnpd -f "$dir/mu.conf" -P "$dir/mu.pid" -d >"$dir/mu.log" 2>&1 &
  mu_pid=$!
  pids+=("$mu_pid")
  for _ in $(seq 100); do
    grep -q "Listening for NAT-PMP\|HTTP listening on port" "$dir/mu.log" && grep -qi "stun.*done\|public IP" "$dir/mu.log" && return 0
    kill -0 "$mu_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "miniupnpd did not start: $(tail -5 "$dir/mu.log")"
  exit 77
}
router_off() {
  [ -n "$mu_pid" ] || return 0
  kill "$mu_pid" 2>/dev/null
  wait "$mu_pid" 2>/dev/null
  mu_pid=
}
mapped() {  # port: whether the router forwards that UDP port now
  ip netns exec "$R" nft list chain inet nat prerouting_miniupnpd 2>/dev/null | grep -q "dport $1 "
}

share_pid=
share() {  # data folder: starts sharing in the home namespace, sets link
  mkfifo "$dir/in.$$" 2>/dev/null
  ip netns exec "$H" "$probe" share "$1" "$owned" <"$dir/in.$$" >"$dir/share_out" 2>"$dir/share_err" &
  share_pid=$!
  pids+=("$share_pid")
  exec 3>"$dir/in.$$"
  for _ in $(seq 300); do
    grep -q '^https://brennoak.app/s/#' "$dir/share_out" && break
    kill -0 "$share_pid" 2>/dev/null || break
    sleep 0.1
  done
  link=$(grep -m1 '^https://brennoak.app/s/#' "$dir/share_out")
  [ -n "$link" ] || { fail "no link: $(cat "$dir/share_err")"; return 1; }
}
quit() {
  exec 3>&-
  wait "$share_pid" 2>/dev/null
  share_pid=
}
first_hint() {  # link: its first address hint
  "$probe" ticket parse "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["hints"][0]["ip"])'
}
hints() {
  "$probe" ticket parse "$1" | python3 -c 'import json, sys; print(" ".join(h.get("ip", "") for h in json.load(sys.stdin)["hints"]))'
}
# The receiver stops when its standard input ends: it reads one that stays open.
mkfifo "$dir/hold"
exec 5<>"$dir/hold"
receive() {  # namespace link dest: downloads once; 0 when complete and exact
  rm -rf "$3" "$dir/rdata"
  timeout 60 ip netns exec "$1" "$probe" receive "$dir/rdata" "$2" "$3" --once --secrets memory <"$dir/hold" \
    >"$dir/r_out" 2>"$dir/r_err" || return 1
  grep -q '^version [0-9]* complete$' "$dir/r_out" || return 1
  cmp -s "$owned/a.txt" "$3/a.txt" && cmp -s "$owned/sub/big.bin" "$3/sub/big.bin"
}

if [ "$case_set" = lease ]; then
  # An accepting endpoint that asks for 20 s leases (the router expires what is not renewed):
  # three lapses later the mapping still holds and a peer outside is answered through it.
  router
  mkfifo "$dir/echo_in"
  ip netns exec "$H" "$probe" mapped-echo 20 <"$dir/echo_in" >"$dir/echo_out" 2>"$dir/echo_err" &
  echo_pid=$!
  pids+=("$echo_pid")
  exec 4>"$dir/echo_in"
  for _ in $(seq 50); do [ -s "$dir/echo_out" ] && break; sleep 0.1; done
  read -r node at <"$dir/echo_out"
  [ "${at%:*}" = 198.51.100.1 ] || fail "lease: the first address is ${at:-none}: $(cat "$dir/echo_err")"
  sleep 65
  mapped "${at##*:}" || fail "lease: the router dropped the mapping: $(tail -5 "$dir/mu.log")"
  answer=$(timeout 30 ip netns exec "$O" "$probe" peer-raw "$node" "$at" brennoak-probe/echo/1 68656c6c6f 2>&1)
  [ "$answer" = "answer 68656c6c6f" ] || fail "lease: no answer through the router after the leases ran out: $answer"
  grep -q "^first" "$dir/echo_out" && fail "lease: the first address changed: $(cat "$dir/echo_out")"
  exec 4>&-
  wait "$echo_pid"
  mapped "${at##*:}" && fail "lease: the mapping outlived the endpoint"
  [ "$status" = 0 ] && echo "port mapping (lease) passed"
  exit "$status"
fi

# 1. No mapping: the link holds only the home address and nobody outside gets in.
share "$dir/nat-data" || exit 1
[ "$(hints "$link")" = "$(hints "$link" | tr ' ' '\n' | grep -v '^198\.51\.100\.' | xargs)" ] ||
  fail "no router: an external address in the link: $(hints "$link")"
ip netns exec "$O" timeout 25 "$probe" receive "$dir/rdata0" "$link" "$dir/got0" --once --secrets memory \
  <"$dir/hold" >"$dir/r0_out" 2>"$dir/r0_err"
grep -q "complete" "$dir/r0_out" && fail "no router: the outside downloaded from the owner"
grep -q "could not reach the owner\|owner away" "$dir/r0_err" ||
  fail "no router: not told the owner is out of reach: $(cat "$dir/r0_out" "$dir/r0_err")"
quit

# 2. NAT-PMP only; stop and start again take the mapping off and put it back.
router enable_upnp=no
share "$dir/pmp-data" || exit 1
at=$(first_hint "$link")
[ "${at%:*}" = 198.51.100.1 ] || fail "NAT-PMP: the link's first address is $at: $(hints "$link")"
mapped "${at##*:}" || fail "NAT-PMP: the router holds no mapping for $at"
receive "$O" "$link" "$dir/got" || fail "NAT-PMP: no download from outside: $(cat "$dir/r_err")"
echo stop >&3
for _ in $(seq 50); do grep -q '^slot off' "$dir/share_out" && break; sleep 0.1; done
mapped "${at##*:}" && fail "NAT-PMP: the mapping outlived the stop of sharing"
echo start >&3
for _ in $(seq 50); do mapped "${at##*:}" && break; sleep 0.1; done
mapped "${at##*:}" || fail "NAT-PMP: no mapping once sharing started again"
quit
mapped "${at##*:}" && fail "NAT-PMP: the mapping outlived the quit"

# 3. UPnP only; a restart asks for the same external port and the old link still works.
router enable_natpmp=no
share "$dir/upnp-data" || exit 1
old_link=$link
at=$(first_hint "$link")
[ "${at%:*}" = 198.51.100.1 ] || fail "UPnP: the link's first address is $at: $(hints "$link")"
receive "$O" "$link" "$dir/got" || fail "UPnP: no download from outside: $(cat "$dir/r_err")"
quit
mapped "${at##*:}" && fail "UPnP: the mapping outlived the quit"
share "$dir/upnp-data" || exit 1
[ "$(first_hint "$link")" = "$at" ] || fail "UPnP: after a restart the link names $(first_hint "$link"), before $at"
receive "$O" "$old_link" "$dir/got" || fail "UPnP: the old link does not work after a restart: $(cat "$dir/r_err")"
quit
router_off

# 4. A router answering rubbish: the owner serves on, with no bogus address in its link.
ip netns exec "$R" python3 "$BRENNOAK_SOURCE_DIR/tools/probe/fake_gateway.py" 192.168.77.1 >"$dir/fake.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$dir/fake.log" && break; sleep 0.1; done
share "$dir/fake-data" || exit 1
case " $(hints "$link") " in
  *" 198.51.100."* | *" 10."*) fail "rubbish: a bogus address in the link: $(hints "$link")" ;;
esac
receive "$R" "$link" "$dir/got" || fail "rubbish: the owner does not serve: $(cat "$dir/r_err")"
quit

[ "$status" = 0 ] && echo "port mapping passed"
exit "$status"
