#!/usr/bin/env python3
"""Cases for check_api_doc.py and check_udev_rule.py: each fault they exist to catch is caught,
and a sound input passes. Run: python3 packaging/test_checkers.py"""
import io
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_api_doc  # noqa: E402
import check_udev_rule  # noqa: E402

LINK_H = """/* link */
#ifndef L
#define L
#include <stdint.h>
#define MY_VID 1105  /* 0x0451 */
#define MY_PID 25601 /* 0x6401 */
#ifdef __cplusplus
extern "C" {
#endif
typedef struct Packet { uint8_t flags; uint8_t data[4]; } Packet;
enum CommandIndex { CMD_1A0A = 18, CMD_1008 = 8, CMD_0015_0C = 71, COMMAND_TABLE_SIZE = 81 };
extern int DeviceConnected;
/* Opens the device. int NotAFunction(void); in a comment */
int HidLinkOpen(void);
int PreparePacket(Packet *packet,
                  int cmdIndex);
bool Get1008(void);
#ifdef __cplusplus
}
#endif
#endif
"""
CMDS_H = """#include "../link/link.h"
extern "C" {
int Set1008(uint8_t enable);
const char *Get0015_0C(uint16_t *value);
}
"""
HEAD = "| Function | Header | Command code | Sends | Returns | On failure |\n|---|---|---|---|---|---|\n"
ROWS = {
    "HidLinkOpen": "| `HidLinkOpen` | `link/link.h` | none | nothing | 0 | -1 |\n",
    "PreparePacket": "| `PreparePacket` | `link/link.h` | none | nothing | 0 | -1 |\n",
    "Get1008": "| `Get1008` | `link/link.h` | 0x1008 | read request | bit 0 | false |\n",
    "Set1008": "| `Set1008` | `cmds/cmds.h` | 0x1008 | 1 byte | 7 | -1 |\n",
    "Get0015_0C": "| `Get0015_0C` | `cmds/cmds.h` | 0x0015, selector 0x0C | request | 0 | -1 \\| x |\n",
}


def doc(**changes):
    rows = dict(ROWS)
    rows.update(changes)
    return "# API\n\n" + HEAD + "".join(r for r in rows.values() if r) + "\nText after.\n"


class ApiDocTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.dir.name, "include")
        for rel, text in (("link/link.h", LINK_H), ("cmds/cmds.h", CMDS_H)):
            os.makedirs(os.path.join(self.root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(self.root, rel), "w") as f:
                f.write(text)

    def tearDown(self):
        self.dir.cleanup()

    def run_checker(self, text):
        path = os.path.join(self.dir.name, "API.md")
        with open(path, "w") as f:
            f.write(text)
        out = io.StringIO()
        with redirect_stdout(out):
            rc = check_api_doc.main(["check", path, self.root])
        return rc, out.getvalue()

    def test_declarations_found(self):
        found, commands = check_api_doc.declared_functions(self.root, [])
        self.assertEqual(sorted(found), sorted(ROWS))
        self.assertEqual(found["Set1008"], "cmds/cmds.h")
        self.assertEqual(commands, {"1A0A", "1008", "0015"})

    def test_unknown_declaration_shape_stops(self):
        with open(os.path.join(self.root, "cmds/cmds.h"), "a") as f:
            f.write("int SetCallback(void (*callback)(int));\n")
        with self.assertRaises(SystemExit) as stop:
            check_api_doc.declared_functions(self.root, [])
        self.assertIn("cannot read the declaration", str(stop.exception))

    def test_complete_table_passes(self):
        rc, out = self.run_checker(doc())
        self.assertEqual((rc, out), (0, out))
        self.assertIn("5 functions", out)

    def test_faults(self):
        cases = [
            ("row missing", doc(Set1008=""), "Set1008 (cmds/cmds.h) has no row"),
            ("row for nothing", doc(Extra="| `Gone` | `link/link.h` | none | a | b | c |\n"),
             "Gone is in the table but declared in no public header"),
            ("wrong header", doc(Set1008=ROWS["Set1008"].replace("cmds/cmds.h", "link/link.h")),
             "Set1008 is declared in cmds/cmds.h"),
            ("code not in table", doc(Get1008=ROWS["Get1008"].replace("0x1008 |", "0x1008, 0x1A0B |")),
             "0x1A0B is not a command"),
            ("code of the name missing", doc(Set1008=ROWS["Set1008"].replace("0x1008", "0x1A0A")),
             "lacks 0x1008"),
            ("no code and not none", doc(HidLinkOpen=ROWS["HidLinkOpen"].replace("none", "-")),
             "no 0xXXXX code, \"none\" or \"any\""),
            ("empty cell", doc(HidLinkOpen=ROWS["HidLinkOpen"].replace("| 0 |", "|  |")),
             "empty Returns cell"),
            ("cell count", doc(HidLinkOpen="| `HidLinkOpen` | `link/link.h` | none | x |\n"),
             "4 cells, want 6"),
            ("twice", doc(Extra=ROWS["Get1008"]), "Get1008 already has a row"),
            ("no table", "# API\n\nnothing\n", "found 0"),
            ("two tables", doc() + "\n" + HEAD + ROWS["Get1008"], "found 2"),
        ]
        for name, text, fault in cases:
            with self.subTest(name):
                rc, out = self.run_checker(text)
                self.assertEqual(rc, 1, out)
                self.assertIn(fault, out)


GOOD_RULES = """# comment
ACTION!="remove", KERNEL=="hidraw*", SUBSYSTEM=="hidraw", ATTRS{idVendor}=="0451", \\
  ATTRS{idProduct}=="6401", TAG+="uaccess"

SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="0451", ATTR{idProduct}=="6401", TAG+="uaccess"
"""


class UdevRuleTest(unittest.TestCase):
    def run_checker(self, text, name="70-hidctl.rules"):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write(text)
            return check_udev_rule.check(path, "0451", "6401")

    def test_sound_rules_pass(self):
        self.assertEqual(self.run_checker(GOOD_RULES), [])

    def test_the_shipped_rule_passes(self):
        here = os.path.dirname(os.path.abspath(__file__))
        vid, pid = check_udev_rule.ids_from_header(os.path.join(here, "..", "link", "link.h"))
        self.assertEqual((vid, pid), ("0451", "6401"))
        self.assertEqual(check_udev_rule.check(os.path.join(here, "70-hidctl.rules"), vid, pid), [])

    def test_faults(self):
        cases = [
            ("world-open mode", GOOD_RULES.replace('TAG+="uaccess"\n\n', 'TAG+="uaccess", MODE="0666"\n\n'),
             "70-hidctl.rules", 'MODE="0666" opens the node'),
            ("hidraw not tagged", GOOD_RULES.replace('ATTRS{idProduct}=="6401", TAG+="uaccess"',
                                                     'ATTRS{idProduct}=="6401", GROUP="plugdev"'),
             "70-hidctl.rules", "no rule tags the hidraw node"),
            ("usb rule missing", GOOD_RULES.split("\n\n")[0] + "\n", "70-hidctl.rules",
             "no rule tags the USB device node"),
            ("wrong product", GOOD_RULES.replace("6401", "6402"), "70-hidctl.rules", "no rule tags"),
            ("unquoted value", GOOD_RULES.replace('"usb_device"', "usb_device"), "70-hidctl.rules",
             "cannot parse"),
            ("assignment to a match key", GOOD_RULES.replace('SUBSYSTEM=="usb"', 'SUBSYSTEM="usb"'),
             "70-hidctl.rules", "SUBSYSTEM cannot be assigned"),
            ("match on an assign key", GOOD_RULES.replace('TAG+="uaccess"\n\n', 'TAG+="uaccess", MODE=="0660"\n\n'),
             "70-hidctl.rules", "MODE cannot be matched"),
            ("unknown key", GOOD_RULES.replace('SUBSYSTEM=="usb"', 'SUBSYTEM=="usb"'),
             "70-hidctl.rules", "unknown key SUBSYTEM"),
            ("missing comma", GOOD_RULES.replace('"usb", ENV', '"usb" ENV'), "70-hidctl.rules",
             "expected a comma"),
            ("ENV without attribute", GOOD_RULES.replace("ENV{DEVTYPE}", "ENV"), "70-hidctl.rules",
             "ENV needs an attribute"),
            ("number too late", GOOD_RULES, "80-hidctl.rules", "below 73"),
        ]
        for name, text, file_name, fault in cases:
            with self.subTest(name):
                faults = self.run_checker(text, file_name)
                self.assertTrue(any(fault in f for f in faults), faults)


if __name__ == "__main__":
    unittest.main(verbosity=1)
