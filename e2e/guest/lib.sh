# Sourced by the guest's init: the HID gadget and the scenario runner.

G=/sys/kernel/config/usb_gadget/hidctl
UDC_NAME=dummy_udc.0
passed=0
failed=0

uptime_s() {
    read -r up rest < /proc/uptime
    echo "$up"
}

result() { # NAME PASS|FAIL DETAIL
    if [ "$2" = PASS ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    echo "E2E-RESULT $1 $2 $3"
}

wait_for() { # TRIES (20 ms each) COMMAND...
    tries=$1
    shift
    while [ "$tries" -gt 0 ]; do
        "$@" && return 0
        usleep 20000
        tries=$((tries - 1))
    done
    return 1
}

hidraw_present() {
    for node in /dev/hidraw*; do
        [ -e "$node" ] && return 0
    done
    return 1
}
hidraw_absent() { ! hidraw_present; }
hidg_present() { [ -e /dev/hidg0 ]; }

# The device: vendor 0451, product 6401, one interface with a vendor-page report descriptor of
# one 64-byte input and one 64-byte output report without report IDs. report_length is 128,
# not 64: with 64 this kernel's f_hid ends every 64-byte IN report with a zero-length packet,
# which hidapi's libusb backend hands out as an empty read, one report behind from then on.
# A 64-byte report in a 128-byte endpoint is a short packet and needs no such end marker.
gadget_create() {
    mkdir "$G" || return 1
    echo 0x0451 > "$G/idVendor"
    echo 0x6401 > "$G/idProduct"
    echo 0x0100 > "$G/bcdDevice"
    echo 0x0200 > "$G/bcdUSB"
    mkdir "$G/strings/0x409"
    echo "hidctl" > "$G/strings/0x409/manufacturer"
    echo "hidctl emulated device" > "$G/strings/0x409/product"
    echo "E2E0001" > "$G/strings/0x409/serialnumber"
    mkdir "$G/configs/c.1" "$G/configs/c.1/strings/0x409"
    echo "hid" > "$G/configs/c.1/strings/0x409/configuration"
    echo 100 > "$G/configs/c.1/MaxPower"
    mkdir "$G/functions/hid.usb0" || return 1
    echo 0 > "$G/functions/hid.usb0/protocol"
    echo 0 > "$G/functions/hid.usb0/subclass"
    echo 128 > "$G/functions/hid.usb0/report_length"
    cat /e2e/report_desc.bin > "$G/functions/hid.usb0/report_desc"
    ln -s "$G/functions/hid.usb0" "$G/configs/c.1/"
}

# Plugs the device in and waits until the gadget node and the host's hidraw node are there.
gadget_plug() {
    echo "$UDC_NAME" > "$G/UDC" || return 1
    wait_for 500 hidg_present && wait_for 500 hidraw_present
}

# Unplugs the device: whatever a hung device left queued in f_hid goes with it.
gadget_unplug() {
    [ -n "$(cat "$G/UDC")" ] && echo "" > "$G/UDC"
    wait_for 500 hidraw_absent
}

# Chooses the build whose programs and libhidctl the following scenarios run.
backend() {
    export PATH="/e2e/$1/bin:/e2e/bin:/bin"
    export LD_LIBRARY_PATH="/e2e/$1/lib:/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu"
    BACKEND=$1
}

# scenario NAME LIMIT DEVICE HOST...
# Plugs the device in, starts the device program DEVICE (a command line, split on blanks) in
# the background, runs the host program HOST with a limit of LIMIT seconds, then stops the
# device program and unplugs the device. The scenario passes when HOST exits 0.
scenario() {
    name="$BACKEND/$1"
    limit=$2
    device=$3
    shift 3
    echo "--- $name: $*"
    if ! gadget_plug; then
        result "$name" FAIL "the device did not appear"
        gadget_unplug
        return
    fi
    # shellcheck disable=SC2086
    $device > /tmp/device.log 2>&1 &
    device_pid=$!
    t0=$(uptime_s)
    timeout -s KILL "$limit" "$@" > /tmp/host.log 2>&1
    rc=$?
    t1=$(uptime_s)
    kill "$device_pid" 2> /dev/null
    wait "$device_pid" 2> /dev/null
    gadget_unplug || echo "e2e: the hidraw node stayed after the unplug"
    sed 's/^/  | /' /tmp/host.log
    [ -s /tmp/device.log ] && sed 's/^/  device: /' /tmp/device.log
    secs=$(awk "BEGIN { printf \"%.2f\", $t1 - $t0 }")
    case $rc in
        0) result "$name" PASS "${secs}s" ;;
        137) result "$name" FAIL "killed after ${limit}s" ;;
        *) result "$name" FAIL "exit status $rc after ${secs}s" ;;
    esac
}

