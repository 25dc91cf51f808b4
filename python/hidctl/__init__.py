"""Control the 0451:6401 USB HID device from Python: every command of the hidctl library as a
method of ``Device``, on the device or on the in-process emulator.

    import hidctl
    with hidctl.open() as dev:                  # the one attached device
        print(dev.get_status())                 # Status(hw_status=1, sys_status=2, main_status=3)
        dev.set_1a11(index=3, value=0x12345678, extra=9)
        print(dev.get_1a11(3))                  # Reply1A11(value=305419896, extra=9)

    with hidctl.open(sim=True) as dev:          # the emulator, no device needed
        ...

Each open device is a ``Device`` of its own: several can be open at once and driven from
several threads in parallel. Failures raise ``DeviceError`` (an ``OSError``) or one of its
kinds ``NoDevice``, ``DeviceBusy``, ``AmbiguousDevice`` and ``NoAcknowledgement``, with the
library's code in ``.code`` (an ``ErrorCode``: ``hidctl.HIDLINK_E_TIMEOUT``, ...); an argument
outside its field's range raises ``ValueError`` before anything is sent; Ctrl-C stops a long
call between two packets with ``KeyboardInterrupt``, and what a trace or logging callback
raises reaches the caller the same way. The library's messages go to the logger ``hidctl``.
"""

import abc
import atexit
import importlib
import logging
import os
from collections.abc import Mapping
from typing import List, Optional

from ._codes import *  # noqa: F401,F403  (ErrorCode and its members HIDLINK_OK, HIDLINK_E_*)
from ._codes import __all__ as _code_names
from ._entries import DeviceInfo, TableAEntry, TableBEntry
from ._errors import AmbiguousDevice, DeviceBusy, DeviceError, NoAcknowledgement, NoDevice
from ._records import *  # noqa: F401,F403  (the reply records of the commands)
from ._records import __all__ as _record_names

__all__ = [
    "open", "devices", "Device", "DeviceInfo", "TableAEntry", "TableBEntry", "DeviceError",
    "NoDevice", "DeviceBusy", "AmbiguousDevice", "NoAcknowledgement", "BLOCK_BYTES",
    "sim_state_file",
] + list(_code_names) + list(_record_names)

# Bytes per 0x0025 block of Device.download.
BLOCK_BYTES = 504

logging.getLogger("hidctl").addHandler(logging.NullHandler())

_MODULES = {False: "hidctl._native", True: "hidctl._native_sim"}
_loaded = {}


class Device(abc.ABC):
    """An open device, from ``hidctl.open``. The class of both backends (device and
    emulator) registers here, so ``isinstance(dev, hidctl.Device)`` holds for either."""

    def __new__(cls, *args, **kwargs):
        raise TypeError("hidctl: a Device is made by hidctl.open(), not by its class")


def sim_state_file(environ: Optional[Mapping] = None) -> Optional[str]:
    """The state file of the emulated devices, by the rule that ``hidctl --sim`` follows
    (docs/emulator.md): ``HIDCTL_SIM_STATE`` when it is set and not empty, else
    ``$XDG_STATE_HOME/hidctl/sim.state``, ``$HOME/.local/state/hidctl/sim.state`` or
    ``$XDG_RUNTIME_DIR/hidctl/sim.state``, the first whose folder is an absolute path; None when
    there is none of them (the emulated devices then keep no state). ``environ``: the
    environment to read (by default ``os.environ``). Creates nothing."""
    env = os.environ if environ is None else environ
    given = env.get("HIDCTL_SIM_STATE")
    if given:
        return given
    home = env.get("HOME") or ""
    for folder in (env.get("XDG_STATE_HOME") or "", home and home + "/.local/state",
                   env.get("XDG_RUNTIME_DIR") or ""):
        if folder.startswith("/"):
            return folder + "/hidctl/sim.state"
    return None


def _use_default_state_file():
    # As hidctl --sim does before the emulator's first use: with HIDCTL_SIM_STATE unset, the
    # default file is named in the environment (the emulator reads it there, and so do the
    # programs started from this one), with its folders made (mode 0700) as needed.
    if os.environ.get("HIDCTL_SIM_STATE"):
        return
    path = sim_state_file()
    if path is None:
        return
    folder = os.path.dirname(path)
    at = 1
    while at != -1:
        at = folder.find("/", at + 1)
        try:
            os.mkdir(folder if at == -1 else folder[:at], 0o700)
        except OSError:
            pass  # there already, or not to be made: the emulator names the file it refuses
    os.environ["HIDCTL_SIM_STATE"] = path


def _backend(sim: bool):
    native = _loaded.get(sim)
    if native is None:
        if sim:
            _use_default_state_file()
        native = importlib.import_module(_MODULES[sim])
        Device.register(native.Device)
        # A forked child never uses its parent's connections (nor saves the emulator's state
        # of them at its exit).
        os.register_at_fork(after_in_child=native.after_fork_in_child)
        _loaded[sim] = native
    return native


