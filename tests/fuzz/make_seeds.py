#!/usr/bin/env python3
"""Writes the seed corpora of every fuzz target: the library's targets into
tests/fuzz/corpus/<target>/ and the emulator model's (sim_model_fuzz) into sim/fuzz/corpus/.

The library's inputs are one operation byte, 16 argument bytes, then device records (see
tests/fuzz/harness.h): a tag byte 3 (well-formed reply), 4 (flagged reply), 5 (timeout), 6
(failed read), 7 (failed write) or 0 (raw 64-byte report), with their bytes.
The emulator's inputs are 8 control bytes (faults and poll counts) and then operations, as
sim/fuzz/model_fuzz.cpp describes: reports the host sends, takes, and settings texts; the
reports are framed the way the library frames them.
Run it again after changing either format.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


# ---- the library's targets ----

def head(op, args=b""):
    return bytes([op]) + args.ljust(16, b"\0")[:16]


def ok(data, length=None, flagged=False):
    data = bytes(data)[:60]
    if length is None:
        length = max(len(data), 1)
    return bytes([4 if flagged else 3, length & 0xFF, len(data)]) + data


def raw(report):
    return b"\0" + bytes(report).ljust(64, b"\0")[:64]


TIMEOUT, FAILED_READ = b"\x05", b"\x06"


def fail_write(n):
    return bytes([7, n])


def counting(n, start=1):
    return bytes((start + i) & 0xFF for i in range(n))


def library_seeds():
    """{target: {name: input}} for the library's fuzz targets (tests/fuzz/harness.h)."""
    out = {}
    g = out.setdefault("getters", {})
    for op in range(64):  # more than there are getters, so that each has a seed
        g[f"op{op:02d}-ok"] = head(op, bytes([op & 3])) + ok(counting(60)) * 3
    g["flagged"] = head(0) + ok(counting(8), flagged=True)
    g["timeout"] = head(1) + TIMEOUT
    g["gone"] = head(2) + FAILED_READ
    g["write-fails"] = head(3) + fail_write(0)
    g["second-of-three-fails"] = head(0) + ok([7]) + ok([8], length=0) + ok([9])
    g["null-output"] = head(4, bytes(14) + b"\x00\x0f") + ok(counting(60))
    g["raw-header"] = head(5) + raw([0x00, 0x00, 0x3C, 0x00] + list(counting(60, 0x80)))

    t = out.setdefault("text", {})
    t["short"] = head(0) + ok(b"hidctl\0tail")
    t["empty"] = head(0) + ok(b"\0abc")
    t["long"] = head(0) + ok(b"A" * 41)
    t["exactly-32"] = head(0) + ok(b"B" * 32 + b"\0")
    t["flagged"] = head(0) + ok(b"text", flagged=True)
    t["timeout"] = head(0) + TIMEOUT
    t["null"] = head(0, bytes(15) + b"\x0f") + ok(b"text")

    c = out.setdefault("composite", {})
    for op in range(3):
        c[f"op{op}-ok"] = head(op) + ok(counting(60, 0xF0))
        c[f"op{op}-short-length"] = head(op) + ok(counting(60), length=2)
        c[f"op{op}-gone"] = head(op) + FAILED_READ

    p = out.setdefault("poll", {})
    p["poll-ready-third"] = head(0) + ok([0]) + ok([0x80]) + ok([0x85]) + ok([0x05])
    p["poll-times-out"] = head(0) + ok([0]) + ok([0x80]) + TIMEOUT
    p["poll-ack-flagged"] = head(0) + ok([0], flagged=True)
    p["poll-write-fails"] = head(0) + fail_write(0)
    p["poll-gone"] = head(0) + ok([0]) + ok([0xFF]) + FAILED_READ
    p["wait-clear-first"] = head(1) + ok([0xF7])
    p["wait-busy-then-clear"] = head(1) + ok([0x08]) + ok([0x0F]) + TIMEOUT + ok([0x00])
    p["wait-silent"] = head(1)
    p["wait-gone"] = head(1) + ok([0x08]) + FAILED_READ
    ACK = ok([0])
    r = out.setdefault("readback", {})
    # ReadTableA: args[0] % 4 == 2 takes the count from args[1] % 70.
    r["table-a-2"] = head(0, bytes([2, 2])) + ACK * 2 + ok(counting(6)) + ACK
    r["table-a-21"] = head(0, bytes([2, 21])) + ACK * 2 + ok(counting(60)) + raw(counting(64, 0x40)) + ACK
    r["table-a-further-times-out"] = head(0, bytes([2, 21])) + ACK * 2 + ok(counting(60)) + TIMEOUT + ACK
    r["table-a-first-flagged"] = head(0, bytes([2, 3])) + ACK * 2 + ok(counting(9), flagged=True) + ACK
    r["table-a-129"] = head(0, bytes([1, 129]))
    r["table-b-2-one-skipped"] = (head(1, bytes([2, 2])) + ACK + ACK + ok(counting(12)) + ACK
                                  + TIMEOUT + ACK + ok(counting(12, 0x80)) + ACK)
    r["table-b-1825"] = head(1, bytes([1, 0x21, 0x07]))
    r["table-b-gone"] = head(1, bytes([2, 3])) + ACK + ACK + FAILED_READ
    r["bytes-a-61"] = head(2, bytes([2, 61])) + ACK * 2 + ok(counting(60)) + raw(counting(64)) + ACK
    r["bytes-a-first-times-out"] = head(2, bytes([2, 10])) + ACK * 2 + TIMEOUT + ACK
    r["bytes-b-256"] = (head(3, bytes([1, 0, 1])) + ACK * 2 + ok(counting(60))
                        + b"".join(raw(counting(64, 16 * k)) for k in range(4)) + ACK)
    r["bytes-b-0"] = head(3, bytes([2, 0])) + ACK * 2 + ok([1]) + ACK
    r["bytes-null"] = head(2, bytes([2, 5]) + bytes(13) + b"\x0f") + ACK * 2 + ok(counting(5)) + ACK

    b = out.setdefault("block", {})
    # args: [mode, flag, value32 (4), value16 (4), dataLength (2), replyLength (2), seq, fill]
    def block(op, data_length, reply_length, mode=0, flag=1):
        return head(op, bytes([mode, flag, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0, 0,
                               data_length & 0xFF, data_length >> 8,
                               reply_length & 0xFF, reply_length >> 8, 7, 0xAA]))
    b["get-3-100"] = block(0, 3, 100) + ok(counting(60)) + raw(counting(64))
    b["get-44-61"] = block(0, 44, 61) + ok(counting(60)) + raw(counting(1))
    b["get-0-0"] = block(0, 0, 0, flag=0) + ok([1])
    b["get-495-1200"] = block(0, 495, 1200) + ok(counting(60)) + b"".join(raw(counting(64, k)) for k in range(18))
    b["get-further-times-out"] = block(0, 3, 200) + ok(counting(60)) + raw(counting(64)) + TIMEOUT
    b["get-request-write-fails"] = block(0, 100, 10) + fail_write(1)
    b["get-496"] = block(0, 496, 10)
    b["set-3"] = block(1, 3, 0) + ACK
    b["set-46-flagged"] = block(1, 46, 0, flag=2) + ok([0], flagged=True)
    b["set-497"] = block(1, 497, 0) + ACK
    b["set-498"] = block(1, 498, 0)
    b["set-second-report-fails"] = block(1, 200, 0) + fail_write(1)
    x = out.setdefault("transfers", {})
    # args: [mode, entriesA, word (4), xor (4), entriesB, count (2), 0, seq, fill]
    def transfer(op, entries_a=0, entries_b=0, count=0, mode=0):
        return head(op, bytes([mode, entries_a, 0x62, 0x78, 0x05, 0x00, 0x11, 0x22, 0x33, 0x44,
                               entries_b, count & 0xFF, count >> 8, 0, 250, 0x5A]))
    x["table-a-128"] = transfer(0, entries_a=128) + ACK * 3
    x["table-a-20-data-flagged"] = transfer(0, entries_a=20) + ACK * 2 + ok([0], flagged=True) + ACK
    x["table-a-open-fails"] = transfer(0, entries_a=3) + fail_write(0)
    x["table-b-3"] = transfer(1, entries_b=3) + ACK * 8
    x["table-b-index-flagged"] = transfer(1, entries_b=3) + ACK * 3 + ok([0], flagged=True)
    x["table-b-data-gone"] = transfer(1, entries_b=2) + ACK * 2 + FAILED_READ
    x["bytes-a-2"] = transfer(2, count=2) + ACK * 4
    x["bytes-a-64"] = transfer(2, count=64) + ACK * 4
    x["bytes-a-65"] = transfer(2, count=65)
    x["bytes-b-256"] = transfer(3, count=256) + ACK * 2 + fail_write(4)
    x["bytes-null"] = transfer(3, count=5, mode=0x40)
    x["block-504"] = transfer(4, count=504) + fail_write(7)
    x["block-all-ones"] = transfer(4, count=0xFFFF, mode=0x80)
    x["block-null-0"] = transfer(4, count=0, mode=0x40)
    return out