# uhid_scenario NAME LIMIT DEVICE HOST...
# Starts the device program DEVICE (hidctl-sim-device and its options) in the background,
# waits for the hidraw node it prints, runs HOST with a limit of LIMIT seconds, then ends the
# device program with SIGTERM. Passes when HOST exits 0 and the node is gone afterwards.
uhid_scenario() {
    name="$BACKEND/$1"
    limit=$2
    device=$3
    shift 3
    echo "--- $name: $*"
    rm -f /tmp/uhid-node
    # shellcheck disable=SC2086
    $device > /tmp/uhid-node 2> /tmp/device.log &
    device_pid=$!
    wait_for 500 test -s /tmp/uhid-node
    node=$(head -n 1 /tmp/uhid-node)
    if [ -z "$node" ] || [ ! -e "$node" ]; then
        kill "$device_pid" 2> /dev/null
        wait "$device_pid" 2> /dev/null
        sed 's/^/  device: /' /tmp/device.log
        result "$name" FAIL "no hidraw node"
        return
    fi
    t0=$(uptime_s)
    UHID_NODE=$node timeout -s KILL "$limit" "$@" > /tmp/host.log 2>&1
    rc=$?
    t1=$(uptime_s)
    kill -TERM "$device_pid" 2> /dev/null
    wait "$device_pid" 2> /dev/null
    sed 's/^/  | /' /tmp/host.log
    [ -s /tmp/device.log ] && sed 's/^/  device: /' /tmp/device.log
    secs=$(awk "BEGIN { printf \"%.2f\", $t1 - $t0 }")
    if wait_for 100 test ! -e "$node"; then gone=1; else gone=0; fi
    case $rc in
        0) if [ $gone = 1 ]; then result "$name" PASS "${secs}s on $node"; else result "$name" FAIL "$node stayed"; fi ;;
        137) result "$name" FAIL "killed after ${limit}s" ;;
        *) result "$name" FAIL "exit status $rc after ${secs}s" ;;
    esac
}

# Two devices at once, with serials A and B; HOST runs while both serve.
uhid_pair() {
    name="$BACKEND/$1"
    shift
    echo "--- $name: $*"
    rm -f /tmp/uhid-a /tmp/uhid-b
    hidctl-sim-device --serial SIMA > /tmp/uhid-a 2> /tmp/device-a.log &
    a=$!
    hidctl-sim-device --serial SIMB > /tmp/uhid-b 2> /tmp/device-b.log &
    b=$!
    wait_for 500 test -s /tmp/uhid-a && wait_for 500 test -s /tmp/uhid-b
    timeout -s KILL 60 "$@" > /tmp/host.log 2>&1
    rc=$?
    kill -TERM "$a" "$b" 2> /dev/null
    wait "$a" "$b" 2> /dev/null
    sed 's/^/  | /' /tmp/host.log
    echo "  nodes: $(cat /tmp/uhid-a) $(cat /tmp/uhid-b)"
    if [ $rc = 0 ] && [ "$(cat /tmp/uhid-a)" != "$(cat /tmp/uhid-b)" ]; then
        result "$name" PASS "$(cat /tmp/uhid-a) and $(cat /tmp/uhid-b)"
    else
        cat /tmp/device-a.log /tmp/device-b.log | sed 's/^/  device: /'
        result "$name" FAIL "exit status $rc"
    fi
}
