"""Callbacks (the trace, logging handlers and filters, download's progress): what they raise
reaches the caller of the call that ran them, after the packet in flight; a Device is never
closed from its own callback; Ctrl-C stops a download between two blocks, and the exception
says how far the call got."""
import fcntl
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import hidctl
from conftest import Trace

JOIN_SECONDS = 20
# A write of 0x1A33 with selector 0, the closing command: flags, length, code, selector.
CLOSING = bytes([0x40, 0x03, 0x00, 0x33, 0x1A, 0x00])


def entry_b(i):
    return hidctl.TableBEntry(bits2to7=i % 25, word1=i, word2=0xFFFFFFFF - i)


class Raiser:
    """A trace that records every report and raises `error` at the `at`-th report read."""

    def __init__(self, error, at):
        self.trace, self.error, self.at, self.raised_at = Trace(), error, at, None

    def __call__(self, direction, report):
        self.trace(direction, report)
        if direction == "in" and len(self.trace.inputs()) == self.at:
            self.raised_at = len(self.trace.reports)
            raise self.error("from the trace")


@pytest.fixture
def raising_logger():
    """Installs a logging handler or filter on the `hidctl` logger that raises the exception
    given: install(kind, error); removed after the test."""
    logger = logging.getLogger("hidctl")
    installed = []

    def install(kind, error):
        def fail(record):
            raise error(f"from the logging {kind}")

        if kind == "handler":
            handler = logging.Handler(logging.DEBUG)
            handler.emit = fail
            logger.addHandler(handler)
            installed.append(lambda: logger.removeHandler(handler))
        else:
            log_filter = logging.Filter()
            log_filter.filter = fail
            logger.addFilter(log_filter)
            installed.append(lambda: logger.removeFilter(log_filter))

    yield install
    for remove in installed:
        remove()


ERRORS = [RuntimeError, KeyboardInterrupt, SystemExit]


@pytest.mark.parametrize("error", ERRORS)
def test_what_a_trace_raises_stops_a_long_call_after_the_packet_in_flight(hidctl_device, error):
    raiser = Raiser(error, at=3)
    hidctl_device.trace = raiser
    with pytest.raises(error, match="from the trace") as e:
        hidctl_device.upload_table_b([entry_b(i) for i in range(100)])
    assert hidctl_device.last_error == hidctl.HIDLINK_E_CANCELLED
    assert "hidctl: upload_table_b stopped between two packets (HIDLINK_E_CANCELLED)" in e.value.__notes__
    # The packet whose acknowledgement was read, then the closing command only.
    after = [r for d, r in raiser.trace.reports[raiser.raised_at:] if d == "out"]
    assert [r[1:2] + r[3:8] for r in after] == [CLOSING]
    hidctl_device.trace = None
    assert not hidctl_device.closed and hidctl_device.get_status() == (1, 2, 3)


@pytest.mark.parametrize("error", ERRORS)
def test_what_a_trace_raises_in_a_call_that_then_finishes_is_raised_with_its_outcome(
        hidctl_device, error):
    hidctl_device.trace = Raiser(error, at=1)
    with pytest.raises(error) as e:
        hidctl_device.set_1a11(1, 2, 3)
    assert e.value.__notes__ == ["hidctl: set_1a11 had finished (HIDLINK_OK) when this was raised"]
    hidctl_device.trace = None
    assert hidctl_device.get_1a11(1) == (2, 3)


@pytest.mark.parametrize("kind", ["handler", "filter"])
@pytest.mark.parametrize("error", ERRORS)
def test_what_logging_raises_reaches_the_caller(hidctl_sim, raising_logger, kind, error):
    dev = hidctl_sim(faults="disconnect=1")
    with pytest.raises(hidctl.DeviceError):
        dev.get_1a11(1)  # the connection is gone: the next call prints its line
    raising_logger(kind, error)
    with pytest.raises(error, match=f"from the logging {kind}") as e:
        dev.get_1a11(1)
    assert e.value.__notes__ == ["hidctl: get_1a11 failed (HIDLINK_E_NOT_OPEN)"]
    with pytest.raises(error):  # the line of an open refused: "... is in use by process N"
        holder = hidctl.open(sim=True, path=dev.path)
        holder.close()


@pytest.mark.parametrize("where", ["trace", "progress"])
def test_a_device_is_not_closed_from_its_own_callback(hidctl_device, where):
    refused = []

    def close_it(*args):
        try:
            hidctl_device.close()
        except RuntimeError as e:
            refused.append(str(e))

    if where == "trace":
        hidctl_device.trace = close_it
    progress = close_it if where == "progress" else None
    hidctl_device.download(bytes(1100), progress=progress)
    assert refused and set(refused) == {
        "hidctl: a Device is not closed from inside a callback of its own call; close it once "
        "the call has returned"}
    assert not hidctl_device.closed and hidctl_device.connected
    hidctl_device.trace = None
    assert hidctl_device.get_status() == (1, 2, 3)


