#!/bin/sh
# A private Avahi daemon for the tests, never on the machine's own network:
#   unshare --net --mount --pid --fork --kill-child --mount-proc sh avahi-netns.sh DIR
# In the new namespaces: loopback and a veth pair of its own, a D-Bus system
# bus listening at DIR/bus, and avahi-daemon on it. DIR/ready appears once
# the daemon answers on the bus. Ending the unshare process ends them all.
set -eu
dir=$1
ip link set lo up
ip link add qm0 type veth peer name qm1
ip addr add 10.77.0.1/24 dev qm0
ip addr add 10.77.0.2/24 dev qm1
ip link set qm0 multicast on up
ip link set qm1 multicast on up
# avahi-daemon keeps its pid file and socket under /run: a tmpfs of this mount namespace.
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon /run/dbus

cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat > "$dir/avahi.conf" <<CONF
[server]
host-name=qm-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=qm0,qm1
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
CONF

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
i=0
while [ ! -S "$dir/bus" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
avahi-daemon -f "$dir/avahi.conf" --no-drop-root --no-chroot --no-rlimits >"$dir/avahi.log" 2>&1 &
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetVersionString \
    >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 200 ] || { echo "avahi-daemon did not come up" >&2; exit 1; }
  sleep 0.05
done
touch "$dir/ready"
wait
