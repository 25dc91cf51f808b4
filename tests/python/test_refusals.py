"""What the package refuses, and that a refusal is an exception: the emulator's settings from
the environment and the arguments, state files, Devices not made by open(), byte strings read
past their end, an empty table upload, a Device used by a forked child; faults that last for
the open that asked for them."""
import copy
import json
import os
import pickle
import subprocess
import sys

import pytest

import hidctl
import hidctl._native_sim as native_sim

CHILD_SECONDS = 20

# Every entry point that sets the emulator up at its first use, then the same after the
# environment was mended in the process.
SET_UP_CHILD = r"""
import json, os, sys
import hidctl
out = []
for call in (lambda: hidctl.devices(sim=True), lambda: hidctl.open(sim=True),
             lambda: hidctl.open(sim=True, sim_config="hw=5")):
    try:
        call()
        out.append(None)
    except BaseException as e:
        out.append([type(e).__name__, str(e), getattr(e, "code_name", None)])
for key in sys.argv[1:]:
    del os.environ[key]
out.append([d.serial for d in hidctl.devices(sim=True)])
print(json.dumps(out))
"""


def run_child(script, env, *args):
    """(exit status, standard output, standard error) of a Python child with the package."""
    full = {k: v for k, v in os.environ.items() if not k.startswith("HIDCTL_SIM_")}
    full.update(env)
    done = subprocess.run([sys.executable, "-c", script, *args], env=full, capture_output=True,
                          text=True, timeout=CHILD_SECONDS)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def not_a_state_file(tmp_path):
    path = tmp_path / "state.json"
    path.write_text("these are my notes\n")
    return str(path)


# (environment, exception, message: exact or, ending in "...", its beginning, code name)
ENVIRONMENT_REFUSALS = [
    ({"HIDCTL_SIM_DEVICES": "17"}, "ValueError",
     'hidctl-sim: HIDCTL_SIM_DEVICES="17" is refused: the value must be a number from 1 to 16', None),
    ({"HIDCTL_SIM_DEVICES": "2x"}, "ValueError",
     'hidctl-sim: HIDCTL_SIM_DEVICES="2x" is refused: the value must be a number from 1 to 16', None),
    ({"HIDCTL_SIM_CONFIG": "bogus=1"}, "ValueError",
     'hidctl-sim: HIDCTL_SIM_CONFIG="bogus=1" is refused: unknown key "bogus"...', None),
    ({"HIDCTL_SIM_FAULTS": "error=3x"}, "ValueError",
     'hidctl-sim: HIDCTL_SIM_FAULTS="error=3x" is refused: ...', None),
    ({"HIDCTL_SIM_FAULTS": "noack,noack"}, "ValueError",
     'hidctl-sim: HIDCTL_SIM_FAULTS="noack,noack" is refused: ...', None),
    ({"HIDCTL_SIM_STATE": "{not_a_state_file}"}, "DeviceError",
     "hidctl-sim: the state file {not_a_state_file} is refused: not an emulator state file",
     "HIDLINK_E_INIT"),
    ({"HIDCTL_SIM_STATE": "{tmp_path}/no-such-folder/state.json"}, "DeviceError",
     "hidctl-sim: the state file {tmp_path}/no-such-folder/state.json is refused: ...",
     "HIDLINK_E_INIT"),
]


@pytest.mark.parametrize("env, error, message, code", ENVIRONMENT_REFUSALS,
                         ids=[next(iter(e.items()))[0] + "=" + next(iter(e.values()))
                              for e, *_ in ENVIRONMENT_REFUSALS])
def test_a_refused_environment_raises_at_every_first_use(env, error, message, code, tmp_path,
                                                         not_a_state_file):
    names = {"tmp_path": tmp_path, "not_a_state_file": not_a_state_file}
    env = {k: v.format(**names) for k, v in env.items()}
    message = message.format(**names)
    status, out, err = run_child(SET_UP_CHILD, env, *env)
    assert status == 0, err
    *refusals, listed = json.loads(out)
    for kind, text, code_name in refusals:
        assert kind == error and code_name == code
        assert text.startswith(message[:-3]) if message.endswith("...") else text == message
    # Nothing was half set up: mended, the emulator starts as from a clean environment.
    assert listed == ["SIM0001"]
    assert err == ""


def test_the_environment_sets_the_devices_also_under_new_settings():
    script = ("import hidctl\n"
              "dev = hidctl.open(sim=True, serial='SIM0002', sim_config='hw=5')\n"
              "print(dev.get_status().hw_status, len(hidctl.devices(sim=True)))\n")
    status, out, err = run_child(script, {"HIDCTL_SIM_DEVICES": "3"})
    assert (status, out) == (0, "5 3\n"), err


