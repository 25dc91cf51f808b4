"""The exceptions of the hidctl package (all re-exported by ``hidctl``)."""

import errno
from typing import Optional

from ._codes import ErrorCode


def _code_of(code) -> Optional[int]:
    if code is None:
        return None
    try:
        return ErrorCode(code)
    except ValueError:
        return int(code)


class DeviceError(OSError):
    """A device operation failed: the device did not answer, answered with its error flag,
    did not acknowledge a write, or the connection is gone. ``operation`` names the method
    (``"get_1a11"``, ``"open"``), ``result`` is the library's result (-1 or -2; for a missing
    acknowledgement the non-negative result of the write), ``code`` why it failed (an
    ``ErrorCode``, the library's HIDLINK_E_* code) and ``code_name`` that code's name."""

    _errno = errno.EIO
    _code = None

    def __init__(self, operation: str, message: str, result: int = -1, code: Optional[int] = None):
        super().__init__(self._errno, message)
        self.operation = operation
        self.result = result
        self.code = _code_of(code if code is not None else self._code)

    @property
    def code_name(self) -> Optional[str]:
        """The code's name as the library gives it ("HIDLINK_E_TIMEOUT"); None without a code."""
        if self.code is None:
            return None
        return self.code.name if isinstance(self.code, ErrorCode) else "HIDLINK_E_UNKNOWN"

    def __reduce__(self):
        return (type(self), (self.operation, self.strerror, self.result, self.code))

    def __str__(self):
        return self.strerror


class NoDevice(DeviceError):
    """No 0451:6401 device is attached (with that path or serial): code HIDLINK_E_NO_DEVICE."""

    _errno = errno.ENODEV
    _code = ErrorCode.HIDLINK_E_NO_DEVICE


class DeviceBusy(DeviceError):
    """The device is in use, by another process or by another Device of this process: code
    HIDLINK_E_IN_USE."""

    _errno = errno.EBUSY
    _code = ErrorCode.HIDLINK_E_IN_USE


class AmbiguousDevice(DeviceError):
    """Several devices are attached and none was named: ``devices`` lists them; open one by
    ``path=`` or ``serial=``. Code HIDLINK_E_ARGUMENT: nothing was opened."""

    _errno = errno.ENOTUNIQ
    _code = ErrorCode.HIDLINK_E_ARGUMENT

    def __init__(self, operation: str, message: str, devices=()):
        super().__init__(operation, message, -1)
        self.devices = list(devices)

    def __reduce__(self):
        return (type(self), (self.operation, self.strerror, self.devices))


class NoAcknowledgement(DeviceError):
    """A write whose acknowledgement was asked for went out and none came within the timeout:
    code HIDLINK_E_NO_ACK. The library's call succeeded (``result`` is its non-negative
    result); whether the device applied the write is not known. Writes sent without waiting
    for an acknowledgement never raise it."""

    _errno = errno.ETIMEDOUT
    _code = ErrorCode.HIDLINK_E_NO_ACK


# The exception of each code that has one of its own; every other code is a DeviceError.
_CLASSES = {ErrorCode.HIDLINK_E_NO_DEVICE: NoDevice, ErrorCode.HIDLINK_E_IN_USE: DeviceBusy,
            ErrorCode.HIDLINK_E_NO_ACK: NoAcknowledgement}


def from_code(operation: str, message: str, result: int, code: int) -> DeviceError:
    """The exception for a failed library call, its class chosen by the call's code."""
    return _CLASSES.get(code, DeviceError)(operation, message, result, code)
