#!/usr/bin/env python3
"""The dissector under tshark: captures made by `hidctl --sim --capture` decode to the values
the tool itself reports (--json), and malformed captures decode with expert warnings and no
Lua error.

usage: test_dissector.py --tshark TSHARK --dissector hidctl.lua --hidctl BUILD/cli/hidctl
                         --catalogue CATALOGUE_DIR [--save-captures DIR]
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from captures import CONTROL_IN, IN, OUT, ack, rep, write_capture
from tshark_json import decode

ARGS = None
CATALOGUE = None

# hidctl.kind values
WRITE, WRITE0, READ, REPLY, ACK, ERROR_REPLY, ERROR_ACK, CONTINUATION = range(1, 9)


def tshark(capture, env):
    if ARGS.save_captures:
        os.makedirs(ARGS.save_captures, exist_ok=True)
        kept = len(os.listdir(ARGS.save_captures))
        shutil.copyfile(capture, os.path.join(ARGS.save_captures, f"{kept:04d}-{os.path.basename(capture)}"))
    return decode(ARGS.tshark, ARGS.dissector, capture, env)


def assert_clean(test, frames, text):
    """No Lua error anywhere, and nothing the dissector left undecoded."""
    errors = sorted({line.strip() for line in text.splitlines() if "Lua Error" in line})
    test.assertEqual(errors, [], "tshark printed Lua errors")
    for f in frames:
        test.assertNotIn("_ws.lua.error", [k for k, _ in f.fields], f.hidctl())


# ---- the catalogue ----

def load_catalogue():
    sys.path.insert(0, os.path.abspath(ARGS.catalogue))
    import catalogue
    return catalogue.load()


def sample(field, salt):
    """A value inside the field's range with several bits set, different per field."""
    if field.choices:
        return field.choices[salt % len(field.choices)]
    if field.truth:
        return 1 - salt % 2  # 1|0: the tool takes it for truth values and for 0-1 numbers alike
    lo, hi = field.min, field.max
    if hi - lo < 3:
        return hi if salt % 2 == 0 else lo
    return min(hi, (lo + (hi - lo) * (3 + (7 * salt) % 11) // 16) | 1)


# Values the device accepts in a narrower range than the field's width.
ACCEPTED = {"1A33": {"selector": 2}}


def tool_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def as_number(value):
    """Tool JSON value or tshark field text -> comparable value."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    try:
        return int(value, 0)
    except (TypeError, ValueError):
        return value


class Dissector(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = dict(os.environ)
        for name in ("HIDCTL_SIM", "HIDCTL_SIM_FAULTS", "HIDCTL_SIM_CONFIG"):
            self.env.pop(name, None)
        self.env["HIDCTL_SIM_STATE"] = self.path("device.state")
        # tshark's own settings from a folder of ours: no personal preferences or plugins.
        self.env["WIRESHARK_CONFIG_DIR"] = self.path("wireshark")
        os.makedirs(self.env["WIRESHARK_CONFIG_DIR"])
        self.runs = 0

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def hidctl(self, *args, code=0, stdin=None):
        """Runs the tool against the emulator with a capture; (JSON results, frames)."""
        self.runs += 1
        capture = self.path(f"run{self.runs}.pcapng")
        r = subprocess.run([ARGS.hidctl, "--sim", "--json", "--capture", capture, *args], input=stdin,
                           capture_output=True, env=self.env, timeout=120)
        if code is None and r.returncode == 2 and b"unknown device command" in r.stderr:
            return None, None
        self.assertEqual(r.returncode, code or 0, f"hidctl {' '.join(args)}: {r.stderr.decode()}")
        results = [json.loads(line) for line in r.stdout.decode().splitlines() if line.startswith("{")]
        frames, text = tshark(capture, self.env)
        assert_clean(self, frames, text)
        return results, [f for f in frames if f.kind is not None]

    def packets(self, frames):
        """Frames that end a packet (the whole packet is decoded there)."""
        return [f for f in frames if f.kind != CONTINUATION and f.get("hidctl.reassembled_in") is None]

    def assert_exchanges(self, frames):
        """Every packet decoded, every request answered, no warning."""
        for f in frames:
            self.assertEqual(f.experts, [], f.hidctl())
            self.assertIsNone(f.get("_ws.malformed"), f.hidctl())
        for f in self.packets(frames):
            if f.kind in (WRITE, READ):
                self.assertIsNotNone(f.get("hidctl.response_in"), f.hidctl())
            if f.kind in (WRITE, WRITE0, READ):
                self.assertIsNotNone(f.get("hidctl.command_name"), f.hidctl())

    # ---- every command: the tool's values and the decoded fields agree ----

    def test_every_command_decodes_to_the_tools_values(self):
        cat = CATALOGUE
        checked, unknown = [], []
        for salt, command in enumerate(cat):
            key = command.name.lower()
            with self.subTest(command=command.name):
                index_args = []
                settable = command.set is not None and command.set.function is not None and \
                    all(f.type in ("int", "bool") for f in command.set.inputs)
                if settable:
                    values = {f.name: sample(f, salt + i) for i, f in enumerate(command.set.inputs)}
                    values.update(ACCEPTED.get(command.name, {}))
                    _, frames = self.hidctl("set", command.name,
                                            *[f"{k}={tool_value(v)}" for k, v in values.items()])
                    self.assert_exchanges(frames)
                    writes = [f for f in self.packets(frames) if f.get("hidctl.command_name") == command.name
                              and f.kind in (WRITE, WRITE0)]
                    self.assertTrue(writes, f"no write of {command.name} decoded")
                    write = writes[0]
                    self.assertEqual(write.kind, WRITE if command.set.ack else WRITE0)
                    for name, value in values.items():
                        self.assertEqual(as_number(write.get(f"hidctl.{key}.set.{name}")), as_number(value),
                                         f"{command.name} set {name}: {write.hidctl()}")
                    if command.get is not None and command.get.request in ("index", "address"):
                        index_args = [str(as_number(values.get(command.get.index.name, 0)))]
                    checked.append(command.name + " set")
                if command.get is not None and command.get.function is not None:
                    if command.get.request in ("index", "address") and not index_args:
                        index_args = [str(command.get.index.min or 0)]
                    results, frames = self.hidctl("get", command.name, *index_args, code=None)
                    if results is None:
                        unknown.append(command.name)  # the tool reads it under another name
                        continue
                    self.assert_exchanges(frames)
                    reads = [f for f in self.packets(frames) if f.kind == READ
                             and f.get("hidctl.command_name") == command.name]
                    self.assertTrue(reads, f"no read of {command.name} decoded")
                    replies = [f for f in self.packets(frames) if f.kind == REPLY
                               and f.get("hidctl.command_name") == command.name]
                    self.assertTrue(replies, f"no reply to {command.name} decoded")
                    reply = replies[-1]
                    self.assertEqual(reply.int("hidctl.request_in"), reads[-1].int("frame.number"))
                    # The tool prints the index first, then the outputs in the getter's order.
                    result = results[-1]
                    outputs = [v for k, v in list(result.items())[1:]]
                    if index_args:
                        self.assertEqual(as_number(reads[-1].get(f"hidctl.{key}.req.{command.get.index.name}")),
                                         as_number(outputs[0]))
                        outputs = outputs[1:]
                    fields = [f for f in command.get.fields if not f.constant]
                    self.assertEqual(len(outputs), len(fields), f"{command.name}: {result}")
                    for field, value in zip(fields, outputs):
                        if not field.truth and field.type == "int" and not field.min <= value <= field.max:
                            continue  # an output the getter did not write (not on the wire)
                        decoded = reply.get(f"hidctl.{key}.get.{field.name}")
                        self.assertEqual(as_number(decoded), as_number(value),
                                         f"{command.name} get {field.name}: {reply.hidctl()}")
                    checked.append(command.name + " get")
        print(f"\n  checked: {' '.join(checked)}\n  read by the tool under other names: {' '.join(unknown)}")
        self.assertGreater(len(checked), len(unknown))

    def test_status_reads_decode_to_the_tools_values(self):
        self.env["HIDCTL_SIM_CONFIG"] = "hw=0x81,sys=0x42,main=0x07"
        results, frames = self.hidctl("status")
        self.assert_exchanges(frames)
        replies = {f.get("hidctl.command_name"): f for f in self.packets(frames) if f.kind == REPLY}
        for command, field in (("1A0A", "HWStatus"), ("1A0B", "SysStatus"), ("1A0C", "MainStatus")):
            self.assertEqual(replies[command].int(f"hidctl.{command.lower()}.get.{field}"), results[0][field])

    # ---- tables, byte strings, blocks and a download: packets over several reports ----

    def reassembled(self, frames, command, part):
        """The data field of every decoded packet of `command`, in order, as bytes."""
        out = []
        for f in self.packets(frames):
            value = f.get(f"hidctl.{command}.{part}.data")
            if value is not None and f.get("hidctl.command_name", "").lower() == command:
                out.append(bytes.fromhex(value.replace(":", "")))
        return out

    def test_download_reassembled_as_sent(self):
        data = bytes((i * 7 + 3) & 0xFF for i in range(1300))
        with open(self.path("download.bin"), "wb") as f:
            f.write(data)
        _, frames = self.hidctl("download", self.path("download.bin"))
        self.assert_exchanges(frames)
        blocks = self.reassembled(frames, "0025", "set")
        self.assertEqual(b"".join(blocks), data)
        self.assertEqual([len(b) for b in blocks], [504, 504, 292])
        # 504 data bytes + 2 code bytes: 60 in the first report, 7 continuations.
        self.assertEqual(max(f.int("hidctl.report_count", 0) for f in frames), 8)

    def test_blocks_both_ways(self):
        data = bytes(range(200))
        with open(self.path("block.bin"), "wb") as f:
            f.write(data)
        _, frames = self.hidctl("block", "write", "value32=0x01020304", "value16=7", self.path("block.bin"))
        self.assert_exchanges(frames)
        write = [f for f in self.packets(frames) if f.kind == WRITE][-1]
        self.assertEqual(write.int("hidctl.1a3b.set.value32"), 0x01020304)
        self.assertEqual(write.int("hidctl.1a3b.set.dataLength"), 200)
        self.assertEqual(self.reassembled(frames, "1a3b", "set"), [data])
        results, frames = self.hidctl("block", "read", "length=300", "value32=0x01020304", "value16=7")
        self.assert_exchanges(frames)
        reply = [f for f in self.packets(frames) if f.kind == REPLY][-1]
        self.assertEqual(reply.int("hidctl.report_count"), 5)
        self.assertEqual(self.reassembled(frames, "1a3b", "get"), [bytes.fromhex(results[0]["bytes"])])

    def assert_layout(self, frame, entries):
        """The fields the catalogue's layout of a table entry packs in its word, decoded in
        `frame` entry by entry, are the fields the tool printed for `entries`."""
        layout = CATALOGUE.layouts["EntryWord"]
        decoded = {f.name: [as_number(v) for v in frame.all(f"hidctl.entryword.{f.name}")]
                   for f in layout.fields}
        printed = {f.name: [as_number(e[f.name]) for e in entries] for f in layout.fields}
        self.assertEqual({k: v[:len(entries)] for k, v in decoded.items()}, printed, frame.hidctl())

    def test_tables_and_byte_strings(self):
        with open(self.path("a.txt"), "w") as f:
            for i in range(30):
                f.write(f"bits0to1={i % 4} bits2to7={i % 25} bits8to11={1 + i % 8} bits12to14={i % 8} "
                        f"flag16={i % 2} flag17=0 flag18=1 flag19=0\n")
        results, frames = self.hidctl("table", "a", "load", self.path("a.txt"), "upload", "read", "30", "dump")
        self.assert_exchanges(frames)
        sent = self.reassembled(frames, "1a34", "set")
        back = self.reassembled(frames, "1a34", "get")
        self.assertEqual(len(sent), 1)
        self.assertEqual(len(sent[0]), 90)
        # The device answers with its whole table; the host takes the reports that hold the 30
        # entries it asked for (2 reports, 124 data bytes) and sends its next request.
        self.assertEqual(len(back), 1)
        self.assertEqual(back[0][:90], sent[0])
        reply = [f for f in self.packets(frames) if f.kind == REPLY and f.get("hidctl.command_name") == "1A34"][-1]
        self.assertEqual(reply.get("hidctl.taken"), "2 of 7 reports (124 of 384 bytes), then the next request")
        # The entries one by one, under the table A selector, in the upload and the read-back.
        entries = [[int(v, 0) for v in f.all("hidctl.table_a.entry")] for f in self.packets(frames)
                   if f.all("hidctl.table_a.entry")]
        self.assertEqual(len(entries), 2)
        self.assertEqual(entries[0], entries[1][:30])
        # ... and the entries the tool read back, field by field.
        self.assertEqual([entry_word(e) for e in results[0]["entries"]], entries[1][:30])
        self.assertEqual(entries[0][:2], [int.from_bytes(sent[0][0:3], "little"), int.from_bytes(sent[0][3:6], "little")])
        read_back = [f for f in self.packets(frames) if f.all("hidctl.table_a.entry")][1]
        self.assert_layout(read_back, results[0]["entries"])
        self.assertEqual(len(entries[0]), 30)
        names = {f.get("hidctl.command_name") for f in frames}
        self.assertTrue({"1A33", "1A32", "1A34"} <= names, names)
        # Table B: one 0x1A3E exchange per entry under its own index (0x1A3F).
        with open(self.path("b.txt"), "w") as f:
            for i in range(3):
                f.write(f"bits8to11={i + 1} bits2to7={3 * i} flag18=1 word1={0x10203040 + i} word2={0xA0B0C0D0 - i}\n")
        _, frames = self.hidctl("table", "b", "load", self.path("b.txt"), "upload")
        self.assert_exchanges(frames)
        results, frames = self.hidctl("table", "b", "read", "3", "dump")
        self.assert_exchanges(frames)
        indexes = [f.int("hidctl.1a3f.set.index") for f in self.packets(frames) if f.kind == WRITE
                   and f.get("hidctl.command_name") == "1A3F"]
        self.assertEqual(indexes, [0, 1, 2])
        replies = [f for f in self.packets(frames) if f.kind == REPLY and f.get("hidctl.command_name") == "1A3E"]
        self.assertEqual([(entry_word(e), e["word1"], e["word2"]) for e in results[0]["entries"]],
                         [(r.int("hidctl.1a3e.get.entry"), r.int("hidctl.1a3e.get.word1"),
                           r.int("hidctl.1a3e.get.word2")) for r in replies])
        for reply, entry in zip(replies, results[0]["entries"]):
            self.assert_layout(reply, [entry])
        # Byte strings both ways; the read-back as the tool printed it.
        for string, data in (("a", bytes(range(7, 71))), ("b", bytes(range(100, 250)))):
            with self.subTest(bytes=string):
                with open(self.path("bytes.bin"), "wb") as f:
                    f.write(data)
                _, frames = self.hidctl("bytes", string, "upload", self.path("bytes.bin"))
                self.assert_exchanges(frames)
                self.assertEqual(self.reassembled(frames, "1a34", "set"), [data])
                results, frames = self.hidctl("bytes", string, "read", str(len(data)))
                self.assert_exchanges(frames)
                back = self.reassembled(frames, "1a34", "get")
                self.assertEqual(len(back), 1)
                self.assertEqual(back[0][:len(data)], bytes.fromhex(results[0]["bytes"]))
                self.assertEqual(back[0][:len(data)], data)

    def test_capture_errors(self):
        def small_files():
            # Files up to 1000 bytes: the descriptors fit, the reports of a run do not.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        missing = self.path("no/such/dir/x.pcapng")
        cases = [
            # (arguments, limit, exit code, message, results printed)
            (["--capture", missing, "status"], None, 2,
             f"hidctl: --capture: cannot write '{missing}': No such file or directory\n", False),
            (["--capture", "", "status"], None, 2, "hidctl: --capture needs a file name\n", False),
            (["status", "--capture"], None, 2,
             "hidctl: --capture: 1 required FILE missing (see `hidctl --help`)\n", False),
            (["--capture", self.path("big.pcapng"), "status"], small_files, 1,
             f"hidctl: --capture: '{self.path('big.pcapng')}' could not be written whole\n", True),
        ]
        # No state file for the emulated device (the size limit would stop it being saved).
        env = {k: v for k, v in self.env.items()
               if k not in ("HIDCTL_SIM_STATE", "HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR")}
        for args, limit, code, message, printed in cases:
            with self.subTest(args=args):
                r = subprocess.run([ARGS.hidctl, "--sim", *args], capture_output=True, env=env,
                                   timeout=60, preexec_fn=limit)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stderr.decode(), message)
                self.assertEqual(r.stdout != b"", printed, r.stdout)

    def test_answers_tied_to_their_requests_with_the_response_time(self):
        capture = self.path("crafted.pcapng")
        write_capture(capture, [(OUT, rep(0xC0, 0, 2, b"\x0a\x1a")), (IN, rep(0xC0, 0, 1, b"\x01")),
                                (OUT, rep(0x40, 5, 8, bytes([0x11, 0x1A, 3, 1, 2, 3, 4, 9]))), (IN, ack(5))],
                      True, times=[10.0, 10.25, 11.0, 11.5])
        frames, text = tshark(capture, self.env)
        assert_clean(self, frames, text)
        by_number = {f.int("frame.number"): f for f in frames}
        # The descriptors take frames 1 and 2. (answer frame, its request's frame, response time, kind)
        for answer, request, seconds, kind in ((4, 3, 0.25, REPLY), (6, 5, 0.5, ACK)):
            with self.subTest(answer=answer):
                f = by_number[answer]
                self.assertEqual(f.kind, kind, f.hidctl())
                self.assertEqual(f.int("hidctl.request_in"), request, f.hidctl())
                self.assertAlmostEqual(float(f.get("hidctl.time")), seconds, places=6, msg=f.hidctl())
                self.assertEqual(by_number[request].int("hidctl.response_in"), answer)

    def test_text_runs_to_its_zero_or_the_end_of_the_reply(self):
        read_1aff = rep(0xC0, 0, 2, b"\xff\x1a")
        sixty = bytes(0x41 + i % 26 for i in range(60))
        cases = [
            # (name, reply report, text decoded, experts)
            ("60 bytes, no zero", rep(0xC0, 0, 60, sixty), sixty.decode(), []),
            ("59 characters and the zero", rep(0xC0, 0, 60, sixty[:59] + b"\0"), sixty[:59].decode(), []),
            ("a zero ends it", rep(0xC0, 0, 11, b"hello\0world"), "hello", []),
            ("empty", rep(0xC0, 0, 1, b"\0"), "", []),
            ("the length ends it", rep(0xC0, 0, 10, sixty), sixty[:10].decode(), []),
            ("report cut inside the text", rep(0xC0, 0, 60, sixty)[:20], sixty[:16].decode(),
             ["short_report", "capture_end"]),
        ]
        for name, reply, text, experts in cases:
            with self.subTest(name):
                capture = self.path("text.pcapng")
                write_capture(capture, [(OUT, read_1aff), (IN, reply)], True)
                frames, out = tshark(capture, self.env)
                assert_clean(self, frames, out)
                ours = [f for f in frames if f.kind == REPLY]
                self.assertEqual(len(ours), 1, [f.hidctl() for f in frames])
                self.assertEqual(ours[0].get("hidctl.1aff.get.text"), text, ours[0].hidctl())
                self.assertEqual([e[len("hidctl.expert."):] for e in ours[0].experts], experts)

    # ---- malformed captures ----

    def test_malformed_captures_decode_with_warnings(self):
        read_1a0a = rep(0xC0, 0, 2, b"\x0a\x1a")
        reply_1 = rep(0xC0, 0, 1, b"\x01")
        write_1a11 = rep(0x40, 5, 8, bytes([0x11, 0x1A, 3, 1, 2, 3, 4, 9]))
        ack_5 = ack(5)
        cases = [
            # (name, descriptors, [(direction, report bytes)], experts expected anywhere, kinds)
            ("well formed", True, [(OUT, read_1a0a), (IN, reply_1), (OUT, write_1a11), (IN, ack_5)],
             [], [READ, REPLY, WRITE, ACK]),
            ("no descriptors: taken by the heuristic", False, [(OUT, read_1a0a), (IN, reply_1)],
             [], [READ, REPLY]),
            ("another device's reports are left alone", False, [(OUT, bytes(8)), (IN, bytes([1, 2, 3]))],
             [], []),
            ("the device's control transfers are left to USB", True,
             [(CONTROL_IN, rep(0xC0, 0, 2, b"\x0a\x1a")), (OUT, read_1a0a), (IN, reply_1)], [], [READ, REPLY]),
            ("report cut to 10 bytes", True, [(OUT, read_1a0a), (IN, reply_1[:10])],
             ["short_report"], [READ, REPLY]),
            ("report too short for a header", True, [(OUT, read_1a0a), (IN, b"\xc0\x00")],
             ["short_report", "no_answer"], [READ]),
            ("error flag on a reply", True, [(OUT, read_1a0a), (IN, rep(0xE0, 0, 1, b"\x02"))],
             ["error"], [READ, ERROR_REPLY]),
            ("error flag on an acknowledgement", True, [(OUT, write_1a11), (IN, rep(0x60, 5, 1, b"\x04"))],
             ["error"], [WRITE, ERROR_ACK]),
            ("missing reply", True, [(OUT, read_1a0a), (OUT, write_1a11), (IN, ack_5)],
             ["no_answer"], [READ, WRITE, ACK]),
            ("write length that does not match the command", True,
             [(OUT, rep(0x40, 1, 5, bytes([0x11, 0x1A, 3, 1, 2]))), (IN, ack(1))],
             ["length"], [WRITE, ACK]),
            ("block write too short for its fields", True,
             [(OUT, rep(0x40, 1, 7, bytes([0x3b, 0x1a, 0, 1, 2, 3, 4]))), (IN, ack(1))],
             ["length"], [WRITE, ACK]),
            ("block read request too short for its fields", True,
             [(OUT, rep(0xC0, 0, 12, bytes([0x3b, 0x1a]) + bytes(10))), (IN, rep(0xC0, 0, 1, b"\x01"))],
             ["length"], [READ, REPLY]),
            ("reply too short for its fields", True,
             [(OUT, rep(0xC0, 0, 3, b"\x11\x1a\x03")), (IN, rep(0xC0, 0, 2, b"\x01\x02"))],
             ["length"], [READ, REPLY]),
            ("length above 512", True, [(OUT, rep(0x40, 1, 600, b"\x11\x1a")), (IN, ack(1))],
             ["bad_length"], [WRITE, ACK]),
            ("packet cut short by an answer", True,
             [(OUT, rep(0x40, 2, 200, bytes([0x3b, 0x1a]) + bytes(58))), (OUT, bytes(64)), (IN, ack(2))],
             ["incomplete", "unsolicited"], [WRITE, WRITE, ACK]),
            ("continuation cut short inside a packet", True,
             [(OUT, rep(0x40, 2, 200, bytes([0x3b, 0x1a]) + bytes(58))), (OUT, bytes(20)), (OUT, bytes(64)),
              (OUT, bytes(64)), (IN, ack(2))], ["short_report", "gap"], [WRITE, CONTINUATION, CONTINUATION, WRITE, ACK]),
            ("capture ends inside a reply", True,
             [(OUT, rep(0xC0, 0, 2, b"\x34\x1a")), (IN, rep(0xC0, 0, 200, bytes(60)))],
             ["capture_end"], [READ, REPLY]),
            ("capture ends inside a write", True,
             [(OUT, rep(0x40, 2, 200, bytes([0x3b, 0x1a]) + bytes(58))), (OUT, bytes(64))],
             ["capture_end"], [WRITE, WRITE]),
            ("reply the host read in part", True,
             [(OUT, rep(0xC0, 0, 2, b"\x34\x1a")), (IN, rep(0xC0, 0, 200, bytes(60))), (OUT, write_1a11),
              (IN, ack_5)], [], [READ, REPLY, WRITE, ACK]),
            ("unknown command", True, [(OUT, rep(0x40, 1, 2, b"\x99\x77")), (IN, ack(1))],
             ["unknown"], [WRITE, ACK]),
            ("answer with no request", True, [(IN, reply_1)], ["unsolicited"], [REPLY]),
            ("reply length 0", True, [(OUT, read_1a0a), (IN, rep(0xC0, 0, 0, b""))],
             ["bad_length"], [READ, REPLY]),
        ]
        for name, descriptors, reports, experts, kinds in cases:
            with self.subTest(name):
                capture = self.path("crafted.pcapng")
                write_capture(capture, reports, descriptors)
                frames, text = tshark(capture, self.env)
                assert_clean(self, frames, text)
                ours = [f for f in frames if f.get("hidctl.direction") is not None]
                self.assertEqual([f.kind for f in ours if f.kind is not None], kinds, [f.hidctl() for f in ours])
                found = {e[len("hidctl.expert."):] for f in ours for e in f.experts}
                self.assertEqual(found, set(experts), [f.hidctl() for f in ours])

    # ---- the fuzz run ----

    def test_fuzz_run_reports_lua_errors(self):
        fuzz = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_captures.py")
        with open(ARGS.dissector) as f:
            source = f.read()
        cases = [
            # (name, the line the fault goes behind, the fault, where it shows)
            ("first pass: a continuation read past the report's end", "local function take(packet, tvb, first, number)\n",
             "    if not first and tvb:len() < 64 then tvb:raw(0, tvb:len() + 1) end\n", "(one pass)"),
            ("display: a packet the capture ends inside",
             "local function show_packet(tree, tvb, packet, pinfo)\n",
             "    if not (packet.complete or packet.cut) then tvb(0, tvb:len() + 1) end\n", "(two passes)"),
        ]
        for name, anchor, fault, where in cases:
            with self.subTest(name):
                self.assertEqual(source.count(anchor), 1, anchor)
                planted = self.path("planted.lua")
                with open(planted, "w") as f:
                    f.write(source.replace(anchor, anchor + fault))
                run = [sys.executable, fuzz, "--tshark", ARGS.tshark, "--dissector", planted, "--catalogue",
                       ARGS.catalogue]
                r = subprocess.run(run + ["--cases", "300", "--keep", self.path("kept")], capture_output=True,
                                   text=True, env=self.env, timeout=120)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                failing = re.findall(r"^  case (\d+) " + re.escape(where) + r": frame \d+: .*Lua Error", r.stdout, re.M)
                self.assertTrue(failing, r.stdout)
                self.assertTrue(os.path.exists(self.path(f"kept/case-{failing[0]}.pcapng")), r.stdout)
                # The case alone, from the seed and its number, fails the same way.
                again = subprocess.run(run + ["--case", failing[0]], capture_output=True, text=True, env=self.env,
                                       timeout=60)
                self.assertEqual(again.returncode, 1, again.stdout)
                self.assertRegex(again.stdout, rf"(?m)^  case {failing[0]} {re.escape(where)}: .*Lua Error")


def entry_word(entry):
    """The entry word of a table entry as the tool prints it: fields named by their bits
    (bits2to7, flag16), or the word itself."""
    if "word" in entry:
        return as_number(entry["word"])
    word = 0
    for name, value in entry.items():
        bits = re.fullmatch(r"bits(\d+)to\d+|flag(\d+)", name)
        if bits:
            word |= int(value) << int(bits.group(1) or bits.group(2))
    return word


def main():
    global ARGS, CATALOGUE
    parser = argparse.ArgumentParser()
    parser.add_argument("--tshark", default="tshark")
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--hidctl", required=True)
    parser.add_argument("--catalogue", required=True)
    parser.add_argument("--save-captures", metavar="DIR", help="keep a copy of every capture decoded in DIR "
                        "(the fuzz run's seeds)")
    ARGS, rest = parser.parse_known_args()
    CATALOGUE = load_catalogue()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
