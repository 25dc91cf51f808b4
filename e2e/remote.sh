# Sourced by e2e/run: the usbip plan, a unit on another host over USB/IP. Two guests on a
# private network of their own (two QEMU NICs joined by datagram sockets in a scratch
# directory: no host network, nothing else on the wire): guest A (plan usbip_server) serves
# the emulator as a gadget and exports it with Debian's usbipd and usbip bind; guest B (plan
# usbip, whose log is the plan's) attaches it with usbip attach and runs the scenarios.
# The network is cut from here, through A's QEMU monitor: when B prints E2E-CUT, A's link
# goes down; when B prints E2E-RECONNECT, it comes back.

# The modules of the remote guests, loaded by the plans themselves: the NIC, USB/IP's host
# side (A) and its virtual host controller (B).
remote_modules=(e1000 usbip_host vhci_hcd)

# Lists the remote modules, in load order, from the unpacked kernel package ROOT.
remote_module_order() { # ROOT KVER
    local m
    for m in "${remote_modules[@]}"; do
        modprobe -d "$1" -S "$2" --show-depends "$m"
    done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }'
}

# Debian's USB/IP tools and what they need, into the initramfs ROOT.
pack_usbip() { # ROOT
    local tool
    mkdir -p "$1/usr/sbin"
    for tool in usbip usbipd; do
        [[ -x /usr/sbin/$tool ]] || die "/usr/sbin/$tool is missing (tools/ci.d/50-e2e.sh installs usbip)"
        cp /usr/sbin/$tool "$1/usr/sbin/"
    done
    copy_libraries "$1" /usr/sbin/usbip
    copy_libraries "$1" /usr/sbin/usbipd
}

monitor() { # DIR GUEST COMMAND: one command to the guest's QEMU monitor (given up after 5 s
    # when that QEMU is gone and nothing reads its pipe)
    timeout 5 bash -c 'echo "$1" > "$2"' monitor "$3" "$1/$2.mon.in" || true
}

boot_pair() { # PLAN
    local plan=$1 log=$cache/logs/$1.log server=$cache/logs/$1-server.log
    local kernel initrd=$cache/initramfs.cpio dir started rc=0 pid_a pid_b
    kernel=$cache/kernel/$(cat "$cache/kernel/boot")
    dir=$(mktemp -d /tmp/hidctl-e2e-usbip.XXXXXX)
    mkfifo "$dir"/{a,b}.mon.{in,out}
    rm -f "$server"
    guest() { # NAME PEER PLAN MAC LOG
        timeout -k 5 "$watchdog" qemu-system-x86_64 -accel tcg -nodefaults -display none \
            -no-reboot ${E2E_CPUS:+-smp "$E2E_CPUS"} -m 384 -serial stdio -kernel "$kernel" \
            -initrd "$initrd" -monitor "pipe:$dir/$1.mon" \
            -netdev "dgram,id=n0,local.type=unix,local.path=$dir/$1.net,remote.type=unix,remote.path=$dir/$2.net" \
            -device "e1000,netdev=n0,mac=$4" \
            -append "console=ttyS0 quiet panic=-1 e2e.plan=$3" < /dev/null > "$5" 2>&1
    }
    # The monitors' answers are read and dropped, so that QEMU never waits on a full pipe.
    cat "$dir/a.mon.out" > /dev/null &
    cat "$dir/b.mon.out" > /dev/null &
    started=$(now)
    guest a b usbip_server 52:54:00:76:00:01 "$server" &
    pid_a=$!
    guest b a "$plan" 52:54:00:76:00:02 "$log" &
    pid_b=$!
    local state=up
    while kill -0 "$pid_b" 2> /dev/null; do
        case $state in
            up) if grep -q '^E2E-CUT' "$log" 2> /dev/null; then
                    monitor "$dir" a "set_link n0 off"
                    state=cut
                fi ;;
            cut) if grep -q '^E2E-RECONNECT' "$log" 2> /dev/null; then
                    monitor "$dir" a "set_link n0 on"
                    state=back
                fi ;;
        esac
        sleep 0.1
    done
    wait "$pid_b" || rc=$?
    monitor "$dir" a quit
    wait "$pid_a" || true
    kill $(jobs -p) 2> /dev/null || true
    rm -rf "$dir"
    echo "$rc $(since "$started")" > "$log.status"
    # A's side of the story, behind B's verdict.
    { echo "=== guest A (usbip_server)"; tr -d '\r' < "$server"; } >> "$log"
}
