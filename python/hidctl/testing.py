"""pytest fixtures for your own test suites: an emulated 0451:6401 device in the test's process,
no hardware needed. Load the plugin in your conftest.py:

    pytest_plugins = ["hidctl.testing"]

then ask for a device:

    def test_rig_reads_status(hidctl_device):
        assert hidctl_device.get_status() == (1, 2, 3)

    @pytest.mark.hidctl_sim(config={"hw": 0x81}, faults=["error=2"])
    def test_rig_reports_a_flagged_reply(hidctl_device):
        assert hidctl_device.get_status().hw_status == 0x81   # reply 1
        with pytest.raises(hidctl.DeviceError):
            hidctl_device.get_status()                       # reply 2 is flagged

    def test_two_setups(hidctl_sim):
        with hidctl_sim(config="ready_polls=0") as dev:
            ...

    def test_a_unit_beside_a_reference(hidctl_rack):
        unit, reference = hidctl_rack(2)
        ...

Every device starts from the emulator's power-on state with the settings given (in the
emulator's HIDCTL_SIM_CONFIG / HIDCTL_SIM_FAULTS form: a str, a mapping, or for faults a list
of items, the same for every device of a rack); the faults are those Devices' own and end with
them, and each is closed after the test.

The tests never touch the emulated device of the user (the one ``hidctl --sim`` and
``hidctl.open(sim=True)`` share, docs/emulator.md): with the plugin loaded, HIDCTL_SIM_STATE
names a file in a temporary folder of the session, removed at its end; the fixtures start each device afresh (the file emptied), so
their devices are in the power-on state also after a test that opened the emulator itself.
"""

import os
import shutil
import tempfile

import pytest

import hidctl

_state = {"folder": None, "before": None}


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "hidctl_sim(config=None, faults=None): settings and faults of the emulated "
        "device that the hidctl_device fixture gives")
    _state["before"] = os.environ.get("HIDCTL_SIM_STATE")
    # Before the emulator's first use, which takes the state file from the environment.
    _state["folder"] = tempfile.mkdtemp(prefix="hidctl-tests-")
    os.environ["HIDCTL_SIM_STATE"] = os.path.join(_state["folder"], "sim.state")


def _forget_state():
    # With no emulated Device open, the session's file is removed: the next open reads it
    # afresh and finds a fresh device, so the fixtures' devices start from power-on also after
    # a test that used the emulator itself.
    if _state["folder"] is not None:
        try:
            os.remove(os.path.join(_state["folder"], "sim.state"))
        except FileNotFoundError:
            pass


def pytest_unconfigure(config):
    folder = _state["folder"]
    if folder is None:
        return
    # Devices a test left open are closed (and saved) while their folder is still there.
    native = hidctl._loaded.get(True)
    if native is not None:
        try:
            native.close_all()
        except Exception:  # noqa: BLE001 (the tests are over: a failed save changes no result)
            pass
    before = _state["before"]
    if before is None:
        os.environ.pop("HIDCTL_SIM_STATE", None)
    else:
        os.environ["HIDCTL_SIM_STATE"] = before
    shutil.rmtree(folder, ignore_errors=True)
    _state["folder"] = None


@pytest.fixture
def hidctl_sim():
    """A function sim(config=None, faults=None) -> an open emulated Device in its power-on
    state with those settings; the device it gave last is closed when the next is asked for
    and after the test."""
    opened = []

    def sim(config=None, faults=None):
        while opened:
            opened.pop().close()
        _forget_state()
        device = hidctl.open(sim=True, sim_config=config or "", sim_faults=faults or "",
                             sim_devices=1)
        opened.append(device)
        return device

    yield sim
    while opened:
        opened.pop().close()


@pytest.fixture
def hidctl_rack():
    """A function rack(count, config=None, faults=None) -> a list of `count` (1 to 16) open
    emulated Devices, SIM0001 first, each in its power-on state with those settings and
    faults; the rack it gave last is closed when the next is asked for and after the test."""
    opened = []

    def rack(count, config=None, faults=None):
        while opened:
            opened.pop().close()
        _forget_state()
        first = hidctl.open(sim=True, serial="SIM0001", sim_config=config or "",
                            sim_faults=faults or "", sim_devices=count)
        opened.append(first)
        for info in hidctl.devices(sim=True):
            if info.path != first.path:
                opened.append(hidctl.open(sim=True, path=info.path, sim_faults=faults or ""))
        return list(opened)

    yield rack
    while opened:
        opened.pop().close()


@pytest.fixture
def hidctl_device(request, hidctl_sim):
    """An open emulated Device in its power-on state; settings and faults from the test's
    @pytest.mark.hidctl_sim(config=..., faults=...), if any."""
    marker = request.node.get_closest_marker("hidctl_sim")
    kwargs = dict(marker.kwargs) if marker else {}
    return hidctl_sim(kwargs.get("config"), kwargs.get("faults"))
