#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/.

Each input is: one operation byte, 16 argument bytes, then device records (see harness.h):
a tag byte 3 (well-formed reply), 4 (flagged reply), 5 (timeout), 6 (failed read), 7 (failed
write) or 0 (raw 64-byte report), with their bytes. Run it again after changing the format.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))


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


def seeds():
    out = {}
    g = out.setdefault("getters", {})
    for op in range(48):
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
    return out


def main():
    for target, files in seeds().items():
        folder = os.path.join(HERE, "corpus", target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
