# Sourced by plans.sh: several units in one guest, each a gadget of its own with a serial
# number of its own on a dummy controller of its own (init loads dummy_hcd with as many
# controllers as e2e.units=N asks), and the plans that drive them.
UNITS=${units:-1}

# Unit 0 is the gadget init made; unit K is $G.K on dummy_udc.K.
unit_dir() { if [ "$1" = 0 ]; then echo "$G"; else echo "$G.$1"; fi; }
unit_serial() { echo "E2E000$(($1 + 1))"; }

units_create() {
    k=1
    while [ "$k" -lt "$UNITS" ]; do
        first=$G
        G=$(unit_dir "$k")
        gadget_create
        made=$?
        G=$first
        [ "$made" = 0 ] || return 1
        unit_serial "$k" > "$(unit_dir "$k")/strings/0x409/serialnumber"
        k=$((k + 1))
    done
}

# The gadget node of unit K: f_hid names it after its minor number.
unit_node() {
    dev=$(cat "$(unit_dir "$1")/functions/hid.usb0/dev")
    echo "/dev/hidg${dev#*:}"
}

units_present() {
    n=0
    for node in /dev/hidraw*; do
        [ -e "$node" ] && n=$((n + 1))
    done
    [ "$n" = "$UNITS" ] || return 1
    k=0
    while [ "$k" -lt "$UNITS" ]; do
        [ -e "$(unit_node "$k")" ] || return 1
        k=$((k + 1))
    done
}

units_plug() {
    k=0
    while [ "$k" -lt "$UNITS" ]; do
        echo "dummy_udc.$k" > "$(unit_dir "$k")/UDC" || return 1
        k=$((k + 1))
    done
    wait_for 500 units_present
}

units_unplug() {
    k=0
    while [ "$k" -lt "$UNITS" ]; do
        udc=$(unit_dir "$k")/UDC
        [ -n "$(cat "$udc")" ] && echo "" > "$udc"
        k=$((k + 1))
    done
    wait_for 500 hidraw_absent
}

# units_scenario NAME LIMIT CONFIG HOST...
# As scenario, with every unit plugged in and served by a device program of its own. CONFIG
# is the device settings of every unit, or "own": unit K answers hw=0x1K and its own serial
# number as its 0x1AFF text.
units_scenario() {
    name="$BACKEND/$1"
    limit=$2
    config=$3
    shift 3
    echo "--- $name: $*"
    if ! units_plug; then
        result "$name" FAIL "the $UNITS units did not all appear"
        units_unplug
        return
    fi
    devices=
    k=0
    while [ "$k" -lt "$UNITS" ]; do
        settings=$config
        [ "$settings" = own ] && settings="hw=0x1$k,text=$(unit_serial "$k")"
        # Eight programs share the guest's CPUs: a host can take longer than the usual gap
        # between the reports of a reply to send its next packet.
        hidctl-gadget --node "$(unit_node "$k")" --config "$settings" --gap 250 > "/tmp/device$k.log" 2>&1 &
        devices="$devices $!"
        k=$((k + 1))
    done
    t0=$(uptime_s)
    timeout -s KILL "$limit" "$@" > /tmp/host.log 2>&1
    rc=$?
    t1=$(uptime_s)
    # shellcheck disable=SC2086
    kill $devices 2> /dev/null
    # shellcheck disable=SC2086
    wait $devices 2> /dev/null
    units_unplug || echo "e2e: hidraw nodes stayed after the unplug"
    sed 's/^/  | /' /tmp/host.log
    k=0
    while [ "$k" -lt "$UNITS" ]; do
        sed "s/^/  device $k: /" "/tmp/device$k.log"
        k=$((k + 1))
    done
    scenario_result
}

# The result of the scenario $name from the host program's exit status $rc, its times $t0 and
# $t1 and its limit $limit; a line "e2e-detail: TEXT" in /tmp/host.log adds TEXT.
scenario_result() {
    secs=$(awk "BEGIN { printf \"%.2f\", $t1 - $t0 }")
    detail=$(sed -n 's/^e2e-detail: //p' /tmp/host.log | tail -n 1)
    case $rc in
        0) result "$name" PASS "${secs}s${detail:+, $detail}" ;;
        137) result "$name" FAIL "killed after ${limit}s" ;;
        *) result "$name" FAIL "exit status $rc after ${secs}s${detail:+, $detail}" ;;
    esac
}

# Four units, one plan per backend (multi for hidraw, multi_libusb): each listed unit opened by
# its path answers its own settings; two processes loop on one unit (refusals are
# HIDLINK_E_IN_USE, and exit 4 from hidctl; no answer crosses over), through the library and
# through hidctl; a unit held by another process opens once that one closed it or was killed;
# the four units side by side, a process each and a thread each in one process; last, a
# profile saved from one unit and applied to the others leaves every unit with its settings.
units_plan() { # BACKEND
    if ! units_create; then
        result units-setup FAIL "could not create the $UNITS gadgets"
        return
    fi
    backend "$1"
    units_scenario list 60 own e2e-units list "$UNITS"
    units_scenario contend 300 own units-contend "$(unit_serial 1)" 200
    units_scenario cli-contend 300 own units-cli-contend "$(unit_serial 3)" 60
    units_scenario handover 60 own e2e-units handover "$(unit_serial 2)"
    units_scenario side-by-side 600 "$(e2e-roundtrip --device-config)" units-side-by-side "$UNITS" 2000
    units_scenario profile 300 own units-profile
}

plan_multi() { units_plan hidraw; }
plan_multi_libusb() { units_plan libusb; }
