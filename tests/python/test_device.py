"""Opening and closing, the errors, faults injected, the trace, the link's messages in logging,
one device per process and the GIL released during device calls."""
import errno
import logging
import pickle
import sys
import threading

import pytest

import hidctl
import hidctl._native_sim as native_sim

SIM_PATH = "hidctl-sim:0451:6401"


def test_open_close_and_context_manager():
    with hidctl.open(sim=True) as dev:
        assert isinstance(dev, hidctl.Device)
        assert dev.path == SIM_PATH and not dev.closed and dev.connected
        assert dev.get_status() == (1, 2, 3)
    assert dev.closed and not dev.connected
    with pytest.raises(ValueError, match="the Device is closed"):
        dev.get_status()
    dev.close()  # closing again does nothing
    with hidctl.open(sim=True) as again:
        # A closed Device never reaches the one opened after it.
        with pytest.raises(ValueError, match="closed"):
            dev.get_1a11(1)
        assert again.get_1a11(1) == (0, 0)


def test_a_second_open_is_refused_until_the_first_is_closed():
    first = hidctl.open(sim=True)
    try:
        for kwargs in ({"sim": True}, {"sim": False}, {"path": "/dev/hidraw0"}):
            with pytest.raises(hidctl.DeviceBusy, match="already open in this process") as e:
                hidctl.open(**kwargs)
            assert e.value.errno == errno.EBUSY and isinstance(e.value, hidctl.DeviceError)
        assert first.get_status() == (1, 2, 3)
    finally:
        first.close()
    hidctl.open(sim=True).close()


def test_devices_lists_the_emulated_device():
    assert hidctl.devices(sim=True) == [hidctl.DeviceInfo(SIM_PATH, "SIM0001", 0, 0x0100)]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"path": "nowhere"}, hidctl.NoDevice, "cannot open nowhere: ERROR::no 0451:6401 device at nowhere"),
    ({"serial": "XYZ"}, hidctl.NoDevice, "no 0451:6401 device \\(emulated\\) with serial 'XYZ' attached"),
    ({"sim_faults": "disconnect=1"}, None, None),
    ({"sim_config": "nonsense=1"}, ValueError, "cannot use sim_config \"nonsense=1\""),
    ({"sim_faults": ["eror=1"]}, ValueError, "cannot use sim_faults \"eror=1\""),
])
def test_open_errors(kwargs, error, message):
    if error is None:  # a device gone before the first report still opens; its calls fail
        with hidctl.open(sim=True, **kwargs) as dev:
            with pytest.raises(hidctl.DeviceError):
                dev.get_status()
        return
    with pytest.raises(error, match=message):
        hidctl.open(sim=True, **kwargs)
    assert not native_sim.is_open()


def test_argument_mistakes_of_open():
    with pytest.raises(ValueError, match="for the emulator"):
        hidctl.open(sim_config="hw=1")
    with pytest.raises(ValueError, match="path or serial, not both"):
        hidctl.open(path="a", serial="b", sim=True)


def test_several_devices_and_none_named_is_ambiguous(monkeypatch):
    listed = [(SIM_PATH, "SIM0001", 0, 0x0100), ("hidctl-sim:2", "SIM0002", 0, 0x0100)]
    monkeypatch.setattr(native_sim, "list_devices", lambda: listed)
    with pytest.raises(hidctl.AmbiguousDevice) as e:
        hidctl.open(sim=True)
    assert e.value.devices == [hidctl.DeviceInfo(*d) for d in listed]
    assert "2 devices attached" in str(e.value) and "SIM0002" in str(e.value)
    # Named by serial, the one matching is opened.
    with hidctl.open(sim=True, serial="SIM0001") as dev:
        assert dev.path == SIM_PATH


def test_errors_pickle_with_their_attributes():
    error = hidctl.DeviceError("get_1a11", "hidctl: get_1a11 failed", -2)
    back = pickle.loads(pickle.dumps(error))
    assert (type(back), back.operation, back.result, str(back)) == (
        hidctl.DeviceError, "get_1a11", -2, "hidctl: get_1a11 failed")
    ambiguous = pickle.loads(pickle.dumps(hidctl.AmbiguousDevice("open", "two", ["x"])))
    assert ambiguous.devices == ["x"]


@pytest.mark.parametrize("faults, call, operation, function", [
    ("error=1", lambda d: d.get_1a11(3), "get_1a11", "Get1A11"),
    ("error=1", lambda d: d.set_1a11(3, 4, 5), "set_1a11", "Set1A11"),
    ("drop=1", lambda d: d.get_status(), "get_status", "GetStatus"),
    ("error=2", lambda d: d.get_status(), "get_status", "GetStatus"),
    ("error=1", lambda d: d.get_1008(), "get_1008", "Get1008Checked"),
    ("error=1", lambda d: d.get_1009(), "get_1009", "Get1009Checked"),
    ("truncate=3:1", lambda d: d.read_table_a(128), "read_table_a", "ReadTableA"),
    ("error=1", lambda d: d.upload_table_a([hidctl.TableAEntry()]), "upload_table_a", "UploadTableA"),
    ("truncate=1:2", lambda d: d.get_1a3b(0, 0, 0, 4000), "get_1a3b", "Get1A3B"),
    ("disconnect=2", lambda d: d.download(bytes(600)), "download", "Send0025Block"),
    ("drop=1+", lambda d: d.wait_0015_bit3_clear(), "wait_0015_bit3_clear", "Wait0015Bit3Clear"),
])
def test_faults_raise_device_error_naming_the_operation(hidctl_sim, faults, call, operation, function):
    dev = hidctl_sim(faults=faults)
    with pytest.raises(hidctl.DeviceError) as e:
        call(dev)
    assert type(e.value) is hidctl.DeviceError and isinstance(e.value, OSError)
    assert e.value.operation == operation and e.value.result < 0
    assert str(e.value).startswith(f"hidctl: {operation} failed ({function} returned")


