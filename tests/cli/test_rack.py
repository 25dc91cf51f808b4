#!/usr/bin/env python3
"""hidctl on several emulated units at once (-d all, -d given again): every unit answers with
its own values under its own name, JSON lines name it in "device", the exit status says
whether every unit succeeded, one capture holds each unit at its own address, and a signal
stops a long library call between two packets with the transfer closed.

usage: test_rack.py BUILD_CLI_DIR   (the folder holding hidctl and hidctl-sim)
"""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

CLI_DIR = None
UNITS = ["SIM0001", "SIM0002", "SIM0003", "SIM0004"]
PATHS = {"SIM0001": "hidctl-sim:0451:6401", "SIM0002": "hidctl-sim:0451:6401:2",
         "SIM0003": "hidctl-sim:0451:6401:3", "SIM0004": "hidctl-sim:0451:6401:4"}
TIMEOUT = 30  # seconds: a run that hangs fails


def by_unit(text):
    """{unit: [its lines]} of prefixed output; a line with no known prefix is an error."""
    lines = {}
    for line in text.splitlines():
        name, sep, rest = line.partition(": ")
        assert sep and (name in PATHS or name in PATHS.values()), "line without a unit: %r" % line
        lines.setdefault(name, []).append(rest)
    return lines


def pcapng_records(data):
    """The usbmon records of a pcapng file: (address, type, endpoint, data, comment)."""
    records = []
    at = 0
    while at < len(data):
        kind, length = struct.unpack_from("<II", data, at)
        body = data[at + 8:at + length - 4]
        if kind == 6:  # enhanced packet block
            captured = struct.unpack_from("<I", body, 12)[0]
            record = body[20:20 + captured]
            options = body[20 + (captured + 3) // 4 * 4:]
            comment = ""
            while len(options) >= 4:
                code, size = struct.unpack_from("<HH", options)
                if code == 1:
                    comment = options[4:4 + size].decode()
                if code == 0:
                    break
                options = options[4 + (size + 3) // 4 * 4:]
            urb_type, _, endpoint, address = struct.unpack_from("<cBBB", record, 8)
            records.append((address, urb_type, endpoint, record[64:], comment))
        at += length
    return records


class Rack(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("HIDCTL_SIM", "HIDCTL_SIM_FAULTS", "HIDCTL_SIM_CONFIG")}
        self.env["HIDCTL_SIM_STATE"] = self.path("units.state")
        self.env["HIDCTL_SIM_DEVICES"] = "4"

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def run_cli(self, *args, stdin=None, env=None):
        cmd = [os.path.join(CLI_DIR, "hidctl"), "--sim"] + list(args)
        return subprocess.run(cmd, input=stdin, capture_output=True, env=env or self.env, timeout=TIMEOUT)

    def ok(self, *args, **kw):
        r = self.run_cli(*args, **kw)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stderr.decode()}")
        return r.stdout.decode()

    def give_each_unit_its_own_value(self):
        """Unit k holds 1A11 index 1 = 1000 + k, set through that unit alone."""
        for k, unit in enumerate(UNITS, 1):
            self.ok("-d", unit, "set", "1A11", "index=1", "value=%d" % (1000 + k), "extra=%d" % k)

    # ---- every unit, its own answer, its own name ----

    def test_each_unit_answers_with_its_own_values_under_its_name(self):
        self.give_each_unit_its_own_value()
        own = {unit: ["index=1", "value=0x%X" % (1000 + k), "extra=%d" % k] for k, unit in enumerate(UNITS, 1)}
        cases = [
            # (the -d words, the units that answer)
            (["-d", "all"], UNITS),
            (["-d", "SIM0002", "-d", PATHS["SIM0004"]], ["SIM0002", "SIM0004"]),
            # a unit named twice, by serial and by path, runs once
            (["-d", "SIM0003", "-d", PATHS["SIM0003"], "-d", "SIM0001"], ["SIM0003", "SIM0001"]),
            (["-d", "all", "-d", "SIM0002"], UNITS),
        ]
        for words, units in cases:
            with self.subTest(words=words):
                self.assertEqual(by_unit(self.ok(*words, "get", "1A11", "1")), {u: own[u] for u in units})
                lines = [json.loads(line) for line in self.ok("--json", *words, "get", "1A11", "1").splitlines()]
                self.assertEqual(sorted(line["device"] for line in lines), sorted(units))
                for line in lines:
                    self.assertEqual(list(line)[:2], ["device", "command"])
                    self.assertEqual(line["value"], 1000 + UNITS.index(line["device"]) + 1, line)

    def test_a_set_reaches_every_unit_and_only_the_units_named(self):
        self.give_each_unit_its_own_value()
        self.assertEqual(self.ok("-d", "SIM0001", "-d", "SIM0003", "set", "1A11", "index=1", "value=7", "extra=0"), "")
        values = by_unit(self.ok("-d", "all", "get", "1A11", "1"))
        self.assertEqual({u: v[1] for u, v in values.items()},
                         {"SIM0001": "value=0x7", "SIM0002": "value=0x3EA", "SIM0003": "value=0x7", "SIM0004": "value=0x3EC"})

    def test_standard_input_reaches_every_unit(self):
        self.ok("-d", "all", "table", "a", "load", "-", "upload", stdin=b"bits8to11=5 flag17=1\nbits8to11=2\n")
        dumps = by_unit(self.ok("-d", "all", "table", "a", "read", "2", "dump"))
        self.assertEqual(set(dumps), set(UNITS))
        for unit, lines in dumps.items():
            self.assertEqual([line.split()[2] for line in lines], ["bits8to11=5", "bits8to11=2"], unit)

    def test_commands_without_a_device_run_once_without_a_name(self):
        self.assertEqual(self.ok("-d", "all", "get", "1A11", "--help"), self.ok("get", "1A11", "--help"))
        self.assertEqual(len(json.loads(self.ok("-d", "all", "--json", "devices"))["devices"]), 4)

    def test_the_trace_and_the_librarys_lines_carry_the_unit(self):
        r = self.run_cli("-d", "all", "--trace", "set", "1A11", "index=1", "value=2", "extra=3")
        self.assertEqual(r.returncode, 0, r.stderr)
        traced = by_unit(r.stderr.decode())
        self.assertEqual(set(traced), set(UNITS))
        for unit, lines in traced.items():
            self.assertEqual(len(lines), 2, lines)
            self.assertRegex(lines[0], r"^ *\d+\.\d{6} > 00 40 [0-9a-f]{2} 08 00 11 1a 01 02 00 00 00 03( 00){52}$")

    # ---- names that find no unit, results that would collide ----

    def test_refusals_before_anything_is_sent(self):
        self.give_each_unit_its_own_value()
        cases = [
            # (arguments, exit code, text of the message)
            (["-d", "SIM0001", "-d", "SIM0009", "set", "1A11", "index=1", "value=0", "extra=0"], 3,
             "no device 0451:6401 with the path or serial 'SIM0009'"),
            (["-d", "all", "set", "1A11", "index=1", "value=0"], 2, "missing extra"),
            (["-d", "all", "bytes", "a", "read", "4"], 2, "with several units the bytes go to --json"),
            (["-d", "all", "bytes", "a", "read", "4", self.path("out.bin")], 2,
             "with several units, a result file names {unit}"),
            (["-d", "all", "--capture", self.path("no/such/dir.pcapng"), "status"], 2, "--capture: cannot write"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.exists(self.path("out.bin")))
        self.assertEqual({u: v[1] for u, v in by_unit(self.ok("-d", "all", "get", "1A11", "1")).items()},
                         {u: "value=0x%X" % (1000 + k) for k, u in enumerate(UNITS, 1)})

    def test_result_files_name_each_unit(self):
        for k, unit in enumerate(UNITS, 1):
            self.ok("-d", unit, "bytes", "a", "upload", "-", stdin=bytes([k] * 4))
        self.assertEqual(self.ok("-d", "all", "bytes", "a", "read", "4", self.path("{unit}.bin")), "")
        for k, unit in enumerate(UNITS, 1):
            with open(self.path(unit + ".bin"), "rb") as f:
                self.assertEqual(f.read(), bytes([k] * 4))
        lines = [json.loads(line) for line in self.ok("-d", "all", "--json", "bytes", "a", "read", "4").splitlines()]
        self.assertEqual({line["device"]: line["bytes"] for line in lines},
                         {unit: bytes([k] * 4).hex() for k, unit in enumerate(UNITS, 1)})

    # ---- the exit status: every unit, or a summary of those that failed ----

    def test_one_unit_that_differs_fails_the_run_and_is_named(self):
        self.ok("-d", "SIM0001", "profile", "save", self.path("bench.toml"), "--index", "1A11=1")
        self.ok("-d", "all", "profile", "apply", self.path("bench.toml"))
        self.assertEqual(self.run_cli("-d", "all", "profile", "diff", self.path("bench.toml")).returncode, 0)
        self.ok("-d", "SIM0003", "set", "1A11", "index=1", "value=5", "extra=0")
        r = self.run_cli("-d", "all", "profile", "diff", self.path("bench.toml"))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(by_unit(r.stdout.decode()), {"SIM0003": ["1A11 index=1 value: 0x00000000 -> 0x00000005"]})
        self.assertTrue(r.stderr.decode().endswith("hidctl: 1 of 4 units failed: SIM0003 (failed)\n"), r.stderr)

    def test_units_the_device_refuses_are_each_said_and_summed_up(self):
        env = dict(self.env, HIDCTL_SIM_FAULTS="error=1+")
        r = self.run_cli("-d", "SIM0002", "-d", "SIM0004", "get", "1A11", "1", env=env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, b"")
        lines = r.stderr.decode().splitlines()
        self.assertEqual(sorted(lines[:2]), ["SIM0002: hidctl: get 1A11: the device refused or did not answer",
                                             "SIM0004: hidctl: get 1A11: the device refused or did not answer"])
        self.assertEqual(lines[2:], ["hidctl: 2 of 2 units failed: SIM0002 (failed), SIM0004 (failed)"])

    def test_profile_apply_reaches_every_unit_at_once(self):
        self.ok("-d", "SIM0001", "set", "1A11", "index=1", "value=0x5150", "extra=4")
        self.ok("-d", "SIM0001", "set", "1A35", "value=0x7FFFF")
        self.ok("-d", "SIM0001", "profile", "save", self.path("bench.toml"), "--index", "1A11=1")
        out = by_unit(self.ok("-d", "all", "profile", "apply", self.path("bench.toml")))
        self.assertEqual(set(out), set(UNITS))
        self.assertTrue(all(len(lines) == 1 and lines[0].startswith("applied=") for lines in out.values()), out)
        for unit in UNITS:
            self.assertEqual(self.ok("-d", unit, "get", "1A11", "1"), "index=1\nvalue=0x5150\nextra=4\n")
            self.assertEqual(self.ok("-d", unit, "get", "1A35"), "value=0x7FFFF\n")

    # ---- one capture, each unit at its own address ----

    def test_a_capture_of_several_units_keeps_each_at_its_own_address(self):
        capture = self.path("rack.pcapng")
        self.ok("-d", "all", "--capture", capture, "set", "1A11", "index=1", "value=2", "extra=3")
        with open(capture, "rb") as f:
            records = pcapng_records(f.read())
        named = {address: comment for address, _, _, _, comment in records if comment}
        self.assertEqual(named, {k: "hidctl unit %s at %s" % (u, PATHS[u]) for k, u in enumerate(UNITS, 1)})
        for address in range(1, 5):
            with self.subTest(address=address):
                outs = [data for a, kind, endpoint, data, _ in records if a == address and endpoint == 0x01]
                ins = [data for a, kind, endpoint, data, _ in records if a == address and endpoint == 0x81]
                self.assertEqual(len(outs), 1)
                self.assertEqual(outs[0][0], 0x40)
                self.assertEqual(outs[0][2:12].hex(), "0800111a010200000003")
                self.assertEqual(len(ins), 1)
                self.assertEqual(ins[0][1], outs[0][1])  # the acknowledgement of its own packet

    # ---- SIGINT and SIGTERM in the middle of a long library call ----

    def interrupted_upload(self, words, signum):
        """table b upload of 1824 entries with --trace into a pipe read only after the signal,
        so that the upload is blocked between two reports when it comes."""
        with open(self.path("b.txt"), "w") as f:
            f.write("".join("bits8to11=%d word1=%d word2=7\n" % (1 + i % 8, i) for i in range(1824)))
        cmd = [os.path.join(CLI_DIR, "hidctl"), "--sim", "--trace", *words, "table", "b", "load",
               self.path("b.txt"), "upload"]
        with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env) as p:
            try:
                first = os.read(p.stderr.fileno(), 1)  # the upload has begun (or the program ended)
                time.sleep(0.3)
                self.assertIsNone(p.poll(), "the upload did not block on its trace")
                p.send_signal(signum)
                out, err = p.communicate(timeout=TIMEOUT)
            finally:
                p.kill()
        return p.returncode, out, (first + err).decode()

    def test_an_interrupted_upload_stops_between_packets_and_closes_the_transfer(self):
        closing = re.compile(r"^ *[0-9.]+ > 00 40 [0-9a-f]{2} 03 00 33 1a 00( 00){57}$")
        sent = re.compile(r"^ *[0-9.]+ > ")
        cases = [
            # (the -d words, signal, exit code, the units)
            (["-d", "SIM0002"], signal.SIGINT, 130, None),
            (["-d", "all"], signal.SIGTERM, 143, UNITS),
        ]
        for words, signum, code, units in cases:
            with self.subTest(words=words, signal=signum):
                returncode, out, err = self.interrupted_upload(words, signum)
                self.assertEqual(returncode, code, err[-500:])
                self.assertEqual(out, b"")
                if units is None:
                    traced = {None: err.splitlines()}
                    self.assertTrue(err.endswith("hidctl: table b upload: interrupted\n"), err[-300:])
                else:
                    body, summary = err.rsplit("hidctl: 4 of 4 units failed: ", 1)
                    self.assertEqual(summary, ", ".join(u + " (interrupted)" for u in UNITS) + "\n")
                    traced = by_unit(body)
                    self.assertEqual(set(traced), set(units))
                for unit, lines in traced.items():
                    reports = [line for line in lines if sent.match(line)]
                    # stopped well before the end: 1824 entries take 3650 packets
                    self.assertLess(len(reports), 3000, unit)
                    self.assertRegex(reports[-1], closing, unit)
                    if units is not None:
                        self.assertEqual(lines[-1], "hidctl: table b upload: interrupted", unit)
                # the units answer truly afterwards
                self.assertEqual(by_unit(self.ok("-d", "all", "get", "1A11", "1")).keys(), set(UNITS))


if __name__ == "__main__":
    CLI_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
