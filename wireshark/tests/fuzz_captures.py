#!/usr/bin/env python3
"""Fuzz run of the dissector: mutated captures decoded by tshark must raise no Lua error.

usage: fuzz_captures.py --tshark TSHARK --dissector hidctl.lua --catalogue CATALOGUE_DIR
                        [--seeds DIR] [--seed N] [--cases N] [--jobs N] [--keep DIR] [--case I]

Seed captures: every .pcapng under --seeds (the captures the dissector's tests decoded), and
an exchange of every command of the catalogue (its write and acknowledgement, its read request
and a reply) with packets of several reports. Each case is a window of one seed's reports,
with or without the device descriptor, mutated one to four times: bytes flipped, a report cut
(by the device or by the capture), a header's length or flags changed, a report body made
random, reports dropped, repeated, swapped, turned round or taken from another seed, time
stamps out of order. Every case has a USB address of its own, so that many cases share one
capture file and one tshark run, and each is decoded as if alone.

Each capture is decoded twice: in two passes (`tshark -2`, as Wireshark's display does) and
in one (as a live capture is). A case fails when its frames show a Lua error, an expert info
of severity Error/Undecoded, or a dissector bug, or when tshark says anything about the
dissector on its standard error. The cases follow from --seed alone: `--case I` runs case I
only, and --keep DIR writes each failing case to DIR/case-I.pcapng.

Prints one line "PASS ..." or the failing cases, and exits 0 or 1.
"""
import argparse
import concurrent.futures
import glob
import os
import random
import re
import subprocess
import sys
import tempfile
import time

from captures import (CONTROL_IN, IN, OUT, XFER_INTERRUPT, ENDPOINT_IN, ENDPOINT_OUT, descriptor_records,
                      read_records, rep, report_record, write_records)

CASES_PER_CAPTURE = 100
KEEP = 50                 # failing cases written out at most
WINDOW = (1, 24)          # reports per case, before mutations add or drop some
SEED_RECORDS = 4000       # records kept of one seed capture (a long download needs no more)

# Header values where the dissector's decisions change: no length, the first report's 60 data
# bytes and one more, two reports' worth, the longest host packet and one more, the widest.
LENGTHS = (0, 1, 2, 3, 4, 59, 60, 61, 62, 123, 124, 125, 126, 255, 256, 384, 511, 512, 513, 4096, 65535)
FLAGS = (0x00, 0x40, 0x80, 0xC0, 0x20, 0x60, 0xA0, 0xE0, 0x18, 0xFF, 0x47)
ERROR_TEXT = re.compile(r"Lua Error|Error/Undecoded|Dissector bug|hidctl\.lua:\d+")


# ---- seeds ----

def catalogue_seeds(catalogue_dir):
    """A capture's records per command: its write and acknowledgement, its read request and a
    reply of its fields' length; and packets of several reports both ways."""
    sys.path.insert(0, os.path.abspath(catalogue_dir))
    import catalogue
    rng = random.Random("catalogue seeds")
    request_length = {"plain": 0, "selector": 1, "index": 1, "address": 4, "block": 13}
    seeds = []
    for command in catalogue.load():
        code = bytes([command.code & 0xFF, command.code >> 8])
        reports = []
        if command.set is not None:
            params = rng.randbytes(min(command.length, 62))
            flags = 0x40 if command.set.ack else 0x00
            reports.append((OUT, rep(flags, 3, 2 + command.length, code + params)))
            if command.set.ack:
                reports.append((IN, rep(0x40, 3, 1, b"\0")))
        if command.get is not None:
            params = bytes([command.get.selector]) if command.get.selector is not None else \
                rng.randbytes(request_length.get(command.get.request, 0))
            reports.append((OUT, rep(0xC0, 0, 2 + len(params), code + params)))
            end = max([1] + [(f.offset or 0) + (f.width or 60) for f in command.get.fields])
            length = min(end, 60)
            reports.append((IN, rep(0xC0, 0, length, rng.randbytes(length))))
        if reports:
            seeds.append((f"catalogue {command.name}", to_records(reports)))
    # A write of 0x0025 in 8 reports (504 data bytes) and a reply of 0x1A34 in 7 (384 bytes).
    long_write = b"\x25\x00" + rng.randbytes(504)
    reports = [(OUT, rep(0x40, 7, len(long_write), long_write[:60]))]
    reports += [(OUT, long_write[i:i + 64].ljust(64, b"\0")) for i in range(60, len(long_write), 64)]
    reports.append((IN, rep(0x40, 7, 1, b"\0")))
    reply = rng.randbytes(384)
    reports += [(OUT, rep(0xC0, 0, 2, b"\x34\x1a")), (IN, rep(0xC0, 0, len(reply), reply[:60]))]
    reports += [(IN, reply[i:i + 64].ljust(64, b"\0")) for i in range(60, len(reply), 64)]
    seeds.append(("catalogue packets of several reports", to_records(reports)))
    return seeds


