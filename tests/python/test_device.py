"""Opening and closing, the errors and their codes, faults injected, the trace, the link's
messages in logging, each device open once and the GIL released during device calls."""
import errno
import logging
import os
import pickle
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


def test_the_same_device_twice_is_busy_until_closed():
    first = hidctl.open(sim=True)
    try:
        for kwargs in ({}, {"path": SIM_PATH}, {"serial": "SIM0001"}):
            with pytest.raises(hidctl.DeviceBusy) as e:
                hidctl.open(sim=True, **kwargs)
            assert e.value.errno == errno.EBUSY and isinstance(e.value, hidctl.DeviceError)
            assert (e.value.code, e.value.code_name) == (hidctl.HIDLINK_E_IN_USE, "HIDLINK_E_IN_USE")
            assert str(e.value) == (f"hidctl: cannot open {SIM_PATH}: ERROR::device {SIM_PATH} "
                                    f"is in use by process {os.getpid()}")
        assert first.get_status() == (1, 2, 3)
    finally:
        first.close()
    hidctl.open(sim=True).close()


def test_new_emulator_settings_wait_until_every_emulated_device_is_closed():
    with hidctl.open(sim=True) as dev:
        dev.set_1a11(1, 2, 3)
        for kwargs in ({"sim_config": ""}, {"sim_devices": 2}, {"sim_config": "", "sim_faults": "noack"}):
            with pytest.raises(hidctl.DeviceBusy, match="restart every emulated device") as e:
                hidctl.open(sim=True, **kwargs)
            assert e.value.code == hidctl.HIDLINK_E_IN_USE
        assert dev.get_1a11(1) == (2, 3)


def test_devices_lists_the_emulated_device():
    assert hidctl.devices(sim=True) == [hidctl.DeviceInfo(SIM_PATH, "SIM0001", 0, 0x0100)]


@pytest.mark.parametrize("kwargs, error, message, code", [
    ({"path": "nowhere"}, hidctl.NoDevice, "cannot open nowhere: ERROR::no 0451:6401 device at nowhere",
     hidctl.HIDLINK_E_NO_DEVICE),
    ({"serial": "XYZ"}, hidctl.NoDevice, "no 0451:6401 device \\(emulated\\) with serial 'XYZ' attached",
     hidctl.HIDLINK_E_NO_DEVICE),
    ({"sim_faults": "disconnect=1"}, None, None, hidctl.HIDLINK_E_WRITE),
    ({"sim_config": "nonsense=1"}, ValueError, "cannot use sim_config \"nonsense=1\"", None),
    ({"sim_faults": ["eror=1"]}, ValueError, "cannot use sim_faults \"eror=1\"", None),
    ({"sim_devices": 17}, ValueError, "sim_devices = 17 is outside 1 to 16", None),
    ({"sim_devices": 0}, ValueError, "sim_devices = 0 is outside 1 to 16", None),
    ({"sim_devices": "2"}, TypeError, "sim_devices must be an integer", None),
])
def test_open_errors(kwargs, error, message, code):
    if error is None:  # a device gone before the first report still opens; its calls fail
        with hidctl.open(sim=True, **kwargs) as dev:
            with pytest.raises(hidctl.DeviceError) as e:
                dev.get_status()
            assert e.value.code == code
        return
    with pytest.raises(error, match=message) as e:
        hidctl.open(sim=True, **kwargs)
    assert getattr(e.value, "code", None) == code
    assert native_sim.open_count() == 0


def test_argument_mistakes_of_open():
    for kwargs in ({"sim_config": "hw=1"}, {"sim_devices": 2}):
        with pytest.raises(ValueError, match="for the emulator"):
            hidctl.open(**kwargs)
    with pytest.raises(ValueError, match="path or serial, not both"):
        hidctl.open(path="a", serial="b", sim=True)


def test_several_devices_and_none_named_is_ambiguous(monkeypatch):
    listed = [(SIM_PATH, "SIM0001", 0, 0x0100), ("hidctl-sim:2", "SIM0002", 0, 0x0100)]
    monkeypatch.setattr(native_sim, "list_devices", lambda: listed)
    with pytest.raises(hidctl.AmbiguousDevice) as e:
        hidctl.open(sim=True)
    assert e.value.devices == [hidctl.DeviceInfo(*d) for d in listed]
    assert e.value.code == hidctl.HIDLINK_E_ARGUMENT
    assert "2 devices attached" in str(e.value) and "SIM0002" in str(e.value)
    # Named by serial, the one matching is opened.
    with hidctl.open(sim=True, serial="SIM0001") as dev:
        assert dev.path == SIM_PATH


def test_errors_pickle_with_their_attributes():
    error = hidctl.DeviceError("get_1a11", "hidctl: get_1a11 failed", -2, hidctl.HIDLINK_E_TIMEOUT)
    back = pickle.loads(pickle.dumps(error))
    assert (type(back), back.operation, back.result, str(back), back.code, back.code_name) == (
        hidctl.DeviceError, "get_1a11", -2, "hidctl: get_1a11 failed", hidctl.HIDLINK_E_TIMEOUT,
        "HIDLINK_E_TIMEOUT")
    busy = pickle.loads(pickle.dumps(hidctl.DeviceBusy("open", "held")))
    assert (type(busy), busy.code) == (hidctl.DeviceBusy, hidctl.HIDLINK_E_IN_USE)
    ambiguous = pickle.loads(pickle.dumps(hidctl.AmbiguousDevice("open", "two", ["x"])))
    assert ambiguous.devices == ["x"]


