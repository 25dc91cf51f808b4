"""The exceptions of the hidctl package (all re-exported by ``hidctl``)."""

import errno


class DeviceError(OSError):
    """A device operation failed: the device did not answer, answered with its error flag,
    or the connection is gone. ``operation`` names the method (``"get_1a11"``, ``"open"``),
    ``result`` is the library's result (-1 or -2)."""

    _errno = errno.EIO

    def __init__(self, operation: str, message: str, result: int = -1):
        super().__init__(self._errno, message)
        self.operation = operation
        self.result = result

    def __reduce__(self):
        return (type(self), (self.operation, self.strerror, self.result))

    def __str__(self):
        return self.strerror


class NoDevice(DeviceError):
    """No 0451:6401 device is attached (with that path or serial)."""

    _errno = errno.ENODEV


class DeviceBusy(DeviceError):
    """The device is in use: by another process, or this process has a device open already
    (the library holds one device per process)."""

    _errno = errno.EBUSY


class AmbiguousDevice(DeviceError):
    """Several devices are attached and none was named: ``devices`` lists them; open one by
    ``path=`` or ``serial=``."""

    _errno = errno.ENOTUNIQ

    def __init__(self, operation: str, message: str, devices=()):
        super().__init__(operation, message, -1)
        self.devices = list(devices)

    def __reduce__(self):
        return (type(self), (self.operation, self.strerror, self.devices))