def to_records(reports):
    return [report_record(direction, data, 0) for direction, data in reports]


def file_seeds(folder):
    seeds = []
    for path in sorted(glob.glob(os.path.join(folder, "**", "*.pcapng"), recursive=True)):
        records = [r for r in read_records(path) if r.is_report][:SEED_RECORDS]
        if records:
            seeds.append((os.path.relpath(path, folder), records))
    return seeds


# ---- mutations ----

def pick(rng, reports):
    return rng.randrange(len(reports)) if reports else None


def flip(rng, reports, _):
    i = pick(rng, reports)
    if i is None or not reports[i].data:
        return "flip (nothing)"
    data = bytearray(reports[i].data)
    at = [rng.randrange(len(data)) for _ in range(rng.randint(1, 3))]
    for k in at:
        data[k] ^= 1 << rng.randrange(8) if rng.random() < 0.7 else rng.randrange(1, 256)
    reports[i] = reports[i].copy(data=bytes(data))
    return f"flip report {i} bytes {at}"


def cut_by_device(rng, reports, _):
    """A report shorter than 64 bytes, as the device sent it."""
    i = pick(rng, reports)
    if i is None:
        return "cut (nothing)"
    n = rng.choice((0, 1, 2, 3, 4, 5, 6, 10, 20, 63, rng.randrange(64)))
    n = min(n, len(reports[i].data))
    reports[i] = reports[i].copy(data=reports[i].data[:n], urb_length=n)
    return f"report {i} cut to {n} bytes"


def cut_by_capture(rng, reports, _):
    """A report of 64 bytes of which the capture kept fewer (a snapshot length)."""
    i = pick(rng, reports)
    if i is None:
        return "snap (nothing)"
    n = rng.choice((0, 1, 3, 4, 5, 8, 33, rng.randrange(64)))
    n = min(n, len(reports[i].data))
    r = reports[i]
    reports[i] = r.copy(data=r.data[:n], left_out=len(r.data) - n)
    return f"report {i} captured {n} bytes of {len(r.data)}"


def length(rng, reports, _):
    i = pick(rng, reports)
    if i is None or len(reports[i].data) < 4:
        return "length (nothing)"
    value = rng.choice(LENGTHS) if rng.random() < 0.8 else rng.randrange(65536)
    data = bytearray(reports[i].data)
    data[2:4] = value.to_bytes(2, "little")
    reports[i] = reports[i].copy(data=bytes(data))
    return f"report {i} length {value}"


def flags(rng, reports, _):
    i = pick(rng, reports)
    if i is None or not reports[i].data:
        return "flags (nothing)"
    value = rng.choice(FLAGS)
    reports[i] = reports[i].copy(data=bytes([value]) + reports[i].data[1:])
    return f"report {i} flags 0x{value:02X}"


def body(rng, reports, _):
    i = pick(rng, reports)
    if i is None:
        return "body (nothing)"
    keep = rng.choice((0, 2, 4, 6))
    data = reports[i].data[:keep] + rng.randbytes(max(0, len(reports[i].data) - keep))
    if rng.random() < 0.3:
        data = data[:4] + bytes(rng.choice(b"\x00\x20\x41\xff") for _ in range(len(data) - 4))
    reports[i] = reports[i].copy(data=data)
    return f"report {i} body random after {keep} bytes"


