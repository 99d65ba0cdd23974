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

# start_private_keyring: an unlocked gnome-keyring (secrets only) on the private bus of
# start_private_bus; sets keyring_pid; skips the test (77) when it does not come up.
start_private_keyring() {
  printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null ||
    { echo "gnome-keyring-daemon did not start"; exit 77; }
  for _ in $(seq 100); do
    keyring_pid=$(dbus-send --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
      awk '/uint32/ {print $2}')
    [ -n "$keyring_pid" ] && return 0
    sleep 0.05
  done
  echo "the keyring did not appear on the bus"
  exit 77
}
