"""The package's tests run against the in-process emulator, with the package imported from the
build tree (ctest sets PYTHONPATH) and the catalogue of commands from the source tree."""
import os
import sys
import threading

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "catalogue"))

pytest_plugins = ["hidctl.testing"]


class Trace:
    """Every report the device's link writes ('out', 65 bytes) and reads ('in')."""

    def __init__(self):
        self.reports = []

    def __call__(self, direction, report):
        self.reports.append((direction, bytes(report)))

    def out(self):
        return [r for d, r in self.reports if d == "out"]

    def inputs(self):
        return [r for d, r in self.reports if d == "in"]

    def clear(self):
        self.reports.clear()


# A test that hangs (a call that is never stopped, a thread that never ends) ends the run this
# many seconds in, after pytest has shown every thread's traceback (faulthandler_timeout in
# pytest.ini), instead of running on.
HANG_SECONDS = 30


@pytest.fixture(autouse=True)
def no_hang():
    timer = threading.Timer(HANG_SECONDS, os._exit, args=(3,))
    timer.daemon = True
    timer.start()
    yield
    timer.cancel()


@pytest.fixture(autouse=True)
def fresh_emulator():
    """Every test starts with one emulated device in its power-on state and none open (the
    state file, when one is used, is the session's own from hidctl.testing, never the user's)."""
    import hidctl._native_sim as native_sim
    native_sim.close_all()
    native_sim.sim_reset("", 1)
    yield
    native_sim.close_all()


@pytest.fixture
def traced(hidctl_device):
    """(device, trace): the emulated device with a trace recording every report."""
    trace = Trace()
    hidctl_device.trace = trace
    return hidctl_device, trace