def drop(rng, reports, _):
    i = pick(rng, reports)
    if i is None:
        return "drop (nothing)"
    del reports[i]
    return f"report {i} dropped"


def repeat(rng, reports, _):
    i = pick(rng, reports)
    if i is None:
        return "repeat (nothing)"
    reports.insert(i, reports[i].copy())
    return f"report {i} twice"


def swap(rng, reports, _):
    if len(reports) < 2:
        return "swap (nothing)"
    i = rng.randrange(len(reports) - 1)
    reports[i], reports[i + 1] = reports[i + 1], reports[i]
    return f"reports {i} and {i + 1} swapped"


def turn(rng, reports, _):
    """A report in the other direction."""
    i = pick(rng, reports)
    if i is None:
        return "turn (nothing)"
    r = reports[i]
    inbound = r.endpoint & 0x80
    reports[i] = r.copy(endpoint=ENDPOINT_OUT if inbound else ENDPOINT_IN, kind="S" if inbound else "C")
    return f"report {i} turned {'out' if inbound else 'in'}"


def control(rng, reports, _):
    """A report on the control endpoint (not the protocol's)."""
    i = pick(rng, reports)
    if i is None:
        return "control (nothing)"
    reports[i] = report_record(CONTROL_IN, reports[i].data, 0)
    return f"report {i} on endpoint 0"


def splice(rng, reports, seeds):
    name, other = rng.choice(seeds)
    start = rng.randrange(len(other))
    taken = [r.copy() for r in other[start:start + rng.randint(1, 4)]]
    at = rng.randint(0, len(reports))
    reports[at:at] = taken
    return f"{len(taken)} reports of {name} at {at}"


def times(rng, reports, _):
    """Time stamps out of order: answers before their requests."""
    order = list(range(len(reports)))
    rng.shuffle(order)
    for r, k in zip(reports, order):
        r.micros = k
    return "time stamps shuffled"


MUTATIONS = (flip, flip, cut_by_device, cut_by_capture, length, length, flags, body, body, drop, repeat, swap,
             turn, control, splice, times)


def make_case(seed, index, seeds):
    """Case `index` of run `seed`: (records at bus 0, device 0, description)."""
    rng = random.Random(f"{seed}/{index}")
    name, records = rng.choice(seeds)
    count = rng.randint(*WINDOW)
    start = rng.randrange(max(1, len(records) - count + 1))
    reports = [r.copy() for r in records[start:start + count]]
    for k, r in enumerate(reports):
        r.micros = k
    chosen = [MUTATIONS[rng.randrange(len(MUTATIONS))] for _ in range(rng.randint(1, 4))]
    done = [mutate(rng, reports, seeds) for mutate in chosen]
    descriptors = rng.random() < 0.8
    head = descriptor_records() if descriptors else []
    description = f"{name} reports {start}..{start + count - 1}" + ("" if descriptors else ", no descriptors") \
        + "; " + "; ".join(done)
    return head + reports, description


def place(records, case_number, first_micros):
    """The case's records at a USB address of its own (bus and device), after `first_micros`."""
    bus, device = 1 + case_number // 120, 1 + case_number % 120
    return [r.copy(bus=bus, device=device, micros=first_micros + 1000 * r.micros) for r in records]


# ---- running tshark ----

def decode(tshark, dissector, capture, two_pass, env):
    cmd = [tshark, "-n", "-r", capture, "-X", "lua_script:" + dissector, "-V"] + (["-2"] if two_pass else [])
    r = subprocess.run(cmd, capture_output=True, env=env, timeout=120)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def errors_by_frame(text):
    """{frame number: [lines naming an error]} of tshark -V output."""
    found, frame = {}, None
    for line in text.splitlines():
        m = re.match(r"Frame (\d+):", line)
        if m:
            frame = int(m.group(1))
        elif ERROR_TEXT.search(line):
            found.setdefault(frame, []).append(line.strip())
    return found


