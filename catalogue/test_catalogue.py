#!/usr/bin/env python3
"""The catalogue's loader, check and generator: each fault they exist to catch is caught, and
fields decode as the library reads them.

usage: test_catalogue.py     (run by ctest as catalogue_tests)
"""
import contextlib
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import catalogue  # noqa: E402
import check  # noqa: E402
import generate  # noqa: E402
import generate_cpp  # noqa: E402

# What the check and the generator read.
TREE = ["catalogue", "link", "commands", "download", "tables", "cli/catalog.cpp", "docs/API.md",
        "docs/cli.md", "tests/command_rows.h"]


class Tree:
    """A copy of the parts of the repository that the tools read, to break one thing in."""

    def __init__(self, test):
        self.dir = tempfile.TemporaryDirectory()
        test.addCleanup(self.dir.cleanup)
        self.root = self.dir.name
        for rel in TREE:
            src, dst = os.path.join(catalogue.ROOT, rel), os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            (shutil.copytree if os.path.isdir(src) else shutil.copy)(src, dst)

    def edit(self, rel, old, new):
        path = os.path.join(self.root, rel)
        with open(path) as f:
            text = f.read()
        if old not in text:
            raise AssertionError(f"{rel}: {old!r} not found")
        with open(path, "w") as f:
            f.write(text.replace(old, new, 1))

    def run(self, main, *args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = main(["x", *args, self.root])
        return rc, out.getvalue()


class CheckTest(unittest.TestCase):
    def test_the_repository_agrees(self):
        tree = Tree(self)
        self.assertEqual(tree.run(check.main), (0, ""))
        self.assertEqual(tree.run(generate.main, "--check"), (0, ""))

    FAULTS = [
        # (file, text, replacement, what the check says)
        ("link/command_table.cpp", "{0x1A, 0x11, 6}", "{0x1A, 0x11, 7}",
         "row 25 is (26, 17, 7), the catalogue says (26, 17, 6)"),
        ("link/link.h", "CMD_1204 = 66,", "CMD_1204 = 66, CMD_1A99 = 64,",
         "CMD_1A99 = 64 is not in the catalogue"),
        ("link/link.h", "CMD_1A11 = 25,", "CMD_1A11 = 21,", "CMD_1A11 = 21, the catalogue says row 25"),
        ("commands/commands.h", "int Set1A30(uint8_t value);", "int Set1A30(uint8_t value);\nint Set1A31X(void);",
         "Set1A31X is declared but catalogue/commands.toml does not describe it"),
        ("catalogue/commands.toml", 'function = "Set1A30"', 'function = "Set1A30Old"',
         "Set1A30Old is described but no public header declares it"),
        ("catalogue/commands.toml", '{ name = "address", offset = 1, width = 4, base = "hex" },',
         '{ name = "address", offset = 1, width = 2, base = "hex" },',
         "1A16 set: parameter bytes 3-4 are in no field"),
        ("catalogue/commands.toml", '{ name = "value", offset = 5, width = 4 },',
         '{ name = "value", offset = 5, width = 2 },', "1A16 set: fields end at byte 7, the parameter length is 9"),
        ("catalogue/commands.toml", 'function = "Set100A"\nfields = [{ name = "enable", offset = 0, width = 1, encoding = "bool" }]',
         'function = "Set100A"\nfields = [{ name = "enable", offset = 0, width = 1 }]',
         "100A set enable: range 0-255 does not fit Set100A's bool enable"),
        ("catalogue/commands.toml",
         'function = "Get1A1F"\nfields = [{ name = "first", offset = 0, width = 1 }, { name = "second", offset = 1, width = 1 }]',
         'function = "Get1A1F"\nfields = [{ name = "first", offset = 0, width = 1 }]',
         "1A1F get: 1 fields, Get1A1F delivers 2"),
        ("catalogue/commands.toml", 'function = "Get1A13"\nrequest = "index"\nindex = { name = "index", width = 1 }\n',
         'function = "Get1A13"\n', "1A13 get: request plain but Get1A13 takes 1 inputs"),
        ("catalogue/commands.toml", 'function = "Get1A13"\nrequest = "index"', 'function = "Get1A13"\nrequest = "address"',
         ""),  # an address request with a 1-byte index: no fault to report, the shape holds
        ("catalogue/commands.toml", 'encoding = "minus_one" },\n  { name = "second", offset = 2',
         'encoding = "minusone" },\n  { name = "second", offset = 2', "encoding 'minusone' is none of"),
        ("docs/API.md", "| `Get1A20` | `commands/commands.h` | 0x1A20 |", "| `Get1A20` | `commands/commands.h` | 0x1A21 |",
         "Get1A20: the Command code cell says '0x1A21', the catalogue says 0x1A20"),
        ("catalogue/commands.toml", "row = 25\n", "row = 24\n", "row 24 outside the table or given twice"),
        ("catalogue/commands.toml", 'summary = "three bytes"', 'summery = "three bytes"', "unknown keys ['summery']"),
        ("tables/tables.h", "uint8_t flag16, uint8_t flag17, uint8_t flag18, uint8_t flag19);",
         "uint8_t flag17, uint8_t flag16, uint8_t flag18, uint8_t flag19);",
         "tables/tables.h: AddTableAEntry takes bits0to1, bits2to7, bits8to11, bits12to14, flag17, flag16,"),
        ("tables/tables.h", "uint32_t *word1, uint32_t *word2);", "uint32_t *word2, uint32_t *word1);",
         "GetTableBEntry takes bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17, flag18, flag19, "
         "word2, word1; the catalogue's entry is"),
        ("catalogue/commands.toml", "mask = 0x00007000 }", "mask = 0x0000F000 }",
         "catalogue/entry_word.h is not the catalogue's EntryWord; run python3 catalogue/generate.py"),
    ]

    def test_each_disagreement_is_named(self):
        for rel, old, new, message in self.FAULTS:
            with self.subTest(message=message or new):
                tree = Tree(self)
                tree.edit(rel, old, new)
                rc, out = tree.run(check.main)
                if message:
                    self.assertEqual(rc, 1, out)
                    self.assertIn(message, out)
                else:
                    self.assertEqual((rc, out), (0, ""))

    def test_a_stale_generated_file_is_named_and_rewritten(self):
        tree = Tree(self)
        tree.edit("catalogue/commands.toml", 'summary = "two bytes (read back as one 32-bit value)"',
                  'summary = "two bytes, read back as one word"')
        tree.edit("link/command_table.cpp", "{0x1A, 0x3A, 2},", "{0x1A, 0x3A, 3},")
        rc, out = tree.run(generate.main, "--check")
        self.assertEqual(rc, 1)
        self.assertIn("not current: link/command_table.cpp, cli/catalog.cpp, docs/cli.md", out)
        self.assertEqual(tree.run(generate.main)[0], 0)
        self.assertEqual(tree.run(generate.main, "--check"), (0, ""))
        with open(os.path.join(tree.root, "cli/catalog.cpp")) as f:
            self.assertIn('Entry("1A3A", "two bytes, read back as one word",', f.read())


    def test_a_new_command_is_its_catalogue_entry_and_its_functions(self):
        """One [[command]] and the functions' declarations: the check passes, and the
        generator writes the row, the table, the tool's entry, both command lists and the
        tests' lists."""
        tree = Tree(self)
        tree.edit("catalogue/commands.toml", "[[command]]\nrow = 7\n", "\n".join([
            "[[command]]", "row = 6", "code = 0x1A77", "length = 1", 'section = "single"',
            'summary = "a new byte"', "[command.set]", 'function = "Set1A77"',
            'fields = [{ name = "value", offset = 0, width = 1 }]', "[command.get]",
            'function = "Get1A77"', 'fields = [{ name = "value", offset = 0, width = 1 }]', "",
            "[[command]]", "row = 7", ""]))
        tree.edit("commands/commands.h", "int Get1A1B(bool *value);",
                  "int Get1A1B(bool *value);\nint Set1A77(uint8_t value);\nint Get1A77(uint8_t *value);")
        rc, out = tree.run(check.main)  # until the generator has run
        self.assertEqual(rc, 1)
        self.assertIn("catalogue: CMD_1A77 (row 6) is not declared in link/link.h", out)
        rc, out = tree.run(generate.main)
        self.assertEqual(rc, 0)
        self.assertEqual(tree.run(check.main), (0, ""))
        self.assertEqual(tree.run(generate.main, "--check"), (0, ""))
        made = {}
        for rel in ("link/link.h", "link/command_table.cpp", "cli/catalog.cpp", "docs/API.md", "docs/cli.md",
                    "tests/command_rows.h"):
            with open(os.path.join(tree.root, rel)) as f:
                made[rel] = f.read()
        self.assertIn("CMD_1A77 = 6,", made["link/link.h"])
        self.assertIn("{0x1A, 0x77, 1},  /* 6  CMD_1A77 */", made["link/command_table.cpp"])
        self.assertIn('Pair<Set1A77, Get1A77>("1A77", "a new byte", {N("value")}),',
                      made["cli/catalog.cpp"])
        self.assertIn("| 6 | `CMD_1A77` | 0x1A77 | 1 |", made["docs/API.md"])
        self.assertIn("| `1A77` | value=(0-255) | -> value | a new byte |", made["docs/cli.md"])
        self.assertIn("X(CMD_1A77)", made["tests/command_rows.h"])
        self.assertIn("X(Get1A77, ())", made["tests/command_rows.h"])

    def test_a_fields_base_is_how_the_tool_shows_it(self):
        """The tool's entries carry the catalogue's base (Hex(...)), whatever the width: a byte
        given base hex is shown in hex, a whole word given base dec is not."""
        tree = Tree(self)
        tree.edit("catalogue/commands.toml", 'fields = [{ name = "value", offset = 0, width = 1 }]\n\n'
                  '[[command]]\nrow = 49\n',
                  'fields = [{ name = "value", offset = 0, width = 1, base = "hex" }]\n\n'
                  '[[command]]\nrow = 49\n')
        tree.edit("catalogue/commands.toml", '  { name = "value", offset = 5, width = 4 },\n',
                  '  { name = "value", offset = 5, width = 4, base = "dec" },\n')
        tree.edit("catalogue/commands.toml", 'index = { name = "address", width = 4, base = "hex" }\n'
                  'fields = [{ name = "value", offset = 0, width = 4 }]',
                  'index = { name = "address", width = 4, base = "hex" }\n'
                  'fields = [{ name = "value", offset = 0, width = 4, base = "dec" }]')
        self.assertEqual(tree.run(generate.main)[0], 0)
        with open(os.path.join(tree.root, "cli/catalog.cpp")) as f:
            made = f.read()
        self.assertIn('Entry("1A30", "byte", Calls<Set1A30>({Hex(N("value"))}), None),', made)
        self.assertIn('Pair<Set1A16, Get1A16>("1A16", "32-bit word at a device address", {Hex(N("address")),\n'
                      '              N("value")}),', made)


@unittest.skipUnless(shutil.which(os.environ.get("CXX", "c++")), "no C++ compiler")
class EntryWordBuildCheckTest(unittest.TestCase):
    """tables/entries.cpp does not compile where its packing and the catalogue's EntryWord
    disagree, and names the field."""

    CASES = [
        # (file, old, new, the field named; "" for a change that keeps them agreeing)
        ("catalogue/commands.toml", "mask = 0x000000FC, max = 24", "mask = 0x000000FC, max = 23", "bits2to7"),
        ("catalogue/commands.toml", "mask = 0x00000F00, min = 1", "mask = 0x00000F00, min = 2", "bits8to11"),
        ("catalogue/commands.toml", "mask = 0x00040000", "mask = 0x00100000", "flag18"),
        ("tables/entries.cpp", "constexpr int BITS12TO14_SHIFT = 12;", "constexpr int BITS12TO14_SHIFT = 13;",
         "bits12to14"),
        ("tables/entries.cpp", "constexpr EntryWord FLAG17 = 0x20000;", "constexpr EntryWord FLAG17 = 0x80000;",
         "flag17"),
        ("tables/entries.cpp", "(word >> BITS12TO14_SHIFT) & BITS12TO14_MASK", "(word >> BITS12TO14_SHIFT) & 0xF",
         "bits outside the catalogue's fields"),
        ("catalogue/commands.toml", 'summary = "an entry of table A or B;', 'summary = "an entry;', ""),
    ]

    def compile(self, root):
        result = subprocess.run([os.environ.get("CXX", "c++"), "-std=c++17", "-fsyntax-only", "-I", root,
                                 os.path.join(root, "tables", "entries.cpp")],
                                capture_output=True, text=True, timeout=120)
        return result.returncode, result.stderr

    def test_the_library_agrees(self):
        self.assertEqual(self.compile(Tree(self).root), (0, ""))

    def test_a_disagreement_fails_the_build_naming_the_field(self):
        for rel, old, new, field in self.CASES:
            with self.subTest(new=new):
                tree = Tree(self)
                tree.edit(rel, old, new)
                self.assertEqual(tree.run(generate.main)[0], 0)
                rc, err = self.compile(tree.root)
                if field:
                    self.assertNotEqual(rc, 0)
                    self.assertRegex(err, f"static assertion failed: EntryWord[^\\n]*{field}")
                else:
                    self.assertEqual((rc, err), (0, ""))


@unittest.skipUnless(shutil.which(os.environ.get("CXX", "c++")), "no C++ compiler")
class CppEntryTest(unittest.TestCase):
    """hidctl/device.hpp's TableAEntry, TableBEntry and their calls come from the catalogue's
    entry fields: a field renamed in the catalogue and the library is renamed in the header,
    which compiles against the library; one the library does not take in order stops the
    generator, naming the function."""

    CASES = [
        # (the catalogue's EntryWord field renamed, tables/tables.h edits, the function named;
        #  "" where the header is made)
        ("flag19b", [("flag19", "flag19b")], ""),
        ("flag19b", [], "AddTableAEntry"),
        (None, [("uint32_t word1, uint32_t word2);", "uint32_t word2, uint32_t word1);")], "AddTableBEntry"),
    ]

    def make(self, renamed, edits):
        tree = Tree(self)
        for rel in ("python/generate.py", "packaging/cpp/device.hpp.in"):
            os.makedirs(os.path.dirname(os.path.join(tree.root, rel)), exist_ok=True)
            shutil.copy(os.path.join(catalogue.ROOT, rel), os.path.join(tree.root, rel))
        if renamed:
            tree.edit("catalogue/commands.toml", '{ name = "flag19",', f'{{ name = "{renamed}",')
        path = os.path.join(tree.root, "tables", "tables.h")
        with open(path) as f:
            text = f.read()
        for old, new in edits:
            self.assertIn(old, text)
            text = text.replace(old, new)
        with open(path, "w") as f:
            f.write(text)
        with open(os.path.join(tree.root, "packaging/cpp/device.hpp.in")) as f:
            return tree.root, generate_cpp.generate(tree.root, f.read())

    def test_the_header_follows_the_catalogue(self):
        for renamed, edits, function in self.CASES:
            with self.subTest(renamed=renamed, edits=edits):
                if function:
                    with self.assertRaises(SystemExit) as stop:
                        self.make(renamed, edits)
                    self.assertIn(f"{function} does not take the catalogue's entry fields", str(stop.exception))
                    continue
                root, header = self.make(renamed, edits)
                entry = header[header.index("struct TableAEntry {"):header.index("struct TableBEntry {")]
                self.assertIn(f"    bool flag18 = false;\n    bool {renamed} = false;\n", entry)
                self.assertEqual(header.count(f"e.{renamed} = {renamed} != 0;"), 2)  # read back, A and B
                self.assertEqual(len(re.findall(r"\bflag19\b", header)), 0)
                os.makedirs(os.path.join(root, "include", "hidctl"))
                with open(os.path.join(root, "include", "hidctl", "device.hpp"), "w") as f:
                    f.write(header)
                use = os.path.join(root, "use.cpp")
                with open(use, "w") as f:
                    f.write("#include <hidctl/device.hpp>\n"
                            f"static_assert(sizeof(hidctl::TableBEntry{{}}.entry.{renamed}) == sizeof(bool), \"\");\n")
                result = subprocess.run([os.environ.get("CXX", "c++"), "-std=c++17", "-fsyntax-only", "-Wall",
                                         "-Wextra", "-pedantic-errors", "-Werror", "-I", root, "-I",
                                         os.path.join(root, "include"), use],
                                        capture_output=True, text=True, timeout=120)
                self.assertEqual((result.returncode, result.stderr), (0, ""))


class ModelTest(unittest.TestCase):
    CAT = catalogue.load()

    DECODES = [
        # (command, side, field, reply or parameter bytes, value)
        ("1A38", "get", "flag3", [0x08], True),
        ("1A38", "set", "flag3", [5, 0xF7], False),
        ("1A00", "get", "bits3to7", [0xFF], 31),
        ("1A40", "get", "first", [0xFF, 0xFF, 0, 0, 0, 0], 65536),
        ("1A40", "set", "third", [0, 0, 0, 0, 0x00, 0], 1),
        ("1A22", "get", "enable", [0x00], True),
        ("1A22", "get", "enable", [0x03], False),
        ("1A1A", "get", "ready", [0x85], False),
        ("1A1A", "get", "result", [0x85], 5),
        ("0015_0D", "get", "value", [0] * 6 + [1, 2, 3, 4, 0xEE, 0xEE, 5, 6, 7, 8], 0x0807060504030201),
        ("1AFF", "get", "text", list(b"hidctl\0rest"), "hidctl"),
        ("1A11", "set", "value", [3, 0x78, 0x56, 0x34, 0x12, 9], 0x12345678),
    ]

    def test_fields_decode_as_the_library_reads_them(self):
        for name, side, field, data, value in self.DECODES:
            with self.subTest(command=name, field=field, data=data):
                access = getattr(self.CAT.command(name), side)
                f = next(f for f in access.fields if f.name == field)
                self.assertEqual(f.decode(bytes(data)), value)

    def test_a_quantity_carries_one_name_both_ways(self):
        for command in self.CAT:
            if command.set is None or command.get is None or not command.set.inputs:
                continue
            if command.name == "1A3A":  # two bytes written, read back as one 32-bit value
                continue
            with self.subTest(command=command.name):
                read = [f.name for f in command.get.fields]
                if command.get.index is not None:
                    read.insert(0, command.get.index.name)
                written = [f.name for f in command.set.inputs]
                self.assertTrue(set(read) <= set(written), (read, written))

    def test_defaults_from_width_mask_and_encoding(self):
        f = {x.name: x for x in self.CAT.command("1A40").set.fields}
        self.assertEqual((f["first"].min, f["first"].max, f["third"].max), (1, 65536, 256))
        self.assertEqual((f["flag"].type, f["flag"].max), ("bool", 1))
        sel = self.CAT.command("1A10").set.fields[0]
        self.assertEqual((sel.mask, sel.shift, sel.choices, sel.max), (0x02, 0, (0, 2), 2))
        self.assertEqual(self.CAT.command("1A16").get.index.base, "hex")
        self.assertEqual(self.CAT.command("1A11").index.name, "index")
        self.assertEqual(len(self.CAT.rows()), 81)
        self.assertEqual(sum(1 for r in self.CAT.rows() if r is None), 14)


if __name__ == "__main__":
    unittest.main(verbosity=1)
