"""Several devices in one process: each Device on its own context (its values, tables, sequence
numbers and trace its own), calls on different Devices at once from different threads, and a
long call stopped by a signal between two packets."""
import os
import signal
import subprocess
import sys
import threading

import pytest

import hidctl
from conftest import Trace

SIM_PATH = "hidctl-sim:0451:6401"
JOIN_SECONDS = 20


def entry_b(i):
    return hidctl.TableBEntry(bits0to1=i % 4, bits2to7=i % 25, bits8to11=1 + i % 8,
                              bits12to14=i % 8, flag16=bool(i & 1), word1=(i * 0x01000193) & 0xFFFFFFFF,
                              word2=0xFFFFFFFF - i)


def writes_of(trace, code):
    """(sequence, parameter bytes) of each write packet of `code` in the trace."""
    low, group = code & 0xFF, code >> 8
    return [(r[2], r[7:]) for r in trace.out() if r[1] == 0x40 and r[5] == low and r[6] == group]


def run_threads(targets):
    """Runs each callable in a thread of its own, all at once; the exceptions they raised."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as e:  # noqa: B902 (handed to the test)
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_SECONDS)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    return errors


def test_two_devices_keep_values_tables_and_reports_apart(hidctl_rack):
    a, b = hidctl_rack(2)
    assert [(d.path, d.closed) for d in (a, b)] == [(SIM_PATH, False), (SIM_PATH + ":2", False)]
    traces = {a.path: Trace(), b.path: Trace()}
    a.trace, b.trace = traces[a.path], traces[b.path]
    for i in range(3):
        a.set_1a11(3, 0xA000 + i, 1)
        b.set_1a11(3, 0xB000 + i, 2)
    a.upload_table_b([entry_b(i) for i in range(5)])
    b.upload_table_b([entry_b(100 + i) for i in range(7)])
    a.set_1a11(9, 0xA009, 9)

    assert (a.get_1a11(3), b.get_1a11(3)) == ((0xA002, 1), (0xB002, 2))
    assert (a.get_1a11(9), b.get_1a11(9)) == ((0xA009, 9), (0, 0))
    assert a.read_table_b(5) == [entry_b(i) for i in range(5)]
    assert b.read_table_b(7) == [entry_b(100 + i) for i in range(7)]
    # Each connection numbers its own packets from 0, and each trace holds its own reports only.
    for dev, base, extra in ((a, 0xA000, 1), (b, 0xB000, 2)):
        sets = writes_of(traces[dev.path], 0x1A11)[:3]
        assert [(seq, params[:6]) for seq, params in sets] == [
            (i, bytes([3]) + (base + i).to_bytes(4, "little") + bytes([extra])) for i in range(3)]
    assert len(writes_of(traces[a.path], 0x1A3E)) == 5 and len(writes_of(traces[b.path], 0x1A3E)) == 7


def test_the_environment_sets_the_number_of_emulated_devices(tmp_path):
    script = (
        "import hidctl\n"
        "print([d.serial for d in hidctl.devices(sim=True)])\n"
        "a = hidctl.open(sim=True, serial='SIM0001')\n"
        "b = hidctl.open(sim=True, serial='SIM0002')\n"
        "a.set_1a11(1, 11, 1)\n"
        "print(a.get_1a11(1), b.get_1a11(1))\n")
    env = dict(os.environ, HIDCTL_SIM_DEVICES="2")
    env["HIDCTL_SIM_STATE"] = str(tmp_path / "fresh.state")  # a device of its own, from power-on
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=JOIN_SECONDS, check=True).stdout
    assert out == ("['SIM0001', 'SIM0002']\n"
                   "Reply1A11(value=11, extra=1) Reply1A11(value=0, extra=0)\n")


def test_a_call_on_one_device_does_not_wait_for_a_call_on_another(hidctl_rack):
    a, b = hidctl_rack(2)
    inside, release = threading.Event(), threading.Event()

    def hold_a(direction, report):
        if not inside.is_set():
            inside.set()
            release.wait(JOIN_SECONDS)

    a.trace = hold_a
    held = threading.Thread(target=a.get_1a11, args=(1,))
    held.start()
    try:
        assert inside.wait(JOIN_SECONDS)
        # a's call is in the middle of its exchange, holding a; b goes on meanwhile.
        done = threading.Event()
        other = threading.Thread(target=lambda: (b.set_1a11(1, 5, 6), done.set()))
        other.start()
        assert done.wait(JOIN_SECONDS / 2), "b's call waited for a's"
        other.join(JOIN_SECONDS)
    finally:
        release.set()
        held.join(JOIN_SECONDS)
    assert not held.is_alive()
    assert (a.get_1a11(1), b.get_1a11(1)) == ((0, 0), (5, 6))


def test_threads_on_their_own_devices_at_once(hidctl_rack):
    devices = hidctl_rack(4)
    traces = [Trace() for _ in devices]
    for dev, trace in zip(devices, traces):
        dev.trace = trace

    def drive(k, dev):
        def run():
            for i in range(300):
                value = (k << 24) | (i * 7919)
                dev.set_1a11(i % 256, value, k)
                assert dev.get_1a11(i % 256) == (value, k)
            entries = [entry_b(1000 * k + i) for i in range(40)]
            dev.upload_table_b(entries)
            assert dev.read_table_b(40) == entries
        return run

    assert run_threads([drive(k, dev) for k, dev in enumerate(devices, 1)]) == []
    for k, trace in enumerate(traces, 1):
        sets = writes_of(trace, 0x1A11)
        assert len(sets) == 300
        # Only this device's values, numbered by its own connection without a gap.
        assert {params[5] for _, params in sets} == {k}
        assert [seq for seq, _ in sets] == [i % 256 for i in range(300)]


# (call, settings, report read after which Ctrl-C lands, closing command expected): calls that
# move many packets; the report read ends a packet (its acknowledgement or reply).
LONG_CALLS = [
    (lambda d: d.upload_table_b([entry_b(i) for i in range(1824)]), "", 3, True),
    (lambda d: d.read_table_b(1824), "", 3, True),
    (lambda d: d.upload_bytes_b(bytes(256)), "", 1, True),
    (lambda d: d.set_1a1a_and_poll(), "ready_polls=0xFFFFFFFF", 3, False),
    (lambda d: (d.send_0025_block(bytes(8)), d.wait_0015_bit3_clear()), "busy_polls=0xFFFFFFFF", 3,
     False),
]
# A write of 0x1A33 with selector 0: flags, length 3, code, selector (the sequence byte apart).
CLOSING = bytes([0x40, 0x03, 0x00, 0x33, 0x1A, 0x00])


@pytest.mark.parametrize("call, config, at, closing", LONG_CALLS)
def test_ctrl_c_during_a_trace_stops_the_call_between_two_packets(hidctl_sim, call, config, at,
                                                                  closing):
    dev = hidctl_sim(config=config)
    trace = Trace()
    seen = []

    def interrupt(direction, report):
        trace(direction, report)
        if direction == "in" and len(trace.inputs()) == at:
            seen.append(len(trace.reports))
            signal.raise_signal(signal.SIGINT)

    dev.trace = interrupt
    with pytest.raises(KeyboardInterrupt):
        call(dev)
    assert dev.last_error == hidctl.HIDLINK_E_CANCELLED
    # Nothing more of the transfer after the packet that was complete, but its closing command.
    after = trace.reports[seen[0]:]
    closings = [(d, r[1:2] + r[3:8]) for d, r in after if d == "out"]
    assert closings == ([("out", CLOSING)] if closing else [])
    dev.trace = None
    assert dev.get_status() == (1, 2, 3)


def test_ctrl_c_from_another_thread_stops_an_endless_poll(hidctl_sim):
    dev = hidctl_sim(config="ready_polls=0xFFFFFFFF")
    main = threading.main_thread().ident
    stop = threading.Event()

    def interrupt():
        # Once the poll runs, and again until it stops (a signal is one flag: two that land
        # before it is seen are one).
        stop.wait(0.2)
        while not stop.is_set():
            signal.pthread_kill(main, signal.SIGINT)
            stop.wait(0.05)

    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            dev.set_1a1a_and_poll()  # never answered ready: ends only when stopped
    finally:
        stop.set()
        sender.join(JOIN_SECONDS)
    assert dev.last_error == hidctl.HIDLINK_E_CANCELLED
    assert dev.get_status() == (1, 2, 3)