def stderr_faults(text):
    return [line for line in text.splitlines() if ERROR_TEXT.search(line) or "hidctl" in line or "Lua" in line]


def run_capture(args, env, folder, batch, cases):
    """Writes the cases into one capture and decodes it both ways; (frames, reports, faults),
    faults = [(case index, mode, lines)]."""
    records, owner = [], {}
    for index, (case_records, _) in cases:
        for r in place(case_records, index % CASES_PER_CAPTURE, 1000000 * (1 + len(owner))):
            records.append(r)
            owner[len(records)] = index
    capture = os.path.join(folder, f"batch-{batch}.pcapng")
    write_records(capture, records)
    faults = []
    for two_pass in (True, False):
        mode = "two passes" if two_pass else "one pass"
        code, out, err = decode(args.tshark, args.dissector, capture, two_pass, env)
        if code != 0:
            faults.append((None, mode, [f"tshark exited {code}"] + err.splitlines()[-5:]))
        for line in stderr_faults(err):
            faults.append((None, mode, [line]))
        for frame, lines in errors_by_frame(out).items():
            faults.append((owner.get(frame), mode, [f"frame {frame}: " + line for line in lines]))
    return len(records), sum(1 for r in records if r.transfer == XFER_INTERRUPT), faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tshark", default="tshark")
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--catalogue", required=True)
    parser.add_argument("--seeds", help="a folder of seed captures (.pcapng, searched recursively)")
    parser.add_argument("--seed", type=int, default=1, help="the run's seed: the cases follow from it")
    parser.add_argument("--cases", type=int, default=2000)
    parser.add_argument("--case", type=int, help="run this case only")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--keep", help="write each failing case to KEEP/case-I.pcapng")
    args = parser.parse_args()

    started = time.monotonic()
    seeds = catalogue_seeds(args.catalogue)
    seed_files = file_seeds(args.seeds) if args.seeds else []
    seeds += seed_files
    indexes = [args.case] if args.case is not None else list(range(args.cases))
    cases = [(i, make_case(args.seed, i, seeds)) for i in indexes]
    batches = [cases[k:k + CASES_PER_CAPTURE] for k in range(0, len(cases), CASES_PER_CAPTURE)]

    env = dict(os.environ)
    with tempfile.TemporaryDirectory() as folder:
        env.setdefault("WIRESHARK_CONFIG_DIR", os.path.join(folder, "wireshark"))
        os.makedirs(env["WIRESHARK_CONFIG_DIR"], exist_ok=True)
        with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
            results = list(pool.map(lambda b: run_capture(args, env, folder, b[0], b[1]), enumerate(batches)))
    frames = sum(r[0] for r in results)
    reports = sum(r[1] for r in results)
    faults = [f for r in results for f in r[2]]
    seconds = time.monotonic() - started
    summary = (f"{len(cases)} cases of seed {args.seed} from {len(seeds)} seeds ({len(seed_files)} captures), "
               f"{frames} frames ({reports} reports) in {len(batches)} captures, decoded in two passes and "
               f"in one, {seconds:.0f} s")
    if not faults:
        print("PASS no Lua error: " + summary)
        return 0
    descriptions = dict(cases)
    failing = sorted({f[0] for f in faults if f[0] is not None})
    print(f"FAIL {len(failing)} cases raised errors: {summary}")
    for index, mode, lines in faults[:40]:
        where = f"case {index}" if index is not None else "tshark"
        print(f"  {where} ({mode}): " + " | ".join(lines)[:400])
    for index in failing[:10]:
        print(f"  case {index}: {descriptions[index][1]}")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        for index in failing[:KEEP]:
            write_records(os.path.join(args.keep, f"case-{index}.pcapng"), place(descriptions[index][0], 0, 1000000))
        print(f"  kept {min(len(failing), KEEP)} cases as {args.keep}/case-I.pcapng")
    print(f"  again: {os.path.basename(sys.argv[0])} --seed {args.seed} --case {failing[0] if failing else 0} ...")
    return 1


if __name__ == "__main__":
    sys.exit(main())
