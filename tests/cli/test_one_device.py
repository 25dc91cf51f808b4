#!/usr/bin/env python3
"""hidctl's choice of a device and what it says about it: the one device listed is opened by
its listed path whatever its interface number (a /dev/uhid device's is -1), a -d path that is
a symbolic link names the node it points at, the messages for no device and a device in use
say what to do, and the tool's text shows addresses and 32-bit words in hex where the catalogue
says so (JSON keeps numbers). Also the exit codes of profile diff: 1 for "different" only.

A device listed as a /dev/uhid one (a node file, interface -1) comes from fault_shim.c
(HIDCTL_TEST_NODE), which refuses HidLinkOpen for it as the library does for a lone device
whose interface is not 0: a tool that opened with HidLinkOpen fails here.

usage: test_one_device.py BUILD_CLI_DIR FAULT_SHIM
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

CLI_DIR = None
SHIM = None
TIMEOUT = 30  # seconds: a run that hangs fails
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


from test_cli import device_attached  # noqa: E402 (the tests' folder is on the path)


class OneDevice(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = dict(os.environ)
        for name in ("HIDCTL_SIM", "HIDCTL_SIM_FAULTS", "HIDCTL_SIM_CONFIG", "HIDCTL_SIM_DEVICES",
                     "LD_PRELOAD", "HIDCTL_TEST_NODE", "HIDCTL_TEST_IN_USE"):
            self.env.pop(name, None)
        self.env["HIDCTL_SIM_STATE"] = self.path("device.state")
        # the emulated device listed at a node file, with links to it as udev makes them
        self.node = self.path("hidraw7")
        open(self.node, "w").close()
        os.makedirs(self.path("hidctl"))
        os.symlink(self.node, self.path("hidctl/UNIT7"))
        os.symlink("hidctl/UNIT7", self.path("unit7"))  # a link to a link, relative
        os.symlink(self.path("gone"), self.path("dangling"))
        self.uhid = dict(self.env, LD_PRELOAD=SHIM, HIDCTL_TEST_NODE=self.node)

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def run_cli(self, *args, sim=True, env=None):
        cmd = [os.path.join(CLI_DIR, "hidctl")] + (["--sim"] if sim else []) + list(args)
        r = subprocess.run(cmd, capture_output=True, env=env or self.env, timeout=TIMEOUT)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    STATUS = "HWStatus=1\nSysStatus=2\nMainStatus=3\n"

    def test_the_one_device_listed_is_opened_by_its_path_whatever_its_interface(self):
        # (what -d gives, or None; the exit code; standard output; what standard error holds)
        unit7 = self.path("hidctl/UNIT7")
        cases = [
            (None, 0, self.STATUS, ""),
            (self.node, 0, self.STATUS, ""),
            (unit7, 0, self.STATUS, ""),
            (self.path("unit7"), 0, self.STATUS, ""),
            ("SIM0001", 0, self.STATUS, ""),
            (self.path("dangling"), 3, "", "hidctl: no device 0451:6401 with the path or serial '%s'; "
             "attached:\n  %s  serial 'SIM0001'\n" % (self.path("dangling"), self.node)),
        ]
        for given, code, out, err in cases:
            with self.subTest(device=given):
                args = (["-d", given] if given else []) + ["status"]
                self.assertEqual(self.run_cli(*args, env=self.uhid), (code, out, err))
        # -v names what it opened, the interface as hidapi gives it
        code, out, err = self.run_cli("-v", "-d", unit7, "status", env=self.uhid)
        self.assertEqual((code, out), (0, self.STATUS), err)
        self.assertIn("hidctl: opening %s (serial 'SIM0001', interface -1)\n" % self.node, err)
        self.assertNotIn("4294967295", err)
        # the listing shows -1 in text and JSON
        self.assertEqual(self.run_cli("devices", env=self.uhid),
                         (0, "path=%s serial=SIM0001 interface=-1 release=0x0100\n" % self.node, ""))
        code, out, _ = self.run_cli("--json", "devices", env=self.uhid)
        self.assertEqual(json.loads(out)["devices"][0]["interface"], -1)

    def test_a_device_in_use_says_how_to_wait_and_how_to_find_the_holder(self):
        # (holder as the library names it, extra options, the message)
        cases = [
            ("4242", [], "device %s is in use by process 4242: wait for it with --wait SECONDS" % self.node),
            ("0", [], "device %s is in use by another program: wait for it with --wait SECONDS, "
                      "or find it with `fuser -v %s`" % (self.node, self.node)),
            ("4242", ["--wait", "1"],
             "device %s is in use by process 4242 (waited 1 s): wait longer with --wait SECONDS" % self.node),
        ]
        for holder, options, message in cases:
            with self.subTest(holder=holder, options=options):
                env = dict(self.uhid, HIDCTL_TEST_IN_USE=holder)
                self.assertEqual(self.run_cli(*options, "status", env=env), (4, "", "hidctl: " + message + "\n"))

    def test_no_device_attached_says_what_to_do(self):
        if device_attached():
            self.skipTest("a real device is attached")
        hint = "no device 0451:6401 %s: attach one, or use --sim for the emulator\n"
        cases = [
            (["devices"], 0, "", "hidctl: " + hint % "attached"),
            (["--json", "devices"], 0, '{"command":"devices","devices":[]}\n', "hidctl: " + hint % "attached"),
            (["status"], 3, "", "hidctl: " + hint % "found"),
            (["-d", "all", "status"], 3, "", "hidctl: " + hint % "found"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_cli(*args, sim=False), (code, out, err))


class PrivateState(unittest.TestCase):
    """A test on an emulated device of its own: no HIDCTL_ setting of the caller's, a state file
    in a temporary folder."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("HIDCTL_")}
        self.env["HIDCTL_SIM_STATE"] = os.path.join(self.tmp.name, "device.state")

    def tearDown(self):
        self.tmp.cleanup()


