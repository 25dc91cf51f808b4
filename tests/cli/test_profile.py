#!/usr/bin/env python3
"""hidctl profile save|apply|diff against the emulator: a profile carried from one emulated
unit to a fresh one, hand-edited faults refused with nothing sent, diffs of units and files,
and apply under injected faults.

usage: test_profile.py BUILD_CLI_DIR   (the folder holding hidctl and hidctl-sim)
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

try:
    import tomllib
except ImportError:  # Python before 3.11
    tomllib = None

CLI_DIR = None

# A unit configured away from the power-on state in every kind of field: bit fields, truth
# values, counts carried minus one, 32-bit words, indexes, selectors and an address.
CONFIGURE = [
    ["1A00", "bits0to2=5", "bits3to7=3"],
    ["1008", "enable=true"],
    ["1A10", "selector=2", "flag7=true"],
    ["1A11", "index=3", "value=0x12345678", "extra=9"],
    ["1A11", "index=255", "value=1", "extra=255"],
    ["1A12", "selector=1", "flag7=true", "value=0xA0B0C0D0"],
    ["1A38", "index=5", "flag7=1", "flag6=0", "flag5=1", "flag4=0", "flag3=1"],
    ["0807", "index=4", "flag=1", "value=200"],
    ["1A16", "address=0xF9093400", "value=77"],
    ["1A40", "first=300", "second=65536", "third=1", "flag=true"],
    ["1A29", "first=4294967295", "second=0"],
    ["1A35", "value=0x7FFFF"],
]


class Profile(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = dict(os.environ)
        for name in ("HIDCTL_SIM", "HIDCTL_SIM_FAULTS", "HIDCTL_SIM_CONFIG"):
            self.env.pop(name, None)

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def unit(self, name, faults=None, config=None):
        """The environment of emulated unit `name` (its state kept in a file of its own)."""
        env = dict(self.env, HIDCTL_SIM_STATE=self.path(name + ".state"))
        if faults:
            env["HIDCTL_SIM_FAULTS"] = faults
        if config:
            env["HIDCTL_SIM_CONFIG"] = config
        return env

    def run_cli(self, unit, *args, faults=None, stdin=None, config=None):
        cmd = [os.path.join(CLI_DIR, "hidctl"), "--sim"] + list(args)
        return subprocess.run(cmd, capture_output=True, text=True, env=self.unit(unit, faults, config),
                              timeout=120, input=stdin)

    def ok(self, unit, *args, stdin=None):
        r = self.run_cli(unit, *args, stdin=stdin)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stderr}")
        return r.stdout

    def configure(self, unit):
        for words in CONFIGURE:
            self.ok(unit, "set", *words)

    def save(self, unit, name, *options):
        self.ok(unit, "profile", "save", self.path(name), "--index", "1A16=0xF9093400,0xF9093404", *options)
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def state(self, unit):
        try:
            with open(self.path(unit + ".state"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    # ---- save, apply to a fresh unit, save again ----

    def test_a_profile_carried_to_a_fresh_unit_saves_back_byte_for_byte(self):
        self.configure("a")
        first = self.save("a", "a.toml")
        self.assertNotEqual(first, self.save("fresh", "fresh.toml"))
        settings = first.decode().split("\n[read-only]\n")[0].splitlines()
        records = sum(1 for line in settings if line.rstrip(",").endswith("}"))
        self.assertEqual(self.ok("b", "profile", "apply", self.path("a.toml")), "applied=%d\n" % records)
        self.assertEqual(self.save("b", "b.toml"), first)
        text = first.decode()
        for line in ["format = 1",
                     "1A00 = { bits0to2 = 5, bits3to7 = 3 }",
                     "  { index = 3, value = 0x12345678, extra = 9 },",
                     "  { selector = 2, flag7 = true },",
                     "  { address = 0xF9093400, value = 0x0000004D },",
                     "1A40 = { first = 300, second = 65536, third = 1, flag = true }",
                     '1AFF = { text = "hidctl emulator" }']:
            self.assertIn(line + "\n", text)
        # read-only commands come after the settings, for reference
        self.assertLess(text.index("\n[settings]\n"), text.index("\n[read-only]\n"))
        self.assertLess(text.index("\n[read-only]\n"), text.index("\n1A13 = [\n"))
        if tomllib:
            doc = tomllib.loads(text)
            self.assertEqual(doc["settings"]["1A11"][3], {"index": 3, "value": 0x12345678, "extra": 9})
            self.assertEqual(len(doc["settings"]["1A38"]), 256)
        self.assertEqual(self.run_cli("b", "profile", "diff", self.path("a.toml")).returncode, 0)
        # with --json standard output holds one object, the profile in it when it goes there
        r = self.run_cli("b", "--json", "profile", "save", "-", "--index", "1A16=0xF9093400,0xF9093404")
        self.assertEqual(json.loads(r.stdout)["profile"].encode(), first)
        r = self.run_cli("b", "--json", "profile", "save", self.path("c.toml"))
        self.assertEqual(json.loads(r.stdout)["file"], self.path("c.toml"))

    def test_device_text_of_any_bytes_saves_as_a_profile_that_reads_back(self):
        # a surrogate and a stray continuation byte (not UTF-8), a control character, a quote
        # and a backslash
        config = os.fsdecode(b'text=a\xed\xa0\x80b\x80\x01"\\z')
        r = self.run_cli("a", "profile", "save", "-", "--index", "1A38=", config=config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('1AFF = { text = "a\ufffd\ufffd\ufffdb\ufffd\\u0001\\"\\\\z" }\n', r.stdout)
        if tomllib:
            self.assertEqual(tomllib.loads(r.stdout)["read-only"]["1AFF"]["text"],
                             'a\ufffd\ufffd\ufffdb\ufffd\x01"\\z')
        path = self.write("text.toml", r.stdout)
        r = self.run_cli("a", "profile", "diff", "--all", path, config=config)
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def test_indexes_to_save_are_chosen_with_index(self):
        self.ok("a", "set", "1A11", "index=3", "value=7", "extra=1")
        r = self.run_cli("a", "profile", "save", "-")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("1A16 = [", r.stdout)
        self.assertIn("1A16 left out", r.stderr)
        text = self.ok("a", "profile", "save", "-", "--index", "1A11=2-3,0x10", "--index", "1A38=")
        self.assertIn("1A11 = [\n"
                      "  { index = 2, value = 0x00000000, extra = 0 },\n"
                      "  { index = 3, value = 0x00000007, extra = 1 },\n"
                      "  { index = 16, value = 0x00000000, extra = 0 },\n"
                      "]\n", text)
        self.assertNotIn("1A38", text)
        for bad in ["1A11=300", "1A11=5-2", "1A02=1", "1A10=1", "1A11", "1A11=0-99999"]:
            with self.subTest(index=bad):
                r = self.run_cli("a", "profile", "save", self.path("x.toml"), "--index", bad,
                                 faults="error=1+")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertFalse(os.path.exists(self.path("x.toml")))

    def test_tables_travel_with_the_settings(self):
        self.ok("a", "table", "a", "load", "-", "upload",
                stdin="bits0to1=2 bits8to11=8 flag16=1\nbits8to11=1 flag19=1\n")
        self.ok("a", "table", "b", "load", "-", "upload", stdin="bits8to11=3 word1=7 word2=0x55\n")
        first = self.save("a", "a.toml", "--with-tables")
        self.assertIn('\nb = [\n  "bits0to1=0 bits2to7=0 bits8to11=3 bits12to14=0 flag16=0 flag17=0 '
                      'flag18=0 flag19=0 word1=0x7 word2=0x55",\n]\n', first.decode())
        self.ok("b", "profile", "apply", self.path("a.toml"))
        self.assertEqual(self.save("b", "b.toml", "--with-tables"), first)
        # a byte string added by hand is sent, read back at its length, and compared
        path = self.write("s.toml", first.decode() + 'bytes_a = "68656c6c6f"\n')
        self.ok("b", "profile", "apply", path)
        self.assertEqual(self.ok("b", "bytes", "a", "read", "5"), "hello")
        self.assertEqual(self.run_cli("b", "profile", "diff", path).returncode, 0)
        r = self.run_cli("a", "profile", "diff", path)
        self.assertEqual((r.returncode, r.stdout), (1, "bytes a: 68656c6c6f -> 0000000000\n"))
        r = self.run_cli("c", "profile", "diff", path)
        self.assertEqual(r.returncode, 1)
        self.assertIn("table b entry 0: bits0to1=0", r.stdout)
        # a fault in a table names its line in the file
        text = first.decode().replace("bits8to11=3", "bits8to11=9")
        line = text[:text.index("bits8to11=9")].count("\n") + 1
        r = self.run_cli("a", "profile", "apply", self.write("t.toml", text), faults="error=1+")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(f"t.toml:{line}: [tables] b: bits8to11: '9' is not allowed", r.stderr)

    # ---- hand-edited faults ----

    GOOD = ("format = 1\n"                                       # 1
            "[settings]\n"                                       # 2
            "1A02 = { value = 5 }\n"                             # 3
            "1A11 = [\n"                                         # 4
            "  { index = 3, value = 0x12345678, extra = 9 },\n"  # 5
            "]\n"                                                # 6
            "1A24 = { value = 3 }\n"                             # 7
            "[read-only]\n"                                      # 8
            "1A13 = [ { index = 1, first = 0x1301, second = 0x1A01 } ]\n")  # 9

    FAULTS = [
        # (what, replace this, with this, line, message)
        ("unknown command", "1A02 = {", "1A99 = {", 3, "unknown command '1A99'"),
        ("unknown field", "extra = 9", "extra = 9, colour = 2", 5, "1A11 index=3: unknown field 'colour'"),
        ("missing field", ", extra = 9", "", 5, "1A11 index=3: missing extra"),
        ("beyond what the read shows", "value = 5", "value = 9", 3, "1A02: value: '9' is not allowed (0-7,"),
        ("beyond what the setter takes", "1A24 = { value = 3 }", "1A24 = { value = 200 }", 7,
         "1A24: value: '200' is not allowed (0-3,"),
        ("index out of range", "index = 3", "index = 256", 5, "1A11: index: '256' is not allowed (0-255,"),
        ("index twice", "extra = 9 },\n", "extra = 9 },\n  { index = 3, value = 0, extra = 0 },\n", 6,
         "1A11 index=3 given twice"),
        ("a number where a truth value goes", "1A24 = { value = 3 }", "1A36 = { enable = 2 }", 7,
         "1A36: enable: '2' is not a truth value"),
        ("text for a number", "value = 5", 'value = "five"', 3, "1A02: value: 'five' is not allowed"),
        ("read-only under settings", "1A24 = { value = 3 }", '1AFF = { text = "x" }', 7,
         "1AFF cannot be written back"),
        ("read-only field out of range", "first = 0x1301", "first = 70000", 9, "1A13 index=1: first: '70000' is not allowed"),
        ("not TOML", "value = 5 }", "value = 5", 3, ""),
        ("another format", "format = 1", "format = 2", 1, "format 2 is not one this hidctl reads"),
        ("unknown section", "[read-only]", "[extras]", 8, "unknown section 'extras'"),
    ]

    def test_hand_edited_faults_are_refused_with_file_and_line_and_nothing_sent(self):
        self.ok("a", "set", "1A02", "value=1")
        before = self.state("a")
        for what, old, new, line, message in self.FAULTS:
            with self.subTest(fault=what):
                self.assertIn(old, self.GOOD)
                path = self.write("edited.toml", self.GOOD.replace(old, new, 1))
                for args in (["apply", path], ["apply", "--dry-run", path], ["diff", path]):
                    # touching the device would fail with exit 1: every reply is an error
                    r = self.run_cli("a", "profile", *args, faults="error=1+")
                    self.assertEqual(r.returncode, 2, f"{args}: {r.stderr}")
                    self.assertIn(f"{path}:{line}: {message}", r.stderr)
                    self.assertEqual(r.stdout, "")
                self.assertEqual(self.state("a"), before)
        # every fault of a file is named, each with its line
        path = self.write("edited.toml", self.GOOD.replace("value = 5", "value = 9")
                          .replace("extra = 9", "extra = 999"))
        r = self.run_cli("a", "profile", "apply", path)
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"{path}:3: ", r.stderr)
        self.assertIn(f"{path}:5: ", r.stderr)
        self.assertIn("2 faults in", r.stderr)
        self.assertEqual(self.state("a"), before)

    # A profile comes from outside: cut short, or not a profile at all, it is refused whole.
    HOSTILE = [
        # (what, file's bytes, line, message)
        ("empty", b"", 1, "no format = 1 line: not a hidctl profile"),
        ("binary", bytes(range(256)) * 4, 1, ""),
        ("not UTF-8", GOOD.encode().replace(b"value = 5", b"value = \"\xff\""), 3, ""),
        ("a NUL byte", GOOD.encode().replace(b"value = 5 }", b"value = 5 }\0"), 3, ""),
        ("nested without end", b"format = 1\n[settings]\n1A02 = " + b"[" * 100000, 3,
         "exceeded maximum nested value depth"),
        ("a number beyond 64 bits", GOOD.encode().replace(b"value = 5", b"value = 99999999999999999999"), 3,
         "is not representable in 64 bits"),
        ("a list where a setting goes", GOOD.encode().replace(b"1A02 = { value = 5 }", b"1A02 = [ 5 ]"), 3,
         "1A02: expected { field = value, ... }"),
        ("a table entry beyond its range", GOOD.encode() + b'[tables]\na = [\n  "bits8to11=1",\n  "bits8to11=9",\n]\n',
         13, "[tables] a: bits8to11: '9' is not allowed"),
        ("a table as one text", GOOD.encode() + b'[tables]\na = ""\n', 11, "[tables] a: expected a list of entries"),
        ("more entries than the table holds", GOOD.encode() + b'[tables]\na = [' + b'"bits8to11=1",' * 129 + b']\n',
         11, "[tables] a: more than 128 entries"),
        ("more bytes than the string holds", GOOD.encode() + b'[tables]\nbytes_a = "' + b"00" * 65 + b'"\n', 11,
         "[tables] bytes_a: expected 1-64 bytes as pairs of hex digits"),
    ]

    def test_a_hostile_profile_is_refused_with_nothing_sent(self):
        for what, data, line, message in self.HOSTILE:
            with self.subTest(profile=what):
                path = self.path("hostile.toml")
                with open(path, "wb") as f:
                    f.write(data)
                for args in (["apply", path], ["diff", path]):
                    r = self.run_cli("a", "profile", *args, faults="error=1+")
                    self.assertEqual((r.returncode, r.stdout), (2, ""), f"{args}: {r.stderr}")
                    self.assertIn(f"{path}:{line}: ", r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertIn("nothing ", r.stderr)
        # beyond the most a profile takes, nothing of it is read
        path = self.write("huge.toml", "format = 1\n" + "#" * (16 << 20) + "\n")
        r = self.run_cli("a", "profile", "apply", path, faults="error=1+")
        self.assertEqual(r.returncode, 2)
        self.assertIn("holds more than 16777216 bytes, the most that a profile takes", r.stderr)

    def test_a_profile_cut_short_anywhere_applies_whole_settings_or_nothing(self):
        # Every record sits in braces or brackets and every table in quotes, so a cut inside
        # one is a fault; a cut between two leaves a shorter profile, every setting in it whole.
        full = self.GOOD + ('[tables]\na = [\n  "bits8to11=8",\n  "bits8to11=1 flag19=1",\n]\n'
                            'bytes_a = "686921"\n')
        path = self.write("full.toml", full)
        whole = self.ok("a", "profile", "apply", "--dry-run", path).splitlines()
        self.assertEqual(whole[-2:], ["upload table a: 2 entries", "upload bytes a: 3 bytes"])
        for cut in range(len(full)):
            with self.subTest(cut=cut, at=full[max(0, cut - 12):cut]):
                path = self.write("cut.toml", full[:cut])
                r = self.run_cli("a", "profile", "apply", "--dry-run", path)
                if r.returncode == 2:
                    self.assertEqual(r.stdout, "")
                    self.assertIn(f"{path}:", r.stderr)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = iter(whole)
                for line in r.stdout.splitlines():
                    self.assertIn(line, lines)  # each line of the whole's, in the whole's order

    def test_tables_the_profile_leaves_out_are_neither_sent_nor_compared(self):
        self.ok("a", "table", "a", "load", "-", "upload", stdin="bits8to11=8\n")
        self.ok("a", "table", "b", "load", "-", "upload", stdin="bits8to11=3 word1=7\n")
        before = self.ok("a", "table", "a", "read", "1", "dump", "-")
        # a [tables] section cut short after its header, and one holding only a byte string
        for text in ["format = 1\n[tables]\n", 'format = 1\n[tables]\nbytes_a = "686921"\n']:
            with self.subTest(profile=text):
                path = self.write("t.toml", text)
                self.ok("a", "profile", "apply", path)
                self.assertEqual(self.ok("a", "table", "a", "read", "1", "dump", "-"), before)
                r = self.run_cli("a", "profile", "diff", path)
                self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        self.assertEqual(self.ok("a", "bytes", "a", "read", "3"), "hi!")
        # two profiles, one holding a table the other leaves out
        a = self.write("a.toml", 'format = 1\n[tables]\na = [ "bits8to11=8" ]\n')
        b = self.write("b.toml", 'format = 1\n[tables]\nbytes_a = "686921"\n')
        r = self.run_cli("a", "profile", "diff", a, b)
        self.assertEqual((r.returncode, r.stdout), (1, f"table a: only in {a}\nbytes a: (none) -> 686921\n"))

    def test_dry_run_prints_set_commands_that_do_what_apply_does(self):
        path = self.write("good.toml", self.GOOD)
        r = self.run_cli("a", "profile", "apply", "--dry-run", path, faults="error=1+")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "set 1A02 value=5\n"
                                   "set 1A11 index=3 value=0x12345678 extra=9\n"
                                   "set 1A24 value=3\n")
        self.assertIsNone(self.state("a"))
        for line in r.stdout.splitlines():
            self.ok("b", *line.split())
        self.assertEqual(self.run_cli("b", "profile", "diff", path).returncode, 0)

    # ---- diff ----

    def test_diff_of_units_differing_in_one_field_of_one_index_shows_that_line(self):
        self.configure("a")
        self.configure("b")
        self.ok("b", "set", "1A11", "index=7", "value=0", "extra=5")
        self.save("a", "a.toml")
        self.save("b", "b.toml")
        a, b = self.path("a.toml"), self.path("b.toml")
        line = "1A11 index=7 extra: 0 -> 5\n"
        for args, unit in [((a, b), "x"), ((a,), "b")]:
            with self.subTest(diff=args):
                r = self.run_cli(unit, "profile", "diff", *args)
                self.assertEqual((r.returncode, r.stdout), (1, line), r.stderr)
        r = self.run_cli("x", "--json", "profile", "diff", a, b)
        self.assertEqual(json.loads(r.stdout)["differences"],
                         [{"setting": "1A11", "index": 7, "field": "extra", "a": 0, "b": 5}])
        self.assertEqual((self.run_cli("x", "profile", "diff", a, a).returncode,
                          self.run_cli("a", "profile", "diff", a).stdout), (0, ""))
        # entries only one side holds, and read-only fields only with --all
        c = self.write("c.toml", "format = 1\n[settings]\n1A02 = { value = 0 }\n"
                                 "[read-only]\n1AFF = { text = \"bench unit 7\" }\n")
        r = self.run_cli("a", "profile", "diff", c)
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        r = self.run_cli("a", "profile", "diff", "--all", c)
        self.assertEqual((r.returncode, r.stdout), (1, '1AFF text: "bench unit 7" -> "hidctl emulator"\n'))
        r = self.run_cli("x", "profile", "diff", c, a)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"1A00: only in {a}\n", r.stdout)
        self.assertNotIn("1A02", r.stdout)

    # ---- apply under faults ----

    def test_apply_reports_the_settings_that_did_not_take(self):
        path = self.write("p.toml", "format = 1\n[settings]\n"
                                    "1A02 = { value = 5 }\n"
                                    "1A11 = [ { index = 3, value = 0x12345678, extra = 9 } ]\n"
                                    "1A23 = { value = 9 }\n")
        # replies 1-3 acknowledge the three writes, 4-6 answer the reads back
        cases = [
            ("error=2", ["1A11 index=3: the device refused it or did not answer"]),
            ("error=6", ["1A23: sent, but could not be read back"]),
            ("error=1+", ["1A02: the device refused it or did not answer",
                          "1A11 index=3: the device refused it or did not answer",
                          "1A23: the device refused it or did not answer"]),
            ("disconnect=2", ["1A11 index=3: the device refused it or did not answer",
                              "the device stopped answering; 1 setting not sent",
                              "the device stopped answering; 1 setting sent but not read back"]),
        ]
        for n, (faults, lines) in enumerate(cases):
            with self.subTest(faults=faults):
                r = self.run_cli("u%d" % n, "profile", "apply", path, faults=faults)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout.splitlines(), lines)
                self.assertIn("settings did not take", r.stderr)
        r = self.run_cli("j", "--json", "profile", "apply", path, faults="error=2")
        self.assertEqual(json.loads(r.stdout)["failed"],
                         [{"setting": "1A11", "index": 3,
                           "message": "the device refused it or did not answer"}])
        # the tables count as one setting a part, however many of their entries differ
        path = self.write("t.toml", 'format = 1\n[tables]\na = [ "bits8to11=8", "bits8to11=2" ]\n'
                                    'bytes_a = "686921"\n')
        r = self.run_cli("t", "profile", "apply", path, faults="error=1+")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["table a: the device refused the upload or did not answer",
                                                 "bytes a: the device refused the upload or did not answer",
                                                 "tables: sent, but could not be read back"])
        self.assertIn("profile apply: 2 of 2 settings did not take", r.stderr)
        # a value the device keeps differently from how it was written is caught by the read back
        path = self.write("q.toml", "format = 1\n[settings]\n1A38 = [ { index = 1, flag7 = false, "
                                    "flag6 = false, flag5 = false, flag4 = false, flag3 = true } ]\n")
        r = self.run_cli("q", "profile", "apply", path)
        self.assertEqual((r.returncode, r.stdout), (1, "1A38 index=1 flag3: sent true, reads false\n"))

    def test_profile_options_belong_to_profile_commands(self):
        for args in (["get", "1A02", "--dry-run"], ["profile", "save", "x", "--dry-run"],
                     ["profile", "apply", "x", "--index", "1A11=1"], ["profile", "diff", "x", "--with-tables"],
                     ["profile"], ["profile", "load", "x"], ["profile", "diff"],
                     ["profile", "diff", "a", "b", "c"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_cli("a", *args, faults="error=1+").returncode, 2)


if __name__ == "__main__":
    CLI_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
