# Sourced by plans.sh: a unit on another host over USB/IP. e2e/run boots two guests on a
# private network of their own: usbip_server (guest A) serves the emulator as a gadget and
# exports it with usbipd and usbip bind; usbip (guest B) attaches it with usbip attach and
# drives it, and the host cuts the network between them when B asks for it.
SERVER_IP=192.168.76.1
CLIENT_IP=192.168.76.2
REMOTE_SERIAL=E2E0101 # B's own unit keeps E2E0001

# The NIC and USB/IP's modules, in dependency order, then the link up with ADDRESS.
remote_setup() { # ADDRESS
    PATH=$PATH:/usr/sbin
    mkdir -p /var/run # usbip attach records its imports there
    # A connection whose peer is gone fails within seconds instead of Linux's quarter of an
    # hour: with data unacknowledged after 5 retransmissions (about 13 s), and, idle, after 5 s
    # of silence and 5 unanswered probes a second apart.
    echo 5 > /proc/sys/net/ipv4/tcp_retries2
    echo 5 > /proc/sys/net/ipv4/tcp_keepalive_time
    echo 1 > /proc/sys/net/ipv4/tcp_keepalive_intvl
    echo 5 > /proc/sys/net/ipv4/tcp_keepalive_probes
    while read -r module; do
        insmod "/lib/modules/$module" || echo "e2e: insmod $module failed"
    done < /e2e/modules-remote.list
    ip link set lo up
    wait_for 250 test -e /sys/class/net/eth0 || return 1
    ip link set eth0 up && ip addr add "$1/24" dev eth0 && wait_for 500 carrier
}
carrier() { [ "$(cat /sys/class/net/eth0/carrier 2> /dev/null)" = 1 ]; }

# The bus ID of the emulated device on this host's own bus.
local_busid() {
    for dev in /sys/bus/usb/devices/*; do
        [ "$(cat "$dev/idVendor" 2> /dev/null)" = 0451 ] && basename "$dev" && return 0
    done
    return 1
}

# Guest A: serves the unit with the round trip's settings and exports it, until the host ends
# the guest (it never returns, so that it gives no verdict of its own). When its link comes
# back after a cut, it renews the export: its end of a connection that died during the cut
# would otherwise hold the unit as "used" until it next sent something, which an idle server
# never does (usbipd sets no keepalive on its side).
plan_usbip_server() {
    backend hidraw
    echo "$REMOTE_SERIAL" > "$G/strings/0x409/serialnumber"
    if remote_setup "$SERVER_IP" && gadget_plug && busid=$(local_busid); then
        # The host's next packet after a short read crosses the network and another guest's
        # processor: it gets the same longer gap as the four units' gadgets.
        hidctl-gadget --config "$(e2e-roundtrip --device-config)" --gap 250 > /tmp/device.log 2>&1 &
        usbip bind -b "$busid" && usbipd > /tmp/usbipd.log 2>&1 &
        echo "e2e-server: exporting $busid from $SERVER_IP"
    else
        echo "e2e-server: could not set up the unit and the network"
    fi
    link=1
    while :; do
        usleep 200000
        now=$(cat /sys/class/net/eth0/carrier 2> /dev/null)
        [ "$now" = "$link" ] && continue
        echo "e2e-server: link $now, export status $(cat "/sys/bus/usb/devices/$busid/usbip_status" 2> /dev/null)"
        if [ "$now" = 1 ]; then
            usbip unbind -b "$busid" && usbip bind -b "$busid" && echo "e2e-server: export renewed"
        fi
        link=$now
    done
}

# remote_scenario NAME LIMIT HOST...: as scenario, against the unit attached from A.
remote_scenario() {
    name="$BACKEND/$1"
    limit=$2
    shift 2
    echo "--- $name: $*"
    t0=$(uptime_s)
    timeout -s KILL "$limit" "$@" > /tmp/host.log 2>&1
    rc=$?
    t1=$(uptime_s)
    sed 's/^/  | /' /tmp/host.log
    scenario_result
}

# local_unit_scenario NAME LIMIT HOST...: as remote_scenario, with B's own unit plugged in and
# served beside the remote one.
local_unit_scenario() {
    echo "$UDC_NAME" > "$G/UDC"
    two_units() { [ -e /dev/hidg0 ] && [ "$(ls /dev/hidraw* 2> /dev/null | wc -l)" = 2 ]; }
    wait_for 500 two_units || echo "e2e: B's own unit did not appear"
    hidctl-gadget > /tmp/device.log 2>&1 &
    local_device=$!
    remote_scenario "$@"
    kill "$local_device"
    wait "$local_device"
    echo "" > "$G/UDC"
}

# Guest B: the remote unit: hidctl-test, the round trip, the exchange rates (beside those of a
# unit of B's own, in turns), the cut, and again after the network is back.
plan_usbip() {
    backend hidraw
    if ! remote_setup "$CLIENT_IP"; then
        result usbip/network FAIL "no network"
        return
    fi
    BACKEND=usbip
    remote_scenario attach 180 remote-attach "$SERVER_IP"
    remote_scenario hidctl-test 30 check-transcript /e2e/expected/hidctl-test-roundtrip.txt hidctl-test
    remote_scenario roundtrip 300 e2e-roundtrip
    remote_scenario exchange-loop 120 e2e-exchange-loop 1000 usbip
    local_unit_scenario rates 300 remote-rates E2E0001 "$REMOTE_SERIAL" 5 500
    remote_scenario cut 300 e2e-cut /dev/console
    BACKEND=usbip-again
    remote_scenario attach 180 remote-attach "$SERVER_IP"
    remote_scenario exchange-loop 120 e2e-exchange-loop 1000 usbip
    usbip detach -p 0 > /dev/null 2>&1
}