class Numbers(PrivateState):
    def ok(self, *args):
        r = subprocess.run([os.path.join(CLI_DIR, "hidctl"), "--sim"] + list(args), capture_output=True,
                           env=self.env, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def test_addresses_and_words_in_hex_in_text_and_numbers_in_json(self):
        self.ok("set", "1A16", "address=0xF9093400", "value=0x1234ABCD")
        self.ok("set", "1A11", "index=3", "value=305419896", "extra=9")
        # (options, get arguments, output)
        cases = [
            ([], ["1A16", "0xF9093400"], "address=0xF9093400\nvalue=0x1234ABCD\n"),
            ([], ["FixedAddressWord"], "value=0x1234ABCD\n"),
            ([], ["1A11", "3"], "index=3\nvalue=0x12345678\nextra=9\n"),
            (["--hex"], ["1A11", "3"], "index=0x3\nvalue=0x12345678\nextra=0x9\n"),
            (["--json"], ["1A16", "0xF9093400"], '{"command":"1A16","address":4178129920,"value":305441741}\n'),
            (["--json"], ["1A11", "3"], '{"command":"1A11","index":3,"value":305419896,"extra":9}\n'),
        ]
        for options, args, out in cases:
            with self.subTest(options=options, args=args):
                self.assertEqual(self.ok(*options, "get", *args), out)

    def test_text_shows_in_hex_exactly_the_fields_the_catalogue_gives_in_hex(self):
        sys.path.insert(0, os.path.join(ROOT, "catalogue"))
        try:
            import catalogue
        except ImportError as e:  # Python older than 3.11 has no tomllib
            self.skipTest("the catalogue cannot be read: %s" % e)
        hex_fields = {}
        for command in catalogue.load():
            if command.get is not None:
                hex_fields[command.name] = {f.name: f.base == "hex" for f in command.get.fields}
        listed = json.loads(self.ok("--json", "list"))["commands"]
        checked = 0
        for c in listed:
            if "get" not in c or c["name"] not in hex_fields or c["get_index"]:
                continue
            with self.subTest(command=c["name"]):
                for line in self.ok("get", c["name"]).splitlines():
                    name, value = line.split("=", 1)
                    if name not in hex_fields[c["name"]] or value in ("true", "false"):
                        continue
                    self.assertEqual(value.startswith("0x"), hex_fields[c["name"]][name], line)
                    checked += 1
        self.assertGreater(checked, 0)


class ProfileDiff(PrivateState):
    def run_cli(self, *args, faults=""):
        env = dict(self.env, HIDCTL_SIM_FAULTS=faults)
        r = subprocess.run([os.path.join(CLI_DIR, "hidctl"), "--sim"] + list(args), capture_output=True,
                           env=env, timeout=TIMEOUT)
        return r.returncode, r.stderr.decode()

    def test_one_is_for_different_only_and_a_device_fault_has_its_own_code(self):
        same = os.path.join(self.tmp.name, "same.toml")
        self.assertEqual(self.run_cli("set", "1A02", "value=5"), (0, ""))
        self.assertEqual(self.run_cli("profile", "save", same)[0], 0)
        other = os.path.join(self.tmp.name, "other.toml")
        with open(same) as f:
            text = f.read()
        self.assertTrue("\n1A02 = { value = 5 }\n" in text)
        with open(other, "w") as f:
            f.write(text.replace("\n1A02 = { value = 5 }\n", "\n1A02 = { value = 6 }\n"))
        # (arguments, faults, exit code, what standard error starts with)
        cases = [
            (["profile", "diff", same], "", 0, ""),
            (["profile", "diff", other], "", 1, ""),
            (["profile", "diff", same, other], "", 1, ""),
            (["profile", "diff", same], "error=1+", 5, "hidctl: profile diff: get "),
            (["profile", "diff", same], "disconnect=1", 5, "hidctl: profile diff: get "),
            (["-d", "all", "profile", "diff", same], "error=1+", 5, "SIM0001: hidctl: profile diff: get "),
        ]
        for args, faults, code, err in cases:
            with self.subTest(args=args, faults=faults):
                got_code, got_err = self.run_cli(*args, faults=faults)
                self.assertEqual(got_code, code, got_err)
                self.assertTrue(got_err.startswith(err), got_err)


if __name__ == "__main__":
    CLI_DIR = sys.argv.pop(1)
    SHIM = sys.argv.pop(1)
    unittest.main(verbosity=2)
