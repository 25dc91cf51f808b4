"""Tables, byte strings, blocks, the download and the methods with records of arrays, full
size on the emulator."""
import pytest

import hidctl


def entry_a(i):
    return hidctl.TableAEntry(bits0to1=i % 4, bits2to7=i % 25, bits8to11=1 + i % 8,
                              bits12to14=i % 8, flag16=bool(i & 1), flag17=bool(i & 2),
                              flag18=bool(i & 4), flag19=bool(i & 8))


def entry_b(i):
    a = entry_a(i)
    return hidctl.TableBEntry(**vars(a), word1=0x01010101 * (i % 256), word2=0xFFFFFFFF - i)


@pytest.mark.parametrize("count", [1, 20, 21, 128])
def test_table_a_round_trip(hidctl_device, count):
    entries = [entry_a(i) for i in range(count)]
    hidctl_device.upload_table_a(entries)
    assert hidctl_device.read_table_a(count) == entries


def test_table_b_full_size_round_trip(hidctl_device):
    entries = [entry_b(i) for i in range(1824)]
    hidctl_device.upload_table_b(entries)
    assert hidctl_device.read_table_b(1824) == entries


def test_table_entries_as_tuples(hidctl_device):
    hidctl_device.upload_table_a([(3, 24, 8, 7, 1, 0, 1, 0)])
    assert hidctl_device.read_table_a(1) == [hidctl.TableAEntry(3, 24, 8, 7, True, False, True, False)]


@pytest.mark.parametrize("method, entries, message", [
    ("upload_table_a", [hidctl.TableAEntry(bits2to7=25)], "entry 0: bits2to7 = 25 is outside 0 to 24"),
    ("upload_table_a", [entry_a(0), hidctl.TableAEntry(bits8to11=0)], "entry 1: bits8to11 = 0 is outside 1 to 8"),
    ("upload_table_a", [entry_a(i) for i in range(129)], "more than 128 entries"),
    ("upload_table_a", [(0, 0, 1)], "entry 0 has 3 fields, not 8"),
    ("upload_table_b", [hidctl.TableBEntry(word1=1 << 32)], "entry 0: word1 = 4294967296 is outside"),
    ("upload_table_b", [entry_b(0)] * 1825, "more than 1824 entries"),
])
def test_bad_entries_are_refused_with_nothing_sent(traced, method, entries, message):
    dev, trace = traced
    with pytest.raises(ValueError, match=message):
        getattr(dev, method)(entries)
    assert trace.reports == []


@pytest.mark.parametrize("side, size", [("a", 1), ("a", 64), ("b", 1), ("b", 256)])
def test_byte_string_round_trip(hidctl_device, side, size):
    data = bytes((7 * i + 1) & 0xFF for i in range(size))
    getattr(hidctl_device, f"upload_bytes_{side}")(data)
    assert getattr(hidctl_device, f"read_bytes_{side}")(size) == data


@pytest.mark.parametrize("call, message", [
    (lambda d: d.upload_bytes_a(b""), "data of 0 bytes, outside 1 to 64"),
    (lambda d: d.upload_bytes_a(bytes(65)), "data of 65 bytes, outside 1 to 64"),
    (lambda d: d.upload_bytes_b(bytes(257)), "data of 257 bytes, outside 1 to 256"),
    (lambda d: d.read_table_a(129), "count = 129 is outside 0 to 128"),
    (lambda d: d.read_table_b(-1), "count = -1 is outside 0 to 1824"),
    (lambda d: d.set_1a3b(0, 0, 0, bytes(498)), "data of 498 bytes, outside 0 to 497"),
    (lambda d: d.set_1a3b(0, 0, 0x10000), "value16 = 65536 is outside 0 to 65535"),
    (lambda d: d.get_1a3b(0, 0, 0, 65536), "reply_length = 65536 is outside 0 to 65535"),
    (lambda d: d.get_1a3b(0, 0, 0, 4, bytes(496)), "data of 496 bytes, outside 0 to 495"),
    (lambda d: d.send_0025_block(bytes(505)), "data of 505 bytes, outside 0 to 504"),
    (lambda d: d.set_1000((1, 2, 3), (1, 2, 3, 4)), "first must hold 4 words"),
    (lambda d: d.set_1000((1, 2, 3, 4), (1, 2, 3, 0x10000)), r"second\[3\] = 65536 is outside"),
])
def test_bad_sizes_are_refused_with_nothing_sent(traced, call, message):
    dev, trace = traced
    with pytest.raises(ValueError, match=message):
        call(dev)
    assert trace.reports == []


