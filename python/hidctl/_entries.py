"""Records that are no single command's reply: attached devices and table entries."""

from dataclasses import dataclass
from typing import NamedTuple


class DeviceInfo(NamedTuple):
    """One attached 0451:6401 device, as ``hidctl.devices()`` lists it."""

    path: str
    serial: str
    interface_number: int
    release_number: int


@dataclass
class TableAEntry:
    """One entry of table A: the fields of its packed entry word.

    Ranges: bits0to1 0-3, bits2to7 0-24, bits8to11 1-8, bits12to14 0-7, each flag a bool.
    Read back from a device, bits2to7 and bits8to11 may hold any value of their width
    (0-63, 0-15)."""

    bits0to1: int = 0
    bits2to7: int = 0
    bits8to11: int = 1
    bits12to14: int = 0
    flag16: bool = False
    flag17: bool = False
    flag18: bool = False
    flag19: bool = False


@dataclass
class TableBEntry(TableAEntry):
    """One entry of table B: the fields of its entry word (as TableAEntry), then two 32-bit
    words."""

    word1: int = 0
    word2: int = 0
