"""Captures in the record format of `hidctl --capture`: pcapng, one interface of
LINKTYPE_USB_LINUX_MMAPPED, each packet a 64-byte usbmon header and the bytes captured behind it.
Written by the dissector's tests (crafted reports) and read and rewritten by the fuzz run."""
import struct

OUT, IN, CONTROL_IN = 0, 1, 2

LINKTYPE_USB_LINUX_MMAPPED = 220
BLOCK_SECTION, BLOCK_INTERFACE, BLOCK_PACKET = 0x0A0D0D0A, 1, 6
USBMON_HEADER = 64
# struct usbmon_packet: id, type, transfer, endpoint, device, bus, setup flag, data flag,
# seconds, microseconds, status, urb length, captured length, setup bytes, interval,
# start frame, transfer flags, iso descriptors.
USBMON = struct.Struct("<QBBBBHbbqiiII8siiII")
XFER_INTERRUPT, XFER_CONTROL = 1, 2
ENDPOINT_OUT, ENDPOINT_IN, ENDPOINT_CONTROL_IN = 0x01, 0x81, 0x80

# The device descriptor of 0451:6401 as the host reads it at enumeration.
DEVICE_DESCRIPTOR = bytes([18, 1, 0, 2, 0, 0, 0, 64]) + struct.pack("<HHH", 0x0451, 0x6401, 0x100) \
    + bytes([0, 0, 0, 1])
GET_DEVICE_DESCRIPTOR = bytes([0x80, 6, 0, 1, 0, 0, 18, 0])


def rep(flags, seq, length, data):
    """A first report: header, data, zeros to 64 bytes."""
    return (struct.pack("<BBH", flags, seq, length) + data).ljust(64, b"\0")


def ack(seq):
    return rep(0x40, seq, 1, b"\0")


class Record:
    """One usbmon record: its header fields, the bytes captured behind the header, and how
    many bytes of the record the capture left out (its original length minus its captured one)."""

    def __init__(self, kind, transfer, endpoint, data, setup=None, urb_length=None, device=1, bus=1,
                 micros=0, urb_id=0, left_out=0):
        self.kind, self.transfer, self.endpoint = kind, transfer, endpoint
        self.data, self.setup = bytes(data), setup
        self.urb_length = len(data) if urb_length is None else urb_length
        self.device, self.bus, self.micros, self.urb_id, self.left_out = device, bus, micros, urb_id, left_out

    def copy(self, **changes):
        r = Record(self.kind, self.transfer, self.endpoint, self.data, self.setup, self.urb_length, self.device,
                   self.bus, self.micros, self.urb_id, self.left_out)
        for k, v in changes.items():
            setattr(r, k, v)
        return r

    @property
    def is_report(self):
        """An interrupt transfer with data: a report of the protocol (or of another device)."""
        return self.transfer == XFER_INTERRUPT and len(self.data) > 0

    def pack(self):
        header = USBMON.pack(self.urb_id, ord(self.kind), self.transfer, self.endpoint, self.device & 0xFF,
                             self.bus & 0xFFFF, 0 if self.setup else ord("-"), 0 if self.data else ord("<"),
                             self.micros // 1000000, self.micros % 1000000, 0, self.urb_length & 0xFFFFFFFF,
                             len(self.data), self.setup or bytes(8), 1 if self.transfer == XFER_INTERRUPT else 0,
                             0, 0, 0)
        return header + self.data

    @classmethod
    def unpack(cls, raw):
        (urb_id, kind, transfer, endpoint, device, bus, setup_flag, _, seconds, micros, _, urb_length, _, setup,
         _, _, _, _) = USBMON.unpack_from(raw)
        return cls(chr(kind), transfer, endpoint, raw[USBMON_HEADER:], setup if setup_flag == 0 else None,
                   urb_length, device, bus, seconds * 1000000 + micros, urb_id)


def block(kind, body):
    body += b"\0" * (-len(body) % 4)
    return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)


def packet_block(record):
    raw = record.pack()
    return block(BLOCK_PACKET, struct.pack("<IIIII", 0, record.micros >> 32, record.micros & 0xFFFFFFFF, len(raw),
                                           len(raw) + record.left_out) + raw)


def write_records(path, records):
    out = block(BLOCK_SECTION, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(BLOCK_INTERFACE, struct.pack("<HHI", LINKTYPE_USB_LINUX_MMAPPED, 0, 0))
    out += b"".join(packet_block(r) for r in records)
    with open(path, "wb") as f:
        f.write(out)


def read_records(path):
    """The usbmon records of a little-endian pcapng written as write_records or `hidctl --capture`
    write it (other blocks are skipped)."""
    with open(path, "rb") as f:
        data = f.read()
    records, at = [], 0
    while at + 12 <= len(data):
        kind, total = struct.unpack_from("<II", data, at)
        if total < 12 or at + total > len(data):
            break
        if kind == BLOCK_PACKET:
            _, _, _, captured, _ = struct.unpack_from("<IIIII", data, at + 8)
            raw = data[at + 28:at + 28 + captured]
            if len(raw) >= USBMON_HEADER:
                records.append(Record.unpack(raw))
        at += total
    return records


def descriptor_records(device=1, bus=1, micros=0):
    """The host reading the device descriptor: how Wireshark learns the device's ids."""
    return [Record("S", XFER_CONTROL, ENDPOINT_CONTROL_IN, b"", setup=GET_DEVICE_DESCRIPTOR, urb_length=18,
                   device=device, bus=bus, micros=micros),
            Record("C", XFER_CONTROL, ENDPOINT_CONTROL_IN, DEVICE_DESCRIPTOR, device=device, bus=bus, micros=micros)]


def report_record(direction, data, micros, device=1, bus=1):
    if direction == CONTROL_IN:
        return Record("C", XFER_CONTROL, ENDPOINT_CONTROL_IN, data, device=device, bus=bus, micros=micros)
    return Record("S" if direction == OUT else "C", XFER_INTERRUPT, ENDPOINT_OUT if direction == OUT else ENDPOINT_IN,
                  data, device=device, bus=bus, micros=micros)


def write_capture(path, reports, descriptors, times=None):
    """Records [(direction, report bytes)], a second apart unless `times` gives each one's time
    stamp (seconds); the device descriptor first when `descriptors`."""
    records = descriptor_records(micros=1001 * 1000000) if descriptors else []
    number = 2 if descriptors else 1
    for i, (direction, data) in enumerate(reports):
        seconds = times[i] if times else 1000 + number + i
        records.append(report_record(direction, data, round(seconds * 1000000)))
        records[-1].urb_id = number + i
    for r in records[:2 if descriptors else 0]:
        r.urb_id = 1
    write_records(path, records)