def _settings(value, name: str) -> str:
    """The emulator's setting string from a str, a mapping (key=value) or, for faults, an
    iterable of items."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, Mapping):
        items = []
        for key, item in value.items():
            if item is True:
                items.append(str(key))
            elif item is not False and item is not None:
                items.append(f"{key}={item}")
        # The text setting takes the rest of the string: it has to come last.
        items.sort(key=lambda i: i.startswith("text="))
        return ",".join(items)
    try:
        return ",".join(str(item) for item in value)
    except TypeError:
        raise TypeError(f"hidctl.open: {name} must be a str, a mapping or a list of items") from None


def devices(sim: bool = False) -> List[DeviceInfo]:
    """The attached 0451:6401 devices (with ``sim=True``: the emulated ones), in the order the
    system lists them."""
    return [DeviceInfo(*d) for d in _backend(sim).list_devices()]


def open(path: Optional[str] = None, serial: Optional[str] = None, sim: bool = False,
         sim_config=None, sim_faults=None, sim_devices: Optional[int] = None):
    """Opens one device and returns its ``Device`` (a context manager that closes it). Each
    device can be open once at a time; several different devices can be open at once.

    ``path`` opens the device at that path (from ``devices()``), ``serial`` the one device with
    that serial number; with neither, the one device attached. ``sim=True`` opens a device of
    the in-process emulator instead. ``sim_config`` (a str in the emulator's HIDCTL_SIM_CONFIG
    form, or a mapping such as ``{"hw": 0x81}``) and ``sim_devices`` (how many emulated devices
    are attached, 1 to 16; by default as many as before) restart every emulated device from
    power-on with those settings and no faults, which needs every emulated Device closed
    first; without them the emulated devices keep the state they have (at first use: from the
    environment, HIDCTL_SIM_DEVICES included). ``sim_faults`` (HIDCTL_SIM_FAULTS form, a
    mapping, or a list such as ``["noack", "error=3"]``) are the faults of the device this
    open opens, from its first report until the Device is closed; a device they disconnected
    is plugged in again at the close.

    Raises NoDevice when no such device is attached, AmbiguousDevice when several are and none
    was named, DeviceBusy when another process or another open Device holds it (or, with new
    emulator settings, an emulated Device is open), DeviceError when it cannot be opened (code
    HIDLINK_E_NO_CONTEXT when 64 Devices are open already; HIDLINK_E_INIT for an emulator
    state file, HIDCTL_SIM_STATE, that it refuses), ValueError for settings the emulator cannot
    use, from the arguments or the environment.
    """
    if not sim and (sim_config is not None or sim_faults is not None or sim_devices is not None):
        raise ValueError("hidctl.open: sim_config, sim_faults and sim_devices are for the emulator (sim=True)")
    if path is not None and serial is not None:
        raise ValueError("hidctl.open: give path or serial, not both")
    native = _backend(bool(sim))
    if sim and (sim_config is not None or sim_devices is not None):
        count = native.sim_device_count() if sim_devices is None else sim_devices
        if isinstance(count, bool) or not isinstance(count, int):
            raise TypeError("hidctl.open: sim_devices must be an integer")
        native.sim_reset(_settings(sim_config, "sim_config"), count)
    faults = None if sim_faults is None else _settings(sim_faults, "sim_faults")
    if path is None:
        found = [DeviceInfo(*d) for d in native.list_devices()]
        what = "0451:6401 device" + (" (emulated)" if sim else "")
        if serial is not None:
            found = [d for d in found if d.serial == serial]
            what += f" with serial {serial!r}"
        if not found:
            raise NoDevice("open", f"hidctl: no {what} attached")
        if len(found) > 1:
            listing = "; ".join(f"{d.path} (serial {d.serial!r})" for d in found)
            raise AmbiguousDevice(
                "open", f"hidctl: {len(found)} devices attached, name one by path= or serial=: "
                f"{listing}", found)
        path = found[0].path
    elif path.startswith("/") and _resolved(path) not in (None, path):
        path = _listed_path(path, [d[0] for d in native.list_devices()])
    return native.open_path(path, faults) if sim else native.open_path(path)


def _listed_path(path: str, listed: List[str]) -> str:
    """The listed path that `path` names: itself when listed, else the listed node that an
    absolute `path`, a symbolic link (a udev SYMLINK such as /dev/hidctl/UNIT7, a link to a
    link), resolves to, as the library's HidLinkOpenPath takes it; otherwise `path` as given,
    for the library to refuse."""
    if path in listed or not path.startswith("/"):
        return path
    resolved = _resolved(path)
    return resolved if resolved in listed else path


def _resolved(path: str) -> Optional[str]:
    """`path` with every symbolic link resolved; None when it does not lead to a file."""
    try:
        return os.path.realpath(path, strict=True)
    except (OSError, ValueError):
        return None


@atexit.register
def _close_at_exit():
    # The emulator saves its state file when a device is closed; the devices left open at the
    # end of the program are closed here.
    for native in list(_loaded.values()):
        native.close_all()