def test_no_acknowledgement_is_not_a_failure(hidctl_sim):
    dev = hidctl_sim(faults=["noack"])
    dev.set_1a11(index=1, value=2, extra=3)
    assert dev.get_1a11(1) == (2, 3)


def test_a_lost_connection_fails_every_later_call(hidctl_sim):
    dev = hidctl_sim(faults={"disconnect": 2})
    dev.set_1a11(1, 2, 3)
    with pytest.raises(hidctl.DeviceError, match="get_1a11 failed"):
        dev.get_1a11(1)
    assert not dev.connected and not dev.closed
    with pytest.raises(hidctl.DeviceError):
        dev.get_status()


def test_trace_sees_every_report_byte_for_byte(traced):
    dev, trace = traced
    dev.set_1a11(index=3, value=0x12345678, extra=9)
    dev.get_1a11(3)
    (set_report, get_request) = trace.out()
    sequence = set_report[2]  # the library's, process-wide
    assert set_report == bytes([0x00, 0x40, sequence, 0x08, 0x00, 0x11, 0x1A, 0x03, 0x78, 0x56, 0x34,
                                0x12, 0x09]) + bytes(52)
    assert get_request == bytes([0x00, 0xC0, 0x00, 0x03, 0x00, 0x11, 0x1A, 0x03]) + bytes(57)
    directions = [d for d, _ in trace.reports]
    assert directions == ["out", "in", "out", "in"]
    ack, reply = trace.inputs()
    assert len(ack) == len(reply) == 64
    assert reply[4:10] == bytes([0x03, 0x78, 0x56, 0x34, 0x12, 0x09])


def test_trace_of_a_long_transfer_in_order(traced):
    dev, trace = traced
    dev.upload_table_a([hidctl.TableAEntry()] * 128)
    # Selector, index, a data packet of 386 bytes in 7 reports, closing; each acknowledged.
    assert [d for d, _ in trace.reports] == ["out", "in", "out", "in"] + ["out"] * 7 + ["in", "out", "in"]
    dev.trace = None
    trace.clear()
    dev.get_status()
    assert trace.reports == [] and dev.trace is None


def test_a_failing_trace_does_not_break_the_call(hidctl_device, monkeypatch):
    def trace(direction, report):
        raise RuntimeError("in the trace")

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    hidctl_device.trace = trace
    assert hidctl_device.get_status() == (1, 2, 3)
    assert len(unraisable) == 6 and str(unraisable[0].exc_value) == "in the trace"
    with pytest.raises(TypeError, match="callable"):
        hidctl_device.trace = 5


def test_device_calls_from_a_trace_are_refused(hidctl_device):
    seen = []

    def trace(direction, report):
        try:
            hidctl_device.get_status()
        except RuntimeError as e:
            seen.append(str(e))

    hidctl_device.trace = trace
    hidctl_device.get_1a11(0)
    assert seen and all("from inside a trace or logging callback" in s for s in seen)


def test_link_messages_go_to_logging_not_standard_output(hidctl_sim, caplog, capfd):
    dev = hidctl_sim(faults="disconnect=1")
    with caplog.at_level(logging.INFO, logger="hidctl"):
        with pytest.raises(hidctl.DeviceError):
            dev.get_1a11(1)
        with pytest.raises(hidctl.NoDevice):
            dev.close()
            hidctl.open(path="elsewhere", sim=True)
    assert [(r.name, r.levelno) for r in caplog.records] == [("hidctl", logging.ERROR)] * len(caplog.records)
    messages = [r.getMessage() for r in caplog.records]
    assert "ERROR::no 0451:6401 device at elsewhere" in messages
    assert all(m.startswith("ERROR::") and not m.endswith("\n") for m in messages)
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_the_gil_is_released_while_a_call_waits_for_the_library(hidctl_device):
    inside, go = threading.Event(), threading.Event()
    order = []

    def trace(direction, report):
        if direction == "out" and not inside.is_set():
            inside.set()
            order.append("first call waits" if go.wait(10) else "timed out")

    def first():
        hidctl_device.get_1a11(1)

    hidctl_device.trace = trace
    t = threading.Thread(target=first)
    t.start()
    assert inside.wait(10)

    def release():
        order.append("third thread ran")
        go.set()

    # The main thread's call waits for the first one, which waits for the third thread: that
    # one can run only when the waiting call has let go of the GIL.
    threading.Timer(0.05, release).start()
    hidctl_device.get_status()
    order.append("second call done")
    t.join(10)
    assert order == ["third thread ran", "first call waits", "second call done"]


def test_open_without_settings_keeps_the_emulated_state(hidctl_device):
    hidctl_device.set_1a11(7, 0xCAFE, 1)
    hidctl_device.close()
    with hidctl.open(sim=True) as dev:
        assert dev.get_1a11(7) == (0xCAFE, 1)
    with hidctl.open(sim=True, sim_config="") as dev:
        assert dev.get_1a11(7) == (0, 0)


# get_status reads three replies; the fourth is the first of the next call.
@pytest.mark.hidctl_sim(config={"hw": 0x81, "sys": 7}, faults=["error=4"])
def test_the_fixture_takes_settings_and_faults_from_the_marker(hidctl_device):
    assert hidctl_device.get_status() == (0x81, 7, 3)
    with pytest.raises(hidctl.DeviceError):
        hidctl_device.get_status()
