"""The package's tests run against the in-process emulator, with the package imported from the
build tree (ctest sets PYTHONPATH) and the catalogue of commands from the source tree."""
import os
import sys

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


@pytest.fixture(autouse=True)
def fresh_emulator():
    """Every test starts with the emulated device in its power-on state and none open."""
    import hidctl._native_sim as native_sim
    native_sim.close_open()
    native_sim.sim_reset("", "")
    yield
    native_sim.close_open()


@pytest.fixture
def traced(hidctl_device):
    """(device, trace): the emulated device with a trace recording every report."""
    trace = Trace()
    hidctl_device.trace = trace
    return hidctl_device, trace
