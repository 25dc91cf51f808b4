#!/usr/bin/env python3
"""hidctl against the emulator: every command family set then get, tables, byte strings,
blocks and download, --json parsed back, and each error class with its exit code.

usage: test_cli.py BUILD_CLI_DIR   (the folder holding hidctl and hidctl-sim)
"""
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

CLI_DIR = None


class Cli(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = dict(os.environ)
        self.env.pop("HIDCTL_SIM", None)
        self.env.pop("HIDCTL_SIM_FAULTS", None)
        self.env["HIDCTL_SIM_STATE"] = os.path.join(self.tmp.name, "device.state")

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def run_cli(self, *args, sim=True, stdin=None, env=None):
        cmd = [os.path.join(CLI_DIR, "hidctl")] + (["--sim"] if sim else []) + list(args)
        return subprocess.run(cmd, input=stdin, capture_output=True, env=env or self.env, timeout=60)

    def ok(self, *args, **kw):
        r = self.run_cli(*args, **kw)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stderr.decode()}")
        return r.stdout.decode()

    def fields(self, *args, **kw):
        out = self.ok("--json", *args, **kw)
        lines = out.strip().splitlines()
        self.assertEqual(len(lines), 1, out)
        return json.loads(lines[0])

    # ---- set then get, a row per command family ----

    ROUND_TRIPS = [
        # (set args, get args, expected fields of the get)
        (["1008", "enable=true"], ["1008"], {"enable": True}),
        (["1A00", "bits0to2=5", "bits3to7=3"], ["1A00"], {"bits0to2": 5, "bits3to7": 3}),
        (["1A04", "bits6to7=3", "flag3=1", "bits0to2=5"], ["1A04"], {"bits6to7": 3, "flag3": True, "bits0to2": 5}),
        (["1A07", "flag3=true", "flag0=false", "flag1=true", "flag2=false"], ["1A07"],
         {"flag3": True, "flag0": False, "flag1": True, "flag2": False}),
        (["1A22", "enable=false"], ["1A22"], {"enable": False}),
        (["1203", "value=0x3C"], ["1203"], {"value": 12}),
        (["1A10", "selector=2", "flag7=true"], ["1A10", "2"], {"selector": 2, "flag7": True}),
        (["1A11", "index=3", "value=0x12345678", "extra=9"], ["1A11", "3"],
         {"index": 3, "value": 0x12345678, "extra": 9}),
        (["1A38", "index=5", "flag7=1", "flag6=0", "flag5=1", "flag4=0", "flag3=1"], ["1A38", "5"],
         {"flag7": True, "flag6": False, "flag5": True, "flag4": False, "flag3": True}),
        (["1000", "first0=1", "first1=2", "first2=3", "first3=4", "second0=0x100", "second1=0x200",
          "second2=0x300", "second3=0x400"], ["1000"],
         {"first0": 1, "first3": 4, "second0": 256, "second3": 1024}),
        (["1A1D", "flag=2", "first=7", "second=9"], ["1A1D"], {"flag": True, "first": 7, "second": 9}),
        (["1A16", "address=0xF9093400", "value=77"], ["FixedAddressWord"], {"value": 77}),
        (["1A24", "value=3"], ["1A24"], {"value": 3}),
        (["1A40", "first=300", "second=65536", "third=1", "flag=true"], ["1A40"],
         {"first": 300, "second": 65536, "third": 1, "flag": True}),
        (["1A31", "first=256", "second=0x80", "third=1", "fourth=2"], ["1A31"],
         {"first": 256, "second": True, "third": 1, "fourth": 2}),
        (["1A35", "value=0x7FFFF"], ["1A35"], {"value": 0x7FFFF}),
        (["1A3A", "first=1", "second=2"], ["1A3A"], {"value": 0x201}),
        (["1204", "first=0x0102", "second=2", "third=3", "fourth=4", "fifth=5", "sixth=65535"], ["1204"],
         {"first": 0x102, "sixth": 65535}),
        (["0807", "index=4", "flag=2", "value=200"], ["0807", "4"], {"flag": True, "value": 200}),
        (["1A29", "first=4294967295", "second=0"], ["1A29"], {"first": 4294967295, "second": 0}),
    ]

    def test_set_then_get_every_family(self):
        for set_args, get_args, expected in self.ROUND_TRIPS:
            with self.subTest(command=set_args[0]):
                self.ok("set", *set_args)
                got = self.fields("get", *get_args)
                self.assertEqual(got["command"].upper(), get_args[0].upper())
                for name, value in expected.items():
                    self.assertEqual(got[name], value, name)

    # The read-backs that are another quantity than what their setter takes.
    READ_BACK_OTHER = {"1A1A", "1A3A"}

    def test_what_get_prints_set_takes_back_in_every_family(self):
        commands = [c for c in self.fields("list", sim=False)["commands"] if "set" in c and "get" in c]
        self.assertGreater(len(commands), 30)
        for c in commands:
            set_names = [f["name"] for f in c["set"]]
            if c["name"] in self.READ_BACK_OTHER:
                self.assertFalse({f["name"] for f in c["get"]} <= set(set_names), c["name"])
                continue
            for hex_flag in ([], ["--hex"]):
                with self.subTest(command=c["name"], hex=bool(hex_flag)):
                    values = {}
                    for f in c["set"]:
                        rng = f["range"]
                        values[f["name"]] = ("true" if rng == "true|false" else rng.split("|")[-1]
                                             if "|" in rng else rng.split("-")[-1])
                    self.ok("set", c["name"], *["%s=%s" % kv for kv in values.items()])
                    index = [values[f["name"]] for f in c["get_index"]]
                    first = self.ok(*hex_flag, "get", c["name"], *index)
                    self.ok("set", c["name"], *first.split())
                    self.assertEqual(self.ok(*hex_flag, "get", c["name"], *index), first)

    def test_text_output_is_name_value_lines(self):
        self.ok("set", "1A11", "index=1", "value=10", "extra=2")
        self.assertEqual(self.ok("get", "1A11", "1"), "index=1\nvalue=0xA\nextra=2\n")

    def test_reads_of_device_values(self):
        self.assertEqual(self.ok("status"), "HWStatus=1\nSysStatus=2\nMainStatus=3\n")
        self.assertEqual(self.fields("get", "1AFF")["text"], "hidctl emulator")
        record = self.fields("get", "071C")
        self.assertEqual(len([k for k in record if k.startswith("values12_")]), 8)
        self.assertEqual(self.fields("get", "1A13", "3"), {"command": "1A13", "index": 3,
                                                            "first": 0x1303, "second": 0x1A03})
        self.assertEqual(self.fields("set", "1A1AAndPoll")["result"], 5)

    def test_list_names_every_command_with_fields_and_ranges(self):
        out = self.ok("list", sim=False)
        self.assertIn("set 1A11 index=u8(0-255) value=u32(0-4294967295) extra=u8(0-255)", out)
        self.assertIn("get 1A11 index:u8(0-255) -> value:u32", out)
        self.assertIn("set 1A10 selector=int(0|2)", out)
        for name in ["071C", "1AFF", "0015_0D", "1A16", "3001", "1A3F"]:
            self.assertIn("\n" + name + "  ", "\n" + out)
        help_out = self.ok("set", "1A40", "--help", sim=False)
        self.assertIn("first=int(1-65536)", help_out)
        for verb in ["get", "set"]:  # without a command: the usage, not an error
            self.assertIn("usage: hidctl", self.ok(verb, "--help", sim=False))

    # ---- tables ----

    TABLE_A = ("# two entries\n"
               "bits0to1=2 bits2to7=24 bits8to11=8 bits12to14=7 flag16=1 flag18=1\n"
               "\n"
               "bits8to11=1 flag19=true   # the rest default to 0\n")

    def test_table_a_load_upload_read_dump_round_trip(self):
        with open(self.path("a.txt"), "w") as f:
            f.write(self.TABLE_A)
        self.ok("table", "a", "load", self.path("a.txt"), "upload")
        dump = self.ok("table", "a", "read", "2", "dump")
        self.assertEqual(dump.splitlines(), [
            "bits0to1=2 bits2to7=24 bits8to11=8 bits12to14=7 flag16=1 flag17=0 flag18=1 flag19=0",
            "bits0to1=0 bits2to7=0 bits8to11=1 bits12to14=0 flag16=0 flag17=0 flag18=0 flag19=1"])
        # the dump loads back unchanged
        with open(self.path("dump.txt"), "w") as f:
            f.write(dump)
        self.assertEqual(self.ok("table", "a", "load", self.path("dump.txt"), "dump", sim=False), dump)
        entries = self.fields("table", "a", "read", "2", "dump")["entries"]
        self.assertEqual([e["index"] for e in entries], [0, 1])
        self.assertEqual(entries[0]["bits2to7"], 24)

    def test_a_dump_of_what_the_device_holds_loads_and_uploads_back(self):
        for table, lines in [
            ("a", "word=0x000f00\nbits8to11=2 flag17=1\nword=0x0000fc\n"),
            ("b", "word=0x00000000 word1=0x1 word2=0xfffffffe\nbits8to11=8 word1=0x7 word2=0x0\n"),
        ]:
            with self.subTest(table=table):
                self.ok("table", table, "load", "-", "upload", stdin=lines.encode())
                dump = self.ok("table", table, "read", "5", "dump")
                self.assertEqual(dump.splitlines()[:3] if table == "a" else dump.splitlines()[:2],
                                 [self.ok("table", table, "load", "-", "dump", stdin=line.encode(), sim=False).strip()
                                  for line in lines.splitlines()])
                self.assertIn("word=0x", dump.splitlines()[-1])  # never written: zero, which fields cannot carry
                self.ok("table", table, "clear", "upload")
                self.ok("table", table, "load", "-", "upload", stdin=dump.encode())
                self.assertEqual(self.ok("table", table, "read", "5", "dump"), dump)
        r = self.run_cli("table", "a", "load", "-", "dump", stdin=b"word=0x100 bits8to11=1\n", sim=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"<stdin>:1: an entry is given either by word or by its fields, not both", r.stderr)
        r = self.run_cli("table", "a", "load", "-", "dump", stdin=b"word=0x1000000\n", sim=False)
        self.assertIn(b"word: '0x1000000' is not allowed (0-16777215", r.stderr)

    def test_table_b_round_trip_with_words(self):
        lines = "".join(f"bits8to11={1 + i % 8} word1={i} word2=0x{0xFFFF0000 + i:x}\n" for i in range(40))
        self.ok("table", "b", "load", "-", "upload", stdin=lines.encode())
        dump = self.ok("table", "b", "read", "40", "dump").splitlines()
        self.assertEqual(len(dump), 40)
        self.assertTrue(dump[39].endswith("word1=0x27 word2=0xffff0027"), dump[39])

    def test_bad_table_file_is_refused_with_its_line_and_nothing_sent(self):
        with open(self.path("good.txt"), "w") as f:
            f.write("bits8to11=3\n")
        self.ok("table", "a", "load", self.path("good.txt"), "upload")
        cases = [
            ("bits8to11=1\nbits8to11=2 bits2to7=25\n", ":2: bits2to7: '25' is not allowed (0-24"),
            ("bits8to11=1\n\n# c\ncolour=3\n", ":4: unknown field 'colour'"),
            ("bits0to1=1\n", ":1: bits8to11 missing (1-8)"),
            ("bits8to11=1 word1=5\n", ":1: unknown field 'word1'"),
            ("bits8to11=0x\n", ":1: bits8to11: '0x' is not allowed"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                with open(self.path("bad.txt"), "w") as f:
                    f.write(text)
                r = self.run_cli("table", "a", "load", self.path("bad.txt"), "upload")
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")
        # the device still holds the good table: the bad ones were never sent
        self.assertEqual(self.ok("table", "a", "read", "1", "dump").split()[2], "bits8to11=3")

    # ---- byte strings, blocks, download ----

    def test_byte_strings_round_trip_through_files_and_stdout(self):
        data = bytes(range(1, 65))
        with open(self.path("a.bin"), "wb") as f:
            f.write(data)
        self.ok("bytes", "a", "upload", self.path("a.bin"))
        self.ok("bytes", "a", "read", "64", self.path("back.bin"))
        with open(self.path("back.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        long = bytes((i * 7) & 0xFF for i in range(256))
        self.ok("bytes", "b", "upload", "-", stdin=long)
        r = self.run_cli("bytes", "b", "read", "256")
        self.assertEqual(r.stdout, long)
        self.assertEqual(json.loads(self.ok("--json", "bytes", "b", "read", "256"))["bytes"], long.hex())

    def test_block_write_then_read(self):
        block = bytes(range(200))
        self.ok("block", "write", "value32=0x11223344", "value16=0x5566", "-", stdin=block)
        r = self.run_cli("block", "read", "value32=0x11223344", "value16=0x5566", "length=300")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, block + bytes(100))

    def test_download_sends_blocks_and_waits_for_the_status(self):
        with open(self.path("fw.bin"), "wb") as f:
            f.write(bytes(i & 0xFF for i in range(1300)))
        r = self.run_cli("--json", "download", self.path("fw.bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"command": "download", "bytes": 1300})
        self.assertNotIn(b"[", r.stderr)  # no progress bar when not on a terminal

    # ---- errors: exit codes, messages on standard error ----

    def test_each_error_class_has_its_exit_code_and_message(self):
        no_device_env = dict(self.env)
        cases = [
            (["frobnicate"], 2, "unknown command 'frobnicate'"),
            (["get", "9999"], 2, "unknown device command '9999'"),
            (["set", "1A11", "index=3", "value=1", "extra=300"], 2, "extra: '300' is not allowed (0-255"),
            (["set", "1A11", "index=3", "value=1"], 2, "missing extra (0-255)"),
            (["set", "1A10", "selector=1", "flag7=true"], 2, "selector: '1' is not allowed (0|2)"),
            (["set", "1A40", "first=0", "second=1", "third=1", "flag=0"], 2, "first: '0' is not allowed (1-65536"),
            (["set", "1A11", "index=-1", "value=1", "extra=1"], 2, "index: '-1' is not allowed"),
            (["set", "1A00", "bits0to2=5", "bits3to7=3", "bits0to2=1"], 2, "'bits0to2' given twice"),
            (["get", "1A11"], 2, "get 1A11 needs index"),
            (["get", "1A30"], 2, "1A30 cannot be read"),
            (["set", "1A42", "value=1"], 2, "1A42 cannot be written"),
            (["bytes", "a", "read", "70000"], 2, "bytes a read: COUNT '70000' is not allowed (0-65535)"),
            (["bytes", "a", "read"], 2, "bytes a read needs a COUNT (0-65535) and optionally a FILE"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args, env=no_device_env)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")

    def test_device_failure_is_exit_one(self):
        env = dict(self.env, HIDCTL_SIM_FAULTS="error=1+")
        for args in (["get", "1A11", "3"], ["get", "1008"], ["get", "1009"]):
            with self.subTest(args=args):
                r = self.run_cli(*args, env=env)
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"get {args[1]}: the device refused or did not answer", r.stderr.decode())
                self.assertEqual(r.stdout, b"")
        env = dict(self.env, HIDCTL_SIM_FAULTS="drop=1+")
        self.assertEqual(self.run_cli("status", env=env).returncode, 1)

        env = dict(self.env, HIDCTL_SIM_FAULTS="disconnect=1")
        r = self.run_cli("status", env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("(connection lost)", r.stderr.decode())

    def test_a_set_whose_acknowledgement_never_came_is_exit_one(self):
        # (faults, set arguments, exit code, stderr): a setter the catalogue sends without an
        # acknowledgement (0802, 0026) is not affected by the device's silence
        cases = [
            ("", ["1A11", "index=1", "value=7", "extra=1"], 0, b""),
            ("noack", ["1A11", "index=1", "value=6", "extra=1"], 1,
             b"hidctl: set 1A11: sent, but the device did not acknowledge it (HIDLINK_E_NO_ACK)\n"),
            ("noack", ["1A16", "address=0x10", "value=1"], 1,
             b"hidctl: set 1A16: sent, but the device did not acknowledge it (HIDLINK_E_NO_ACK)\n"),
            ("noack", ["0802"], 0, b""),
            ("noack", ["0026"], 0, b""),
        ]
        for faults, args, code, stderr in cases:
            with self.subTest(faults=faults, args=args):
                env = dict(self.env, HIDCTL_SIM_FAULTS=faults)
                r = self.run_cli("set", *args, env=env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (code, b"", stderr))
        # the value unacknowledged reached the device all the same: the exit says it is unsure
        self.assertIn("value=0x6\n", self.ok("get", "1A11", "1"))

    def test_no_device_is_exit_three(self):
        if device_attached():
            self.skipTest("a real device is attached")
        r = self.run_cli("status", sim=False)
        self.assertEqual(r.returncode, 3)
        self.assertIn("no device 0451:6401", r.stderr.decode())
        self.assertEqual(r.stdout, b"")

    # ---- inputs refused before anything is sent ----

    def test_bad_inputs_are_refused_with_exit_two_and_nothing_sent(self):
        os.mkdir(self.path("dir"))
        open(self.path("empty"), "wb").close()
        with open(self.path("65.bin"), "wb") as f:
            f.write(bytes(65))
        missing = self.path("missing")
        d = self.path("dir")
        cases = [
            # (arguments, expected exit code, text in the message)
            (["table", "a", "load", d, "upload"], 2, "is a directory"),
            (["bytes", "a", "upload", d], 2, "is a directory"),
            (["block", "write", d], 2, "is a directory"),
            (["block", "read", "length=4", "data=" + d], 2, "is a directory"),
            (["download", d], 2, "is a directory"),
            (["download", missing], 2, "cannot read '" + missing + "': No such file"),
            (["download", "/dev/zero"], 2, "holds more than 16777216 bytes, the most that a download takes"),
            (["bytes", "b", "upload", "/dev/zero"], 2, "holds more than 256 bytes"),
            (["bytes", "a", "upload", self.path("65.bin")], 2, "holds more than 64 bytes"),
            (["block", "write", "/dev/zero"], 2, "holds more than 497 bytes"),
            (["table", "b", "load", "/dev/zero"], 2, "holds more than"),
            (["bytes", "a", "upload", self.path("empty")], 2, "is empty; a byte string has 1-64 bytes"),
            (["download", self.path("empty")], 2, "is empty; nothing to send"),
            (["table", "a", "load", self.path("empty"), "upload"], 2, "the table is empty; `table a clear upload`"),
            (["table", "a", "upload"], 2, "table a upload: nothing to send"),
            (["table", "b", "read", "0", "upload"], 2, "the table is empty"),
            (["bytes", "a", "read", "4", self.path("dir")], 2, "cannot write '" + d + "': Is a directory"),
            (["bytes", "a", "read", "4", missing + "/x"], 2, "No such file or directory; nothing sent"),
            (["block", "read", "length=4", d], 2, "Is a directory"),
            (["table", "a", "read", "1", "dump", d], 2, "Is a directory"),
            (["bytes", "c", "upload", "s.bin"], 2, "bytes: expected a or b, got 'c'"),
            (["table", "c", "upload"], 2, "table: expected a or b, got 'c'"),
            (["block", "frob"], 2, "block: unknown action 'frob' (write, read)"),
            (["get", "1A11", "3", "4"], 2, "get 1A11 takes only index:u8(0-255); unexpected '4'"),
            (["get", "1A11"], 2, "get 1A11 needs index:u8(0-255)"),
            (["get", "1AFF", "1"], 2, "get 1AFF takes no index; unexpected '1'"),
            (["--jsn", "status"], 2, "unknown option '--jsn'"),
            (["--wait", "x", "status"], 2, "--wait: 'x' is not allowed (0-86400 seconds)"),
            (["--wait", "1.5", "status"], 2, "--wait: '1.5' is not allowed (0-86400 seconds)"),
            (["--"], 2, "usage: hidctl"),
            (["set\x01"], 2, "unknown command 'set\\x01'"),
            (["set", "1A11", "index=\xe9", "value=1", "extra=1"], 2, "index: '\xe9' is not allowed"),
        ]
        env = dict(self.env, HIDCTL_SIM_FAULTS="error=1+")  # touching the device would be exit 1
        for args, code, message in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args, env=env)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.exists(missing))

    def test_a_nul_byte_in_a_file_does_not_cut_the_message(self):
        with open(self.path("t.txt"), "wb") as f:
            f.write(b"bits8to11=1 col\0our=3\n")
        r = self.run_cli("table", "a", "load", self.path("t.txt"), "dump", sim=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"unknown field 'col\\x00our' (fields: bits0to1", r.stderr)
        self.assertTrue(r.stderr.endswith(b"nothing sent\n"), r.stderr)

    def test_an_empty_table_is_uploaded_only_when_asked(self):
        self.ok("table", "a", "load", "-", "upload", stdin=b"bits8to11=3\nbits8to11=4\n")
        self.assertEqual(self.fields("table", "a", "clear", "upload"),
                         {"command": "table", "table": "a", "cleared": 0, "uploaded": 0})

    # ---- results that cannot be written fail ----

    READERS = [
        ["get", "1A11", "1"],
        ["list"],
        ["--json", "status"],
        ["--json", "set", "1A11", "index=1", "value=2", "extra=3"],
        ["--version"],
        ["bytes", "a", "read", "4"],
        ["block", "read", "length=8"],
        ["table", "a", "read", "2", "dump"],
        ["--json", "download", "FW"],
    ]

    def readers(self):
        with open(self.path("fw.bin"), "wb") as f:
            f.write(bytes(600))
        return [[self.path("fw.bin") if a == "FW" else a for a in args] for args in self.READERS]

    def run_to(self, args, stdout):
        cmd = [os.path.join(CLI_DIR, "hidctl"), "--sim"] + args
        return subprocess.run(cmd, stdout=stdout, stderr=subprocess.PIPE, env=self.env, timeout=60)

    def test_results_written_to_a_full_device_or_a_closed_output_fail(self):
        for args in self.readers():
            with self.subTest(args=args, to="/dev/full"):
                with open("/dev/full", "wb") as full:
                    r = self.run_to(args, full)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"standard output: No space left on device", r.stderr)
            with self.subTest(args=args, to="closed"):
                r = subprocess.run(["sh", "-c", 'exec "$0" --sim "$@" >&-', os.path.join(CLI_DIR, "hidctl")] + args,
                                   stderr=subprocess.PIPE, env=self.env, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"standard output", r.stderr)
            with self.subTest(args=args, to="closed pipe"):
                read_end, write_end = os.pipe()
                os.close(read_end)
                r = self.run_to(args, write_end)
                os.close(write_end)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"standard output: Broken pipe", r.stderr)

    def test_result_files_that_cannot_be_written_fail(self):
        cases = [["bytes", "a", "read", "4", "/dev/full"],
                 ["block", "read", "length=8", "/dev/full"],
                 ["table", "a", "read", "2", "dump", "/dev/full"]]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"'/dev/full': No space left on device", r.stderr)

    def test_a_result_file_cut_short_is_not_left_behind(self):
        # A disk that fills in the middle of the result: a file size limit of 100 bytes (no
        # emulator state file, which the limit would cut as well).
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
        env = {k: v for k, v in self.env.items()
               if k not in ("HIDCTL_SIM_STATE", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "HOME")}
        out = self.path("out")
        for args in (["bytes", "b", "read", "256", out], ["block", "read", "length=400", out],
                     ["table", "b", "read", "40", "dump", out]):
            with self.subTest(args=args):
                r = subprocess.run([os.path.join(CLI_DIR, "hidctl"), "--sim"] + args, capture_output=True,
                                   env=env, timeout=60, preexec_fn=small_files)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"'%s': File too large" % out.encode(), r.stderr)
                self.assertFalse(os.path.exists(out))

    # ---- SIGINT and SIGTERM ----

    def run_signalled(self, signum, *args):
        """hidctl with `signum` already pending when it starts, as a signal that arrives during
        its first packet would be: it is taken at the first place the tool can stop."""
        def pending():
            signal.pthread_sigmask(signal.SIG_BLOCK, [signum])
            os.kill(os.getpid(), signum)
        cmd = [os.path.join(CLI_DIR, "hidctl"), "--sim"] + list(args)
        return subprocess.run(cmd, capture_output=True, env=self.env, timeout=60, preexec_fn=pending)

    def test_an_interrupted_download_stops_between_packets(self):
        with open(self.path("fw.bin"), "wb") as f:
            f.write(bytes(1300))
        for signum, code in [(signal.SIGINT, 130), (signal.SIGTERM, 143)]:
            with self.subTest(signal=signum):
                r = self.run_signalled(signum, "download", self.path("fw.bin"))
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(b"download: interrupted after 0 of 1300 bytes", r.stderr)
        # the device answers the next commands truly
        self.ok("set", "1A11", "index=7", "value=777", "extra=7")
        self.assertEqual(self.ok("get", "1A11", "7"), "index=7\nvalue=0x309\nextra=7\n")

    def test_an_interrupted_table_command_stops_between_actions(self):
        with open(self.path("t.txt"), "w") as f:
            f.write("bits8to11=2\n")
        r = self.run_signalled(signal.SIGTERM, "table", "a", "load", self.path("t.txt"), "upload", "read", "1")
        self.assertEqual(r.returncode, 143)
        self.assertIn(b"table a: interrupted after 0 of 3 actions", r.stderr)

    def test_a_download_interrupted_mid_transfer_finishes_its_packet(self):
        # The trace of every report goes to a pipe nobody reads yet, so hidctl blocks in the
        # middle of the download, with a packet on the wire, when the signal comes.
        size = 200 * 504 + 17
        with open(self.path("fw.bin"), "wb") as f:
            f.write(bytes(i & 0xFF for i in range(size)))
        cmd = [os.path.join(CLI_DIR, "hidctl"), "--sim", "--trace", "download", self.path("fw.bin")]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        time.sleep(0.5)
        self.assertIsNone(p.poll(), "the download did not block on its trace")
        p.send_signal(signal.SIGTERM)
        time.sleep(0.2)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 143, err[-500:])
        done = re.search(rb"download: interrupted after (\d+) of %d bytes\n$" % size, err)
        self.assertIsNotNone(done, err[-500:])
        done = int(done.group(1))
        self.assertTrue(0 < done < size and done % 504 == 0, done)
        sent = [line for line in err.splitlines() if re.match(rb"^ *[0-9.]+ > ", line)]
        self.assertEqual(len(sent), done // 504 * 8)  # every packet whole: eight reports each
        self.assertEqual(out, b"")
        self.ok("set", "1A11", "index=7", "value=777", "extra=7")
        self.assertEqual(self.ok("get", "1A11", "7"), "index=7\nvalue=0x309\nextra=7\n")

    # ---- devices and the wire trace ----

    def test_trace_shows_every_report_with_direction_and_time(self):
        r = self.run_cli("--trace", "set", "1A11", "index=1", "value=2", "extra=3")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^ *\d+\.\d{6} > 00 40 [0-9a-f]{2} 08 00 11 1a 01 02 00 00 00 03( 00){52}$")
        self.assertRegex(lines[1], r"^ *\d+\.\d{6} < ([0-9a-f]{2} ){63}[0-9a-f]{2}$")
        self.assertEqual(r.stdout, b"")
        # -vv is -v and --trace; -v alone shows the device opened (its interface as hidapi gives
        # it) and the library's own lines, and no reports
        opening = "hidctl: opening hidctl-sim:0451:6401 (serial 'SIM0001', interface 0)\n"
        vv = self.run_cli("-vv", "get", "1A11", "1").stderr.decode()
        self.assertIn(opening, vv)
        self.assertRegex(vv, r"> 00 c0 00 03 00 11 1a 01")
        v = self.run_cli("-v", "get", "1A11", "1").stderr.decode()
        self.assertIn(opening, v)
        self.assertNotIn(" > ", v)
        self.assertEqual(self.run_cli("get", "1A11", "1").stderr, b"")

    def test_devices_lists_the_attached_device(self):
        self.assertRegex(self.ok("devices"), r"^path=\S+ serial=\S* interface=-?\d+ release=0x[0-9a-f]{4}\n$")
        listed = self.fields("devices")["devices"]
        self.assertEqual(len(listed), 1)
        self.assertEqual(set(listed[0]), {"path", "serial", "interface", "release"})
        path = listed[0]["path"]
        self.assertIn("value=", self.ok("-d", path, "get", "1A11", "1"))
        r = self.run_cli("-d", "nonesuch", "status")
        self.assertEqual(r.returncode, 3)
        self.assertIn("no device 0451:6401 with the path or serial 'nonesuch'; attached:\n  " + path,
                      r.stderr.decode())

    def test_several_devices_are_refused_until_one_is_chosen(self):
        env = dict(self.env, HIDCTL_SIM_DEVICES="2")
        listed = self.fields("devices", env=env)["devices"]
        self.assertEqual(len(listed), 2)
        (a, b) = listed
        self.assertNotEqual(a["path"], b["path"])
        self.assertNotEqual(a["serial"], b["serial"])
        r = self.run_cli("set", "1A11", "index=1", "value=5", "extra=5", env=env)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(),
                         "hidctl: 2 devices 0451:6401 attached; choose one with -d PATH|SERIAL, or all with -d all:\n"
                         "  %s  serial '%s'\n  %s  serial '%s'\n" % (a["path"], a["serial"], b["path"], b["serial"]))
        self.ok("-d", a["serial"], "set", "1A11", "index=1", "value=111", "extra=1", env=env)
        self.ok("--device", b["path"], "set", "1A11", "index=1", "value=222", "extra=2", env=env)
        self.assertIn("value=0x6F\n", self.ok("--device=" + a["path"], "get", "1A11", "1", env=env))
        self.assertIn("value=0xDE\n", self.ok("-d", b["serial"], "get", "1A11", "1", env=env))

    def test_invalid_emulator_settings_are_usage_errors_naming_the_valid_keys(self):
        for name, value, key in [("HIDCTL_SIM_FAULTS", "bogus", "noack"), ("HIDCTL_SIM_FAULTS", "eror=1", "noack"),
                                 ("HIDCTL_SIM_CONFIG", "hw=0x81,sys=300", "hw")]:
            with self.subTest(setting=name + "=" + value):
                r = self.run_cli("status", env=dict(self.env, **{name: value}))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("valid keys", r.stderr.decode())
                self.assertIn(key, r.stderr.decode())
                self.assertEqual(r.stdout, b"")

    def test_a_failed_1008_read_fails_instead_of_reading_false(self):
        for command in ["1008", "1009"]:
            with self.subTest(command=command):
                r = self.run_cli("get", command, env=dict(self.env, HIDCTL_SIM_FAULTS="error=1+"))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertIn("get %s: the device refused or did not answer" % command, r.stderr.decode())

    # ---- JSON ----

    def test_every_command_prints_one_json_object_naming_it(self):
        with open(self.path("fw.bin"), "wb") as f:
            f.write(bytes(50))
        cases = [
            (["status"], "status"), (["list"], "list"), (["--version"], "version"),
            (["get", "1A11", "1"], "1A11"), (["set", "1A11", "index=1", "value=2", "extra=3"], "1A11"),
            (["set", "0802"], "0802"),
            (["table", "a", "load", "-", "upload", "read", "1", "dump"], "table"),
            (["bytes", "a", "upload", self.path("fw.bin")], "bytes"), (["bytes", "a", "read", "4"], "bytes"),
            (["block", "write", self.path("fw.bin")], "block"), (["block", "read", "length=4"], "block"),
            (["download", self.path("fw.bin")], "download"), (["wait"], "wait"),
        ]
        for args, command in cases:
            with self.subTest(args=args):
                r = self.run_cli("--json", *args, stdin=b"bits8to11=2\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.decode().splitlines()
                self.assertEqual(len(lines), 1, r.stdout)
                self.assertEqual(json.loads(lines[0])["command"], command)

    def test_json_text_is_utf8_and_bytes_to_a_file_are_named(self):
        env = dict(self.env, HIDCTL_SIM_CONFIG="text=caf\u00e9 \u00b5s")
        r = self.run_cli("--json", "get", "1AFF", env=env)
        self.assertIn("caf\u00e9 \u00b5s".encode(), r.stdout)
        self.assertEqual(json.loads(r.stdout)["text"], "caf\u00e9 \u00b5s")
        self.ok("bytes", "a", "upload", "-", stdin=b"\x01\x02\x03")
        out = self.fields("bytes", "a", "read", "3", self.path("back.bin"))
        self.assertEqual(out["file"], self.path("back.bin"))
        with open(self.path("back.bin"), "rb") as f:
            self.assertEqual(f.read(), b"\x01\x02\x03")

    def test_hex_shows_numbers_in_hex_in_text_and_json(self):
        self.ok("set", "1A16", "address=0xF9093400", "value=0x1234ABCD")
        self.assertEqual(self.ok("--hex", "get", "FixedAddressWord"), "value=0x1234ABCD\n")
        self.assertEqual(self.fields("--hex", "get", "1A16", "0xF9093400"),
                         {"command": "1A16", "address": "0xF9093400", "value": "0x1234ABCD"})
        self.assertEqual(self.fields("get", "1A16", "0xF9093400")["address"], 0xF9093400)

    def test_version_names_the_tool_the_library_and_hidapi(self):
        out = self.ok("--version", sim=False)
        self.assertRegex(out, r"^hidctl \d+\.\d+\.\d+\nlibrary libhidctl \d+\.\d+\.\d+\nhidapi \d+\.\d+")

    # ---- the emulator keeps its state ----

    def test_the_emulated_device_keeps_its_state_between_runs(self):
        base = {k: v for k, v in self.env.items()
                if k not in ("HIDCTL_SIM_STATE", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "HOME")}
        places = [  # (environment, where the state is kept)
            ({"XDG_STATE_HOME": self.path("state"), "HOME": self.path("home")}, "state/hidctl/sim.state"),
            ({"HOME": self.path("home")}, "home/.local/state/hidctl/sim.state"),
            ({"XDG_RUNTIME_DIR": self.path("run")}, "run/hidctl/sim.state"),
            ({"HIDCTL_SIM_STATE": self.path("given.state"), "HOME": self.path("home")}, "given.state"),
        ]
        for i, (extra, where) in enumerate(places):
            with self.subTest(where=where):
                env = dict(base, **extra)
                self.ok("set", "1A11", "index=2", "value=%d" % (100 + i), "extra=1", env=env)
                self.assertIn("value=0x%X\n" % (100 + i), self.ok("get", "1A11", "2", env=env))
                self.assertTrue(os.path.isfile(self.path(where)), where)
                self.assertIn("value=0x0\n", self.ok("--sim-reset", "get", "1A11", "2", env=env))
                self.assertIn("value=0x0\n", self.ok("get", "1A11", "2", env=env))

    def test_a_reset_replaces_only_the_emulators_own_state_file(self):
        state = self.env["HIDCTL_SIM_STATE"]
        self.ok("set", "1A11", "index=2", "value=7", "extra=1")
        with open(state) as f:
            text = f.read()
        notes = self.path("notes.txt")
        cases = [  # (what the file holds, the reset takes it)
            ("my notes\n", False),
            (text[:len(text) // 2], True),  # a state cut short is still the emulator's
            (text, True),
        ]
        for content, taken in cases:
            with self.subTest(content=content[:20]):
                with open(notes, "w") as f:
                    f.write(content)
                r = self.run_cli("--sim-reset", "get", "1A11", "2", env=dict(self.env, HIDCTL_SIM_STATE=notes))
                with open(notes) as f:
                    after = f.read()
                if taken:
                    self.assertEqual(r.returncode, 0, r.stderr.decode())
                    self.assertIn("value=0x0\n", r.stdout.decode())
                    self.assertNotEqual(after, content)
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr.decode(),
                                     "hidctl-sim: the state file %s is refused: not an emulator state file\n" % notes)
                    self.assertEqual(after, content)

    # ---- man page and completion ----

    def test_man_page_documents_every_option_command_and_device_command(self):
        with open(os.path.join(CLI_DIR, os.pardir, "packaging", "hidctl.1")) as f:
            page = f.read().replace("\\-", "-")
        commands_part, options_part = self.ok("--help", sim=False).split("options:")
        options = {o for line in options_part.splitlines() if line.startswith("  -")
                   for o in re.findall(r"--?[a-z][a-z-]*", line.split("   ")[0])}
        verbs = set(re.findall(r"^  ([a-z]+)\b", commands_part, re.M))
        self.assertTrue({"--json", "--device", "-d", "--wait", "--trace", "--sim-reset"} <= options, options)
        section = lambda name: page.split(".SH " + name + "\n")[1].split("\n.SH ")[0]
        documented_options = {o for line in section("OPTIONS").splitlines() if re.match(r"\.BR? ", line)
                              for o in re.findall(r"(?<![\w-])--?[a-z][a-z-]*", line)}
        documented_verbs = set(re.findall(r"^\.B ([a-z]+)", section("COMMANDS"), re.M))
        self.assertEqual(options, documented_options)
        self.assertEqual(verbs, documented_verbs)
        names = re.findall(r"^(\S+)  ", self.ok("list", sim=False), re.M)
        self.assertEqual(names, re.findall(r"^\.B (\S+)$", section("DEVICE COMMANDS"), re.M))

    def complete(self, line):
        """What bash completion offers for the last word of `line`."""
        script = (". /usr/share/bash-completion/bash_completion\n"
                  ". " + os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "packaging",
                                      "hidctl.bash-completion") + "\n"
                  'COMP_LINE="$1"; COMP_POINT=${#COMP_LINE}\n'
                  'read -ra COMP_WORDS <<<"$COMP_LINE"; [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")\n'
                  "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                  '_hidctl; printf "%s\\n" "${COMPREPLY[@]}"\n')
        env = dict(self.env, PATH=CLI_DIR + os.pathsep + self.env["PATH"])
        r = subprocess.run(["bash", "-c", script, "bash", line], capture_output=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return set(r.stdout.decode().split())

    @unittest.skipUnless(os.path.exists("/usr/share/bash-completion/bash_completion"), "no bash-completion")
    def test_bash_completion_offers_commands_and_fields(self):
        self.assertIn("download", self.complete("hidctl do"))
        self.assertEqual(self.complete("hidctl --sim get 1A1"),
                         {n for n in re.findall(r"^  get (\S+)", self.ok("list", sim=False), re.M)
                          if n.upper().startswith("1A1")})
        self.assertEqual(self.complete("hidctl set 1A11 "), {"index=", "value=", "extra="})
        self.assertEqual(self.complete("hidctl table a lo"), {"load"})
        self.assertIn("--device", self.complete("hidctl --dev"))
        self.env["HIDCTL_SIM_DEVICES"] = "2"
        devices = self.fields("devices")["devices"]
        self.assertEqual(self.complete("hidctl --sim -d "),
                         {d[k] for d in devices for k in ("path", "serial")} | {"all"})


def device_attached():
    import glob
    for uevent in glob.glob("/sys/class/hidraw/*/device/uevent"):
        with open(uevent) as f:
            if ":00000451:00006401" in f.read().upper():
                return True
    return False


if __name__ == "__main__":
    CLI_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