@pytest.mark.parametrize("kwargs, message", [
    ({"sim_config": "hw=5\0,sys=1"}, "sim_config holds a NUL character"),
    ({"sim_config": {"text": "ab\0cd"}}, "sim_config holds a NUL character"),
    ({"sim_faults": "noack\0,error=1"}, "sim_faults holds a NUL character"),
    ({"sim_faults": ["error=1\0"]}, "sim_faults holds a NUL character"),
    ({"sim_config": "nonsense=1"}, 'cannot use sim_config "nonsense=1": unknown key "nonsense"'),
    ({"sim_faults": "error=1,error=2"}, 'cannot use sim_faults "error=1,error=2": '),
])
def test_settings_the_emulator_cannot_use_are_refused_before_anything_changes(kwargs, message):
    with hidctl.open(sim=True) as dev:
        dev.set_1a11(1, 2, 3)
    with pytest.raises(ValueError, match=message):
        hidctl.open(sim=True, **kwargs)
    assert native_sim.open_count() == 0
    with hidctl.open(sim=True) as dev:
        assert dev.get_1a11(1) == (2, 3)
        dev.set_1a11(1, 4, 5)  # no fault of the refused open


# Faults given to an open are that Device's: the next open of the device has none, and an
# emulated device that another open did not ask for never has them.
@pytest.mark.parametrize("faults, first_call, error", [
    ("noack", lambda d: d.set_1a11(1, 2, 3), hidctl.NoAcknowledgement),
    (["error=1+"], lambda d: d.get_status(), hidctl.DeviceError),
    ({"drop": "1+"}, lambda d: d.get_1a11(1), hidctl.DeviceError),
    ("truncate=1:0", lambda d: d.get_1a11(1), hidctl.DeviceError),
])
def test_faults_last_for_the_open_that_asked_for_them(hidctl_rack, faults, first_call, error):
    unit, other = hidctl_rack(2)
    unit.close()
    with hidctl.open(sim=True, path=unit.path, sim_faults=faults) as faulty:
        with pytest.raises(error):
            first_call(faulty)
        other.set_1a11(1, 7, 7)  # the other device, open all along, has none
        assert other.get_1a11(1) == (7, 7)
    with hidctl.open(sim=True, path=unit.path) as again:
        again.set_1a11(1, 2, 3)
        assert again.last_error == hidctl.HIDLINK_OK
        assert again.get_1a11(1) == (2, 3)


def test_a_device_disconnected_by_its_fault_is_plugged_in_again_at_the_close():
    with hidctl.open(sim=True) as dev:
        dev.set_1a11(1, 2, 3)
    with hidctl.open(sim=True, sim_faults="disconnect=1") as dev:
        with pytest.raises(hidctl.DeviceError):
            dev.get_1a11(1)
        assert hidctl.devices(sim=True) == []
    # Unplugged by the fault, plugged in again: listed, with what it stores.
    with hidctl.open(sim=True) as dev:
        assert dev.get_1a11(1) == (2, 3)


def test_faults_of_the_environment_come_back_after_an_open_with_faults_of_its_own():
    script = (
        "import hidctl\n"
        "with hidctl.open(sim=True, sim_faults='') as dev:\n"
        "    dev.set_1a11(1, 2, 3)\n"
        "try:\n"
        "    with hidctl.open(sim=True) as dev:\n"
        "        dev.set_1a11(1, 2, 3)\n"
        "except hidctl.NoAcknowledgement as e:\n"
        "    print(e.code_name)\n")
    status, out, err = run_child(script, {"HIDCTL_SIM_FAULTS": "noack"})
    assert (status, out) == (0, "HIDLINK_E_NO_ACK\n"), err


def test_faults_of_their_own_need_no_other_device_closed(hidctl_rack):
    first, second = hidctl_rack(2)
    second.close()
    with hidctl.open(sim=True, path=second.path, sim_faults="error=1") as dev:
        with pytest.raises(hidctl.DeviceError):
            dev.get_status()
    assert first.get_status() == (1, 2, 3)