def test_the_state_is_saved_after_a_close_refused_in_a_callback(tmp_path):
    write = r"""
import hidctl
with hidctl.open(sim=True) as dev:
    def close_it(*args):
        try:
            dev.close()
        except RuntimeError:
            pass
    dev.trace = close_it
    dev.set_1a11(1, 0xBEEF, 7)
    dev.download(bytes(600), progress=close_it)
"""
    read = "import hidctl\nprint(tuple(hidctl.open(sim=True).get_1a11(1)))\n"
    env = {k: v for k, v in os.environ.items() if not k.startswith("HIDCTL_SIM_")}
    env["HIDCTL_SIM_STATE"] = str(tmp_path / "state.json")
    outputs = []
    for script in (write, read):
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                              text=True, timeout=JOIN_SECONDS)
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    assert outputs == ["", "(48879, 7)\n"]


# (report read at which the trace raises KeyboardInterrupt, the note, the code after it): a
# download of 1100 bytes is three blocks, each a packet of reports with nothing read, then
# the wait's polls (the emulator answers busy twice, then done: three replies).
DOWNLOAD_STOPS = [
    (1, "hidctl: download stopped in its wait, all 1100 bytes sent", hidctl.HIDLINK_E_CANCELLED),
    (3, "hidctl: download had finished (1100 bytes sent, the device done) when this was raised",
     hidctl.HIDLINK_OK),
]


@pytest.mark.parametrize("at, note, code", DOWNLOAD_STOPS)
def test_a_download_says_whether_it_had_finished(hidctl_device, at, note, code):
    hidctl_device.trace = Raiser(KeyboardInterrupt, at)
    with pytest.raises(KeyboardInterrupt) as e:
        hidctl_device.download(bytes(1100))
    assert e.value.__notes__ == [note]
    assert hidctl_device.last_error == code


@pytest.mark.parametrize("error", [KeyboardInterrupt, RuntimeError])
def test_a_download_stops_between_two_blocks_when_progress_raises(traced, error):
    dev, trace = traced

    def progress(done, total):
        if done == 504:
            raise error("from progress")

    with pytest.raises(error, match="from progress") as e:
        dev.download(bytes(1100), progress=progress)
    assert e.value.__notes__ == ["hidctl: download stopped after 504 of 1100 bytes"]
    assert dev.last_error == hidctl.HIDLINK_E_CANCELLED
    assert len([r for r in trace.out() if r[5:7] == b"\x25\x00"]) == 1


def test_ctrl_c_stops_a_download_without_callbacks():
    # Without a trace or progress: only the signal. It may land before the download has
    # begun; then the round is tried again.
    data = bytes(64 << 20)
    main = threading.main_thread().ident
    for _ in range(5):
        go = threading.Event()

        def interrupt():
            go.wait(JOIN_SECONDS)
            time.sleep(0.005)
            signal.pthread_kill(main, signal.SIGINT)

        sender = threading.Thread(target=interrupt)
        with hidctl.open(sim=True) as dev:
            sender.start()
            try:
                try:
                    go.set()
                    dev.download(data)
                finally:
                    sender.join(JOIN_SECONDS)
                    time.sleep(0.01)  # a signal after the return is raised here
            except KeyboardInterrupt as e:
                notes = getattr(e, "__notes__", [])
            else:
                notes = []
            if notes:
                break
    (note,) = notes
    done, total = note.removeprefix("hidctl: download stopped after ").split(" bytes")[0].split(" of ")
    assert int(total) == len(data) and 0 < int(done) < len(data) and int(done) % 504 == 0
    assert dev.last_error == hidctl.HIDLINK_E_CANCELLED


def test_ctrl_c_ends_an_open_that_waits_for_the_emulators_state_file(tmp_path):
    state = tmp_path / "state.json"
    script = r"""
import hidctl, json, sys
try:
    hidctl.open(sim=True)
    print(json.dumps("opened"), flush=True)
except BaseException as e:
    print(json.dumps([type(e).__name__, getattr(e, "__notes__", [])]), flush=True)
sys.stdin.readline()
with hidctl.open(sim=True) as dev:
    print(json.dumps(list(dev.get_status())), flush=True)
"""
    env = {k: v for k, v in os.environ.items() if not k.startswith("HIDCTL_SIM_")}
    env["HIDCTL_SIM_STATE"] = str(state)
    with open(f"{state}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another run is using the file
        child = subprocess.Popen([sys.executable, "-c", script], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # After a second of waiting the emulator says so: the open is in its wait.
            assert "waiting for the state file" in child.stderr.readline()
            child.send_signal(signal.SIGINT)
            stopped = json.loads(child.stdout.readline())
        except BaseException:
            child.kill()
            child.wait()
            raise
    try:
        child.stdin.write("\n")
        child.stdin.flush()
        opened = json.loads(child.stdout.readline())
        child.communicate(timeout=JOIN_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert stopped == ["KeyboardInterrupt",
                       ["hidctl: open stopped waiting, nothing opened (HIDLINK_E_CANCELLED)"]]
    assert (opened, child.returncode) == ([1, 2, 3], 0)
