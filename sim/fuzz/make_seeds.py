#!/usr/bin/env python3
"""Writes the seed corpus of sim_model_fuzz into sim/fuzz/corpus/.

Each input is 8 control bytes (faults and poll counts) and then operations, as model_fuzz.cpp
describes: reports the host sends, takes, and settings texts. The reports are framed the way
the library frames them. Run it again after changing the format.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))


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


SEEDS = {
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


def main():
    out = os.path.join(HERE, "corpus")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