def test_a_device_is_made_by_open_only(hidctl_device):
    cls = type(hidctl_device)

    class Sub(cls):
        pass

    for make in (lambda: cls.__new__(cls), lambda: cls(), lambda: Sub(), lambda: Sub.__new__(Sub),
                 lambda: copy.copy(hidctl_device), lambda: pickle.dumps(hidctl_device),
                 lambda: hidctl.Device()):
        with pytest.raises(TypeError, match="hidctl.open"):
            make()
    # The Device that open made is untouched by it all.
    assert hidctl_device.connected and hidctl_device.get_status() == (1, 2, 3)


@pytest.mark.parametrize("side, capacity", [("a", 64), ("b", 256)])
def test_a_byte_string_is_read_to_its_end_and_no_further(traced, side, capacity):
    dev, trace = traced
    data = bytes(range(1, 40))
    getattr(dev, f"upload_bytes_{side}")(data)
    read = getattr(dev, f"read_bytes_{side}")
    # The device clears what follows an upload: the whole string is the data, then zeros.
    assert read(capacity) == data + bytes(capacity - len(data))
    assert read(0) == b""
    trace.clear()
    # Past its end the replies carry report padding, or nothing at all.
    for count in (capacity + 1, capacity + 60, 65535):
        with pytest.raises(ValueError, match=f"count = {count} is outside 0 to {capacity}; nothing sent"):
            read(count)
    assert trace.reports == []


@pytest.mark.parametrize("side, entry", [("a", hidctl.TableAEntry(bits2to7=3)),
                                         ("b", hidctl.TableBEntry(word1=5))])
def test_an_empty_table_upload_needs_clear(traced, side, entry):
    dev, trace = traced
    upload, read = getattr(dev, f"upload_table_{side}"), getattr(dev, f"read_table_{side}")
    upload([entry] * 3)
    trace.clear()
    for entries in ([], (), iter([])):
        with pytest.raises(ValueError, match=rf"upload_table_{side}: no entries; "
                                             rf"upload_table_{side}\(\[\], clear=True\) uploads an "
                                             "empty table; nothing sent"):
            upload(entries)
    assert trace.reports == []
    assert read(3) == [entry] * 3
    trace.clear()
    upload([], clear=True)
    assert trace.out()  # sent: the selector and the closing command at least
    upload([entry], clear=True)  # clear=True takes entries as well
    assert read(1) == [entry]


def test_an_empty_upload_with_clear_empties_table_a(hidctl_device):
    hidctl_device.upload_table_a([hidctl.TableAEntry(bits2to7=3)] * 3)
    hidctl_device.upload_table_a([], clear=True)
    # An entry word of 0: bits8to11 reads 0, below the range an upload takes.
    assert hidctl_device.read_table_a(3) == [hidctl.TableAEntry(bits8to11=0)] * 3


