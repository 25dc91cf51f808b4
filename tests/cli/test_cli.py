#!/usr/bin/env python3
"""hidctl against the emulator: every command family set then get, tables, byte strings,
blocks and download, --json parsed back, and each error class with its exit code.

usage: test_cli.py BUILD_CLI_DIR   (the folder holding hidctl and hidctl-sim)
"""
import json
import os
import subprocess
import sys
import tempfile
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

    def fields(self, *args):
        out = self.ok("--json", *args)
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

    def test_text_output_is_name_value_lines(self):
        self.ok("set", "1A11", "index=1", "value=10", "extra=2")
        self.assertEqual(self.ok("get", "1A11", "1"), "index=1\nvalue=10\nextra=2\n")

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
        entries = [json.loads(l) for l in self.ok("--json", "table", "a", "read", "2", "dump").splitlines()]
        self.assertEqual([e["index"] for e in entries], [0, 1])
        self.assertEqual(entries[0]["bits2to7"], 24)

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
            (["get", "9999"], 2, "unknown command '9999'"),
            (["set", "1A11", "index=3", "value=1", "extra=300"], 2, "extra: '300' is not allowed (0-255"),
            (["set", "1A11", "index=3", "value=1"], 2, "missing extra (0-255)"),
            (["set", "1A10", "selector=1", "flag7=true"], 2, "selector: '1' is not allowed (0|2)"),
            (["set", "1A40", "first=0", "second=1", "third=1", "flag=0"], 2, "first: '0' is not allowed (1-65536"),
            (["set", "1A11", "index=-1", "value=1", "extra=1"], 2, "index: '-1' is not allowed"),
            (["set", "1A00", "bits0to2=5", "bits3to7=3", "bits0to2=1"], 2, "'bits0to2' given twice"),
            (["get", "1A11"], 2, "get 1A11 needs index"),
            (["get", "1A30"], 2, "1A30 cannot be read"),
            (["set", "1A42", "value=1"], 2, "1A42 cannot be written"),
            (["bytes", "a", "read", "70000"], 2, "COUNT (0-65535)"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args, env=no_device_env)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")

    def test_device_failure_is_exit_one(self):
        env = dict(self.env, HIDCTL_SIM_FAULTS="error=1+")
        r = self.run_cli("get", "1A11", "3", env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("get 1A11: the device refused or did not answer", r.stderr.decode())
        self.assertEqual(r.stdout, b"")
        env = dict(self.env, HIDCTL_SIM_FAULTS="drop=1+")
        self.assertEqual(self.run_cli("status", env=env).returncode, 1)

        env = dict(self.env, HIDCTL_SIM_FAULTS="disconnect=1")
        r = self.run_cli("status", env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("(connection lost)", r.stderr.decode())

    def test_no_device_is_exit_three(self):
        if device_attached():
            self.skipTest("a real device is attached")
        r = self.run_cli("status", sim=False)
        self.assertEqual(r.returncode, 3)
        self.assertIn("no device 0451:6401", r.stderr.decode())
        self.assertEqual(r.stdout, b"")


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