# ---- the emulator model ----

def control(no_ack=0, error=0, drop=0, disconnect=0, truncate=0, keep=0, ready=2, busy=2,
            error_onward=0, drop_onward=0):
    return bytes([no_ack | error_onward << 1 | drop_onward << 2, error, drop, disconnect,
                  truncate, keep, ready, busy])


def report(data):
    data = bytes(data)
    trimmed = data.rstrip(b"\0")
    if len(trimmed) <= 63:
        return bytes([0xC0 | len(trimmed)]) + trimmed
    return b"\x00" + data.ljust(64, b"\0")[:64]


def packet(flags, seq, code, params=b""):
    """The reports of one packet: header and 60 data bytes, then 64 per continuation."""
    body = bytes([code & 0xFF, code >> 8]) + bytes(params)
    out = report(bytes([flags, seq, len(body) & 0xFF, len(body) >> 8]) + body[:60])
    for i in range(60, len(body), 64):
        out += report(body[i:i + 64])
    return out


def write(code, params=b"", seq=0):
    return packet(0x40, seq, code, params)


def read(code, params=b""):
    return packet(0xC0, 0, code, params)


def take(n=1):
    out = b""
    while n > 0:
        k = min(n, 64)
        out += bytes([0x40 | (k - 1)])
        n -= k
    return out