def test_a_forked_child_does_not_use_the_parents_device(hidctl_device):
    hidctl_device.set_1a11(1, 2, 3)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: its report, then out without Python's clean-up
        try:
            try:
                hidctl_device.get_1a11(1)
                report = "used"
            except ValueError as e:
                report = f"{hidctl_device.closed} {e}"
            hidctl_device.close()
            os.write(write, report.encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        report = pipe.read()
    os.waitpid(pid, 0)
    assert report == (f"True hidctl: this Device belongs to process {os.getpid()}, "
                      "which opened it; a forked child opens a device of its own")
    assert hidctl_device.get_1a11(1) == (2, 3) and hidctl_device.connected


def test_a_forked_child_leaves_the_state_file_to_its_parent(tmp_path):
    script = r"""
import os, sys
import hidctl
dev = hidctl.open(sim=True)
dev.set_1a11(1, 1, 1)
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(write)
    os.read(read, 1)  # the parent has written 2 and closed
    sys.exit(0)       # a normal exit: the package's clean-up at exit runs
dev.set_1a11(1, 2, 2)
dev.close()
os.write(write, b"x")
os.waitpid(pid, 0)
with hidctl.open(sim=True) as dev:
    print(tuple(dev.get_1a11(1)))
"""
    env = {"HIDCTL_SIM_STATE": str(tmp_path / "state.json")}
    for _ in range(2):  # the second run reads what the first one left
        status, out, err = run_child(script, env)
        assert (status, out) == (0, "(2, 2)\n"), err


def test_an_idle_interpreter_holds_no_state_file(tmp_path):
    env = {"HIDCTL_SIM_STATE": str(tmp_path / "state.json")}
    full = {k: v for k, v in os.environ.items() if not k.startswith("HIDCTL_SIM_")}
    full.update(env)
    idle = subprocess.Popen(
        [sys.executable, "-c", "import sys, hidctl\nhidctl.open(sim=True).set_1a11(1, 5, 5)\n"
         "import gc; gc.collect()\nprint('idle', flush=True)\nsys.stdin.readline()\n"],
        env=full, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert idle.stdout.readline() == "idle\n"
        # Another run gets through at once (a wait would say so on standard error after a second).
        status, out, err = run_child("import hidctl\nprint(tuple(hidctl.open(sim=True).get_1a11(1)))\n", env)
        assert (status, out, err) == (0, "(5, 5)\n", "")
    finally:
        idle.communicate("\n", timeout=CHILD_SECONDS)


# A state file the emulator cannot save at a close, spoiled while the Device is open; how the
# Device is closed. The close raises (or, from the garbage collector, reports) the emulator's
# reason, the Device is closed all the same, and the interpreter goes on.
SAVE_CHILD = r"""
import gc, json, os, shutil, sys
import hidctl
state = os.environ["HIDCTL_SIM_STATE"]
folder = os.path.dirname(state)
spoil, close = sys.argv[1:]
out = []
sys.unraisablehook = lambda u: out.append(["unraisable", type(u.exc_value).__name__,
                                           getattr(u.exc_value, "code_name", None), str(u.exc_value)])
dev = hidctl.open(sim=True)
dev.set_1a11(1, 4, 4)
if spoil == "folder-removed":
    shutil.rmtree(folder)
else:
    if os.path.exists(state):
        os.remove(state)
    os.makedirs(state + "/inside")
try:
    if close == "close":
        dev.close()
    elif close == "with":
        with dev:
            pass
    else:
        del dev
        gc.collect()
    out.append(None)
except BaseException as e:
    out.append([type(e).__name__, e.code_name, str(e), dev.closed])
    dev.close()  # closed already: nothing more
shutil.rmtree(folder, ignore_errors=True)
os.makedirs(folder)
with hidctl.open(sim=True) as again:  # the lock was let go
    out.append(list(again.get_1a11(1)))
print(json.dumps(out))
"""

SAVE_FAILURES = [
    ("folder-removed", "close", "cannot write in {folder}: No such file or directory"),
    ("file-is-a-folder", "with", "cannot replace it: ..."),
    ("folder-removed", "gc", "cannot write in {folder}: No such file or directory"),
]


@pytest.mark.parametrize("spoil, close, reason", SAVE_FAILURES,
                         ids=[f"{s}-{c}" for s, c, _ in SAVE_FAILURES])
def test_a_state_file_that_cannot_be_saved_raises_at_the_close(spoil, close, reason, tmp_path):
    folder = tmp_path / "state"
    folder.mkdir()
    state = folder / "state.json"
    status, out, err = run_child(SAVE_CHILD, {"HIDCTL_SIM_STATE": str(state)}, spoil, close)
    assert (status, err) == (0, ""), err
    *failures, reopened = json.loads(out)
    message = f"hidctl-sim: the state file {state} cannot be saved: " + reason.format(folder=folder)
    if close == "gc":  # reported, with no caller to raise to
        (kind, error, code_name, text), returned = failures
        assert (kind, returned) == ("unraisable", None)
    else:
        (failure,) = failures
        error, code_name, text, closed = failure
        assert closed
    assert (error, code_name) == ("DeviceError", "HIDLINK_E_INIT")
    assert text.startswith(message[:-3]) if message.endswith("...") else text == message
    # What the Device did was not kept: the next open starts from nothing stored.
    assert reopened == [0, 0]


def test_a_state_file_refused_at_a_later_open_raises_with_the_reason(tmp_path):
    script = r"""
import json, os, sys
import hidctl
state = os.environ["HIDCTL_SIM_STATE"]
out = []
hidctl.open(sim=True).close()
with open(state, "w") as f:
    f.write("my notes\n")
try:
    hidctl.open(sim=True)
    out.append(None)
except BaseException as e:
    out.append([type(e).__name__, e.code_name, str(e)])
out.append(open(state).read())
os.remove(state)
with hidctl.open(sim=True) as dev:
    out.append(dev.closed)
print(json.dumps(out))
"""
    state = tmp_path / "state.json"
    status, out, err = run_child(script, {"HIDCTL_SIM_STATE": str(state)})
    assert (status, err) == (0, ""), err
    refused, left, closed = json.loads(out)
    assert refused == ["DeviceError", "HIDLINK_E_INIT",
                       f"hidctl: cannot open hidctl-sim:0451:6401: hidctl-sim: the state file {state} "
                       "is refused: not an emulator state file"]
    assert (left, closed) == ("my notes\n", False)