def test_bytes_arguments_take_any_buffer_but_not_text(hidctl_device):
    hidctl_device.upload_bytes_a(bytearray(b"\x01\x02\x03"))
    hidctl_device.upload_bytes_b(memoryview(b"\x09\x08\x07"))
    assert hidctl_device.read_bytes_a(3) == b"\x01\x02\x03"
    assert hidctl_device.read_bytes_b(3) == b"\x09\x08\x07"
    with pytest.raises(TypeError, match="must be bytes-like, not str"):
        hidctl_device.upload_bytes_a("abc")


def test_block_write_then_read_full_size(hidctl_device):
    data = bytes((i * 13) & 0xFF for i in range(497))
    hidctl_device.set_1a3b(flag=1, value32=0x11223344, value16=0x5566, data=data)
    reply = hidctl_device.get_1a3b(flag=1, value32=0x11223344, value16=0x5566, reply_length=65535)
    assert len(reply) == 65535
    assert reply[:497] == data and reply[497:] == bytes(65535 - 497)
    assert hidctl_device.get_1a3b(1, 0x11223344, 0x5566, 0) == b""


def test_download_sends_504_byte_blocks_with_progress(traced):
    dev, trace = traced
    data = bytes(i & 0xFF for i in range(1100))
    progress = []
    dev.download(data, progress=lambda done, total: progress.append((done, total)))
    assert progress == [(504, 1100), (1008, 1100), (1100, 1100)]
    blocks = [r for r in trace.out() if r[5:7] == b"\x25\x00"]
    # 504 data bytes + 2 code bytes take eight reports; 92 + 2 take two.
    assert [r[3] | r[4] << 8 for r in blocks] == [506, 506, 94]
    # The wait polls 0x0015 until bit 3 clears; the emulator answers busy twice.
    polls = [r for r in trace.out() if r[5:7] == b"\x15\x00"]
    assert len(polls) == 3


def test_download_stops_when_progress_raises(hidctl_device):
    def progress(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        hidctl_device.download(bytes(1000), progress=progress)
    assert hidctl_device.get_status() == (1, 2, 3)


# (call, whether it waits for an acknowledgement) of the methods bound by hand.
NO_ACK_CASES = [
    (lambda d: d.set_1000((1, 2, 3, 4), (5, 6, 7, 8)), True),
    (lambda d: d.set_1a3b(1, 2, 3, b"block"), True),
    (lambda d: d.upload_bytes_a(b"abc"), True),
    (lambda d: d.upload_bytes_b(bytes(100)), True),
    (lambda d: d.upload_table_a([entry_a(i) for i in range(30)]), True),
    (lambda d: d.upload_table_b([entry_b(i) for i in range(3)]), True),
    (lambda d: d.set_1a1a_and_poll(), True),
    (lambda d: d.send_0025_block(bytes(504)), False),
    (lambda d: d.download(bytes(1100)), False),
]


@pytest.mark.parametrize("call, acknowledged", NO_ACK_CASES)
def test_a_write_never_acknowledged_raises_no_acknowledgement(hidctl_sim, call, acknowledged):
    dev = hidctl_sim(faults="noack")
    if acknowledged:
        with pytest.raises(hidctl.NoAcknowledgement) as e:
            call(dev)
        assert e.value.code == hidctl.HIDLINK_E_NO_ACK and e.value.result >= 0
    else:
        call(dev)
        assert dev.last_error == hidctl.HIDLINK_OK


def test_a_write_never_acknowledged_was_still_sent(hidctl_sim):
    dev = hidctl_sim(faults="noack")
    with pytest.raises(hidctl.NoAcknowledgement):
        dev.upload_bytes_b(bytes(range(200)))
    # A read returns what it read; its transfer-control writes went unacknowledged too.
    assert dev.read_bytes_b(200) == bytes(range(200))
    assert dev.last_error == hidctl.HIDLINK_E_NO_ACK


def test_records_with_arrays_and_text(hidctl_device):
    hidctl_device.set_1000(first=(1, 2, 3, 0xFFFF), second=[5, 6, 7, 8])
    assert hidctl_device.get_1000() == hidctl.Reply1000((1, 2, 3, 0xFFFF), (5, 6, 7, 8))
    record = hidctl_device.get_071c()
    assert record._fields == ("low2", "value1", "value3", "byte5", "byte6", "byte7", "value8", "values12")
    assert record.values12 == (0,) * 8
    assert hidctl_device.get_1aff() == "hidctl emulator"


@pytest.mark.hidctl_sim(config={"text": "bench unit 7, rack 2"})
def test_text_from_the_emulator_settings(hidctl_device):
    assert hidctl_device.get_1aff() == "bench unit 7, rack 2"