def text(s):
    s = s.encode()
    return bytes([0x80 | len(s)]) + s


def le16(v):
    return bytes([v & 0xFF, v >> 8 & 0xFF])


def le32(v):
    return le16(v & 0xFFFF) + le16(v >> 16)


def block_header(flag, value32, value16, length):
    return bytes([flag]) + le32(value32) + b"\0\0\0\0" + le16(value16) + le16(length)


EMULATOR_SEEDS = {
    "status": control() + read(0x1A0A) + take() + read(0x1A0B) + take() + read(0x1A0C) + take(),
    "set_get": control()
    + write(0x1A11, bytes([3]) + le32(0x12345678) + b"\x09", 1) + take()
    + read(0x1A11, b"\x03") + take()
    + write(0x1A38, b"\x05\xa8", 2) + take() + read(0x1A38, b"\x05") + take()
    + write(0x1A16, b"\x00" + le32(0xF9093400) + le32(1), 3) + take()
    + read(0x1A16, le32(0xF9093400)) + take()
    + write(0x1A3A, b"\x01\x02", 4) + take() + read(0x1A3A) + take(),
    "table_a": control()
    + write(0x1A33, b"\x02") + write(0x1A32, b"\x00") + write(0x1A34, bytes(range(90)))
    + write(0x1A33, b"\x00") + take(4)
    + write(0x1A33, b"\x02") + write(0x1A32, b"\x00") + take(2) + read(0x1A34) + take(2)
    + write(0x1A33, b"\x00") + take(),
    "bytes_b": control()
    + write(0x1A33, b"\x01") + write(0x1A3F, b"\x00\x00") + write(0x1A34, bytes(range(256)))
    + take(3) + read(0x1A34) + take(5) + write(0x1A33, b"\x00") + take(),
    "table_b": control()
    + write(0x1A33, b"\x03") + write(0x1A3F, le16(1823)) + write(0x1A3E, bytes(range(12)))
    + take(3) + read(0x1A3E) + take() + write(0x1A33, b"\x00") + take(),
    "block": control()
    + packet(0x40, 0, 0x1A3B, block_header(0, 0x11223344, 0x5566, 100) + bytes(range(100))) + take()
    + read(0x1A3B, block_header(0, 0x11223344, 0x5566, 50) + le16(300) + bytes(50)) + take(5),
    "download": control(busy=3)
    + packet(0x00, 5, 0x0025, bytes(range(256)) + bytes(range(248)))
    + read(0x0015, b"\x00") + take() + read(0x0015, b"\x00") + take()
    + read(0x0015, b"\x0c") + take() + read(0x0015, b"\x0d") + take()
    + write(0x1A1A, b"\x00") + take() + read(0x1A1A) + take() + read(0x1A1A) + take()
    + read(0x1A1A) + take() + read(0x1AFF) + take(),
    "faults": control(error=2, drop=3, truncate=5, keep=1, disconnect=20)
    + read(0x1A0A) + read(0x1A0B) + read(0x1A0C) + take(3)
    + read(0x1A3B, block_header(1, 7, 7, 0) + le16(200)) + take(4)
    + write(0x1A02, b"\x05") + take(),
    "noack_onward": control(no_ack=1, drop=4, drop_onward=1)
    + write(0x1A02, b"\xff") + read(0x1A02) + take(2) + read(0x071C) + read(0x0205) + take(2),
    "malformed": control()
    + report(b"\xc0\x00\x01\x02\x0a\x1a") + report(b"\x40\x00\x00\x00") + report(b"\xc0\x00\x01\x00\x0a")
    + read(0x1234) + write(0x1A11, b"\x01") + report(b"\xe0\x00\x02\x00\x0a\x1a")
    + report(b"\x40\x01\x60\x00\x25\x00") + read(0x1A0A) + take(8),
    "settings": control()
    + text("noack,error=3+") + write(0x1A05, b"\x01") + read(0x1A05) + take(2)
    + text("hw=0x81,text=abc") + text("truncate=1:0,disconnect=9") + read(0x1A0A) + take(),
}



def write_corpus(folder, files):
    """Replaces `folder` with one file per {name: bytes}."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    for target, files in library_seeds().items():
        write_corpus(os.path.join(HERE, "corpus", target), files)
    write_corpus(os.path.join(ROOT, "sim", "fuzz", "corpus"), EMULATOR_SEEDS)


if __name__ == "__main__":
    main()
