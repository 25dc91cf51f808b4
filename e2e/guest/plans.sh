# Sourced by the guest's init: what each guest runs. One guest per plan; e2e/run boots them in
# parallel.
UDC_FILE=$G/UDC

# The stack on its own: a device that echoes every report, and hidctl-test on top.
smoke() {
    scenario echo 30 e2e-echo check-transcript /e2e/expected/echo.txt hidctl-test
}

# Every command pair, the full tables, blocks and the download, against a device whose
# read-only answers are set to values of the round trip's choosing.
roundtrip() {
    scenario roundtrip 120 "hidctl-gadget --config $(e2e-roundtrip --device-config)" e2e-roundtrip
}

# hidctl-test against the emulator prints what it prints against the in-process emulator.
transcript() {
    scenario hidctl-test 30 hidctl-gadget check-transcript /e2e/expected/hidctl-test.txt hidctl-test
}

# hidctl itself: a download interrupted at several moments leaves the device answering truly,
# a device held by one hidctl is "in use" (exit 4) for a second one until it is free, and a
# user who can only read the device node cannot hold it.
cli() {
    scenario cli-interrupt 240 hidctl-gadget cli-checks interrupt
    scenario cli-in-use 120 hidctl-gadget cli-checks in-use
    scenario cli-reader 60 hidctl-gadget cli-checks reader
}

plan_hidraw() {
    backend hidraw
    smoke
    transcript
    captured roundtrip roundtrip
    scenario exchange-loop 120 hidctl-gadget e2e-exchange-loop 1000 "$BACKEND"
    cli
}

plan_libusb() {
    backend libusb
    smoke
    transcript
    roundtrip
    scenario exchange-loop 120 hidctl-gadget e2e-exchange-loop 1000 "$BACKEND"
    cli
}

# The Python package over hidapi-hidraw: every command pair, tables, blocks, the download and
# its errors, then an exchange loop of dev.get_1a11.
plan_python() {
    backend hidraw
    export PYTHONPATH=/e2e/hidraw/python PYTHONDONTWRITEBYTECODE=1
    scenario python-roundtrip 300 hidctl-gadget /usr/bin/python3 /e2e/bin/python_check.py roundtrip
    scenario python-exchange-loop 120 hidctl-gadget /usr/bin/python3 /e2e/bin/python_check.py loop 1000 "$BACKEND"
}

# A device that fails: flagged answers, a device that unplugs itself mid-transfer or before a
# reply, and one that hangs (the slow one: read timeouts, then the kernel's write timeout).
faults() {
    scenario error-ack 30 "hidctl-gadget --faults error=3" e2e-faults error-ack
    scenario error-read 30 "hidctl-gadget --faults error=2+" e2e-faults error-read
    scenario unplug-write 30 "hidctl-gadget --faults disconnect=5 --udc $UDC_FILE" e2e-faults unplug-write
    scenario unplug-read 30 "hidctl-gadget --faults disconnect=2 --udc $UDC_FILE" e2e-faults unplug-read
    scenario hung 150 "hidctl-gadget --hang-after 2" e2e-faults hung
}

plan_faults_hidraw() {
    backend hidraw
    faults
}

plan_faults_libusb() {
    backend libusb
    faults
}

# The script /tmp/uhid-downloads SERIAL BYTES TIMES: hidctl downloads BYTES random bytes TIMES
# times to the device with that serial; passes when every download ends with its status read
# and the kernel never found its queue of output reports for the device program full (each
# such report would be lost).
uhid_downloads='
    dd if=/dev/urandom of=/tmp/download.bin bs=1000 count=$(($2 / 1000)) 2> /dev/null
    dmesg -c > /dev/null
    failed=0
    i=0
    while [ $i -lt "$3" ]; do
        i=$((i + 1))
        hidctl -d "$1" download /tmp/download.bin > /tmp/download.log 2>&1 ||
            { failed=$((failed + 1)); echo "download $i: $(cat /tmp/download.log)"; }
    done
    full=$(dmesg | grep -c "Output queue is full")
    echo "downloads of $2 bytes: $failed of $3 failed; the kernel logged \"Output queue is full\" $full times"
    [ $failed = 0 ] && [ "$full" = 0 ]'

# The emulator as a kernel device of the guest itself (/dev/uhid, no USB): the node comes and
# goes with the program, every command pair passes through it (the device chosen by its serial),
# hidctl and python3-hid read the status through it, hidctl downloads 200,000 bytes through it
# twenty times with no report lost, and two devices with their own serials serve at once. hidapi lists a device with no USB interface with interface number -1, and
# HidLinkOpen opens a lone device only when its interface number is 0, but the second of
# several matches whatever theirs: hidctl-test gives its transcript through the second of two
# (the in-process emulator's, with two interface number lines).
plan_uhid() {
    backend hidraw
    uhid_scenario uhid-roundtrip 120 "hidctl-sim-device --config $(e2e-roundtrip --device-config)" \
        e2e-roundtrip --device SIM0001
    uhid_scenario uhid-python 30 "hidctl-sim-device --config hw=0x5A" uhid-check status 0x5A
    uhid_scenario uhid-cli 30 "hidctl-sim-device --serial UNIT7 --config hw=0x5A" sh -c \
        'hidctl -d UNIT7 status | tee /tmp/cli.txt && grep -qx HWStatus=90 /tmp/cli.txt &&
         hidctl -d "$UHID_NODE" --json status | tee /tmp/cli.txt && grep -q "\"HWStatus\":90" /tmp/cli.txt'
    printf '%s\n' "$uhid_downloads" > /tmp/uhid-downloads
    uhid_scenario uhid-download 250 "hidctl-sim-device --serial UNIT7" sh /tmp/uhid-downloads UNIT7 200000 20
    uhid_pair uhid-two uhid-check two SIMA SIMB
    uhid_pair uhid-transcript check-transcript /e2e/expected/hidctl-test-uhid.txt hidctl-test
}

# Performance, run only when named (bench/run runs them): exchange rates of hidapi alone, the
# library and python3-hid, interleaved on the same device, and on the hidraw node the system
# calls per report; and hidctl-bench in the guest, for what the library's own code costs at the
# guest's emulated speed. e2e.perf=ROUNDSxCOUNT on the kernel command line sets the rounds.
perf_setting() {
    rounds=9
    count=2000
    for word in $(cat /proc/cmdline); do
        case $word in
            e2e.perf=*x*)
                rounds=${word#e2e.perf=}
                count=${rounds#*x}
                rounds=${rounds%x*}
                ;;
        esac
    done
}

plan_perf() {
    backend hidraw
    perf_setting
    scenario perf-rates 1200 hidctl-gadget perf-rates "$BACKEND" "$rounds" "$count"
    scenario perf-syscalls 600 hidctl-gadget perf-syscalls "$BACKEND" "$count"
    scenario perf-host-cost 300 true perf-host-cost
}

plan_perf_libusb() {
    backend libusb
    perf_setting
    scenario perf-rates 1200 hidctl-gadget perf-rates "$BACKEND" "$rounds" "$count"
}

. /e2e/units.sh
. /e2e/remote.sh
