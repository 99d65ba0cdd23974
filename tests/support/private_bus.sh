# Sourced by shell tests: a private D-Bus daemon listening in the test's own folder. It has no
# service files, so nothing on it starts by itself.
# start_private_bus DIR: sets bus_address and bus_pid; skips the test (77) when it cannot start.
start_private_bus() {
  cat >"$1/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$1</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
  local out
  out=$(dbus-daemon --config-file="$1/bus.conf" --fork --print-address=1 --print-pid=1 --nosyslog) ||
    { echo "dbus-daemon did not start"; exit 77; }
  bus_address=$(sed -n 1p <<<"$out")
  bus_pid=$(sed -n 2p <<<"$out")
}
