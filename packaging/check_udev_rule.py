#!/usr/bin/env python3
"""Checks the udev rule of hidctl where `udevadm verify` is not available (udev before 254).

    check_udev_rule.py RULES_FILE LINK_H

Parses the file as udev does (comments, continuation lines, KEY{attr}OP"value" pairs split by
commas), refuses unknown keys, wrong operators and broken quoting, and then checks what the
rule is for, taking the vendor and product ID from MY_VID and MY_PID in LINK_H:
  - a rule tags the device's hidraw node: SUBSYSTEM=="hidraw", KERNEL=="hidraw*",
    ATTRS{idVendor} and ATTRS{idProduct} matching, TAG+="uaccess";
  - a rule tags its USB device node: SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device",
    ATTR(S){idVendor} and ATTR(S){idProduct} matching, TAG+="uaccess";
  - no rule sets a MODE that opens the node to every user (such as "0666"): access comes
    from the seat through "uaccess";
  - the file's number is below 73, where 73-seat-late.rules turns the tag into an ACL.
Exit 0 when all holds; otherwise one line per fault and exit 1.
"""
import os
import re
import sys

MATCH_KEYS = {"ACTION", "DEVPATH", "KERNEL", "KERNELS", "NAME", "SYMLINK", "SUBSYSTEM",
              "SUBSYSTEMS", "DRIVER", "DRIVERS", "ATTR", "ATTRS", "SYSCTL", "ENV", "CONST",
              "TAG", "TAGS", "TEST", "PROGRAM", "RESULT"}
ASSIGN_KEYS = {"NAME", "SYMLINK", "OWNER", "GROUP", "MODE", "SECLABEL", "ATTR", "SYSCTL",
               "ENV", "TAG", "RUN", "LABEL", "GOTO", "IMPORT", "OPTIONS"}
NEEDS_ATTR = {"ATTR", "ATTRS", "SYSCTL", "ENV", "CONST", "SECLABEL", "IMPORT"}
MAY_HAVE_ATTR = NEEDS_ATTR | {"TEST", "RUN"}
MATCH_OPS = {"==", "!="}
ASSIGN_OPS = {"=", "+=", "-=", ":="}
PAIR = re.compile(r'\s*([A-Z_]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*')


def logical_lines(text):
    """(line number, rule text) for every rule, continuation lines joined."""
    pending, start = "", 0
    for number, line in enumerate(text.splitlines(), 1):
        if not pending:
            start = number
            if not line.strip() or line.lstrip().startswith("#"):
                continue
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        yield start, pending + line
        pending = ""
    if pending:
        yield start, pending


def parse_rule(line):
    """[(key, attr, op, value)], or a fault text."""
    pairs, pos = [], 0
    while pos < len(line):
        m = PAIR.match(line, pos)
        if not m:
            return f"cannot parse from column {pos + 1}: {line[pos:]!r}"
        key, attr, op, value = m.groups()
        if key not in MATCH_KEYS | ASSIGN_KEYS:
            return f"unknown key {key}"
        if op in MATCH_OPS and key not in MATCH_KEYS:
            return f"{key} cannot be matched ({op})"
        if op in ASSIGN_OPS and key not in ASSIGN_KEYS:
            return f"{key} cannot be assigned ({op})"
        if attr is None and key in NEEDS_ATTR:
            return f"{key} needs an attribute in braces"
        if attr is not None and key not in MAY_HAVE_ATTR:
            return f"{key} takes no attribute"
        pairs.append((key, attr, op, value))
        pos = m.end()
        if pos < len(line):
            if line[pos] != ",":
                return f"expected a comma at column {pos + 1}"
            pos += 1
            if not line[pos:].strip():
                return "trailing comma"
    if not pairs:
        return "empty rule"
    return pairs


def ids_from_header(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    ids = {}
    for name in ("MY_VID", "MY_PID"):
        m = re.search(r"#define\s+%s\s+(0x[0-9A-Fa-f]+|\d+)" % name, text)
        if not m:
            raise SystemExit(f"{path}: no {name}")
        ids[name] = "%04x" % int(m.group(1), 0)
    return ids["MY_VID"], ids["MY_PID"]


def has(pairs, key, attr, op, values):
    return any(k == key and a == attr and o == op and v in values for k, a, o, v in pairs)


def check(path, vid, pid):
    faults = []
    base = os.path.basename(path)
    m = re.match(r"(\d+)-.+\.rules$", base)
    if not m:
        faults.append(f"{base}: a rules file is named NN-name.rules")
    elif int(m.group(1)) >= 73:
        faults.append(f"{base}: uaccess is applied in 73-seat-late.rules, so the number must "
                      "be below 73")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    rules = []
    for number, line in logical_lines(text):
        pairs = parse_rule(line)
        if isinstance(pairs, str):
            faults.append(f"{path}:{number}: {pairs}")
            continue
        rules.append((number, pairs))
        for key, attr, op, value in pairs:
            if key != "MODE":
                continue
            if not re.fullmatch(r"0?[0-7]{3}", value):
                faults.append(f"{path}:{number}: MODE=\"{value}\" is not an octal mode")
            elif int(value, 8) & 0o007:
                faults.append(f"{path}:{number}: MODE=\"{value}\" opens the node to every "
                              "user; access comes from TAG+=\"uaccess\"")
        matches_device = any(k in ("ATTR", "ATTRS") and a == "idVendor" and o == "=="
                             and v.lower() == vid for k, a, o, v in pairs)
        if matches_device and not has(pairs, "TAG", None, "+=", {"uaccess"}):
            faults.append(f"{path}:{number}: a rule for {vid}:{pid} without TAG+=\"uaccess\"")
    hidraw = [n for n, p in rules
              if has(p, "SUBSYSTEM", None, "==", {"hidraw"})
              and has(p, "KERNEL", None, "==", {"hidraw*"})
              and has(p, "ATTRS", "idVendor", "==", {vid})
              and has(p, "ATTRS", "idProduct", "==", {pid})
              and has(p, "TAG", None, "+=", {"uaccess"})]
    usb = [n for n, p in rules
           if has(p, "SUBSYSTEM", None, "==", {"usb"})
           and has(p, "ENV", "DEVTYPE", "==", {"usb_device"})
           and (has(p, "ATTR", "idVendor", "==", {vid}) or has(p, "ATTRS", "idVendor", "==", {vid}))
           and (has(p, "ATTR", "idProduct", "==", {pid})
                or has(p, "ATTRS", "idProduct", "==", {pid}))
           and has(p, "TAG", None, "+=", {"uaccess"})]
    if not hidraw:
        faults.append(f"{path}: no rule tags the hidraw node of {vid}:{pid} with uaccess")
    if not usb:
        faults.append(f"{path}: no rule tags the USB device node of {vid}:{pid} with uaccess")
    return faults


def main(argv):
    if len(argv) != 3:
        print("usage: check_udev_rule.py RULES_FILE LINK_H", file=sys.stderr)
        return 2
    vid, pid = ids_from_header(argv[2])
    faults = check(argv[1], vid, pid)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{argv[1]}: hidraw and USB nodes of {vid}:{pid} tagged uaccess, no world-open MODE")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