def test_error_codes_are_the_librarys():
    # Every code of the package has the library's name; the first number past them has none,
    # so a code the library gains and the package lacks shows here.
    for code in hidctl.ErrorCode:
        assert native_sim.error_name(code) == code.name
        assert getattr(hidctl, code.name) is code
    assert native_sim.error_name(len(hidctl.ErrorCode)) == "HIDLINK_E_UNKNOWN"
    assert hidctl.DeviceError("x", "y", -1, 99).code_name == "HIDLINK_E_UNKNOWN"


@pytest.mark.parametrize("faults, call, operation, function, code", [
    ("error=1", lambda d: d.get_1a11(3), "get_1a11", "Get1A11", "DEVICE_ERROR"),
    ("error=1", lambda d: d.set_1a11(3, 4, 5), "set_1a11", "Set1A11", "DEVICE_ERROR"),
    ("drop=1", lambda d: d.get_status(), "get_status", "GetStatus", "TIMEOUT"),
    ("error=2", lambda d: d.get_status(), "get_status", "GetStatus", "DEVICE_ERROR"),
    ("error=1", lambda d: d.get_1008(), "get_1008", "Get1008Checked", "DEVICE_ERROR"),
    ("error=1", lambda d: d.get_1009(), "get_1009", "Get1009Checked", "DEVICE_ERROR"),
    ("truncate=3:1", lambda d: d.read_table_a(128), "read_table_a", "ReadTableA", "TIMEOUT"),
    ("error=1", lambda d: d.upload_table_a([hidctl.TableAEntry()]), "upload_table_a", "UploadTableA", "DEVICE_ERROR"),
    ("truncate=1:2", lambda d: d.get_1a3b(0, 0, 0, 4000), "get_1a3b", "Get1A3B", "TIMEOUT"),
    ("disconnect=2", lambda d: d.download(bytes(600)), "download", "Send0025Block", "WRITE"),
    ("drop=1+", lambda d: d.wait_0015_bit3_clear(), "wait_0015_bit3_clear", "Wait0015Bit3Clear", "TIMEOUT"),
    ("disconnect=1", lambda d: d.set_1a11(3, 4, 5), "set_1a11", "Set1A11", "WRITE"),
])
def test_faults_raise_device_error_with_the_operation_and_code(hidctl_sim, faults, call, operation,
                                                               function, code):
    dev = hidctl_sim(faults=faults)
    with pytest.raises(hidctl.DeviceError) as e:
        call(dev)
    assert type(e.value) is hidctl.DeviceError and isinstance(e.value, OSError)
    assert e.value.operation == operation and e.value.result < 0
    assert str(e.value).startswith(f"hidctl: {operation} failed ({function} returned")
    assert e.value.code == getattr(hidctl, "HIDLINK_E_" + code)
    assert e.value.code_name == "HIDLINK_E_" + code == native_sim.error_name(e.value.code)
    assert dev.last_error == e.value.code


def test_a_missing_acknowledgement_raises_after_the_write_went_out(hidctl_sim):
    dev = hidctl_sim(faults=["noack"])
    with pytest.raises(hidctl.NoAcknowledgement) as e:
        dev.set_1a11(index=1, value=2, extra=3)
    assert e.value.errno == errno.ETIMEDOUT and e.value.result == 12
    assert str(e.value) == ("hidctl: set_1a11 was sent, and the device never acknowledged it "
                            "(Set1A11 returned 12): it may or may not have applied it")
    assert dev.last_error == hidctl.HIDLINK_E_NO_ACK
    assert dev.get_1a11(1) == (2, 3)  # reads are still answered: this device applied it
    assert dev.last_error == hidctl.HIDLINK_OK
    back = pickle.loads(pickle.dumps(e.value))
    assert (type(back), back.code, back.result) == (hidctl.NoAcknowledgement, hidctl.HIDLINK_E_NO_ACK, 12)


def test_a_lost_connection_fails_every_later_call(hidctl_sim):
    dev = hidctl_sim(faults={"disconnect": 2})
    dev.set_1a11(1, 2, 3)
    with pytest.raises(hidctl.DeviceError, match="get_1a11 failed"):
        dev.get_1a11(1)
    assert not dev.connected and not dev.closed
    with pytest.raises(hidctl.DeviceError, match="ERROR::DevicdeHandle == NULL") as e:
        dev.get_status()
    assert e.value.code == hidctl.HIDLINK_E_NOT_OPEN


def test_trace_sees_every_report_byte_for_byte(traced):
    dev, trace = traced
    dev.set_1a11(index=3, value=0x12345678, extra=9)
    dev.get_1a11(3)
    (set_report, get_request) = trace.out()
    # The first write of a Device's connection: its own sequence number starts at 0.
    assert set_report == bytes([0x00, 0x40, 0x00, 0x08, 0x00, 0x11, 0x1A, 0x03, 0x78, 0x56, 0x34,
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


def test_a_trace_must_be_callable(hidctl_device):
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
        with pytest.raises(hidctl.DeviceError):
            dev.get_1a11(1)
        with pytest.raises(hidctl.NoDevice):
            dev.close()
            hidctl.open(path="elsewhere", sim=True)
    assert [(r.name, r.levelno) for r in caplog.records] == [("hidctl", logging.ERROR)] * len(caplog.records)
    messages = [r.getMessage() for r in caplog.records]
    # Each line carries the path of the Device whose call printed it.
    assert [(r.device, m) for r, m in zip(caplog.records, messages)][-2:] == [
        (SIM_PATH, "ERROR::DevicdeHandle == NULL"), ("elsewhere", "ERROR::no 0451:6401 device at elsewhere")]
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
