#!/usr/bin/env python3
"""Checks a usbmon capture of the device with the dissector: every interrupt report of the
device decodes (no Lua error, no report left undecoded or malformed), and every command that
the given program calls appears by its name.

usage: check_capture.py --tshark TSHARK --dissector hidctl.lua --catalogue CATALOGUE_DIR
                        --program e2e/roundtrip.cpp CAPTURE

Prints one line, "PASS ..." or "FAIL ...", and exits 0 or 1.
"""
import argparse
import os
import re
import sys

from tshark_json import decode

# Warnings that mean the dissector could not follow the protocol. An error flag or an
# unanswered request may be what a program asked for; these may not.
UNDECODED = ("unknown", "incomplete", "short_report", "gap", "bad_length", "length", "unsolicited")


def commands_called(cat, program):
    """Names of the commands the program's calls send, by the catalogue's functions."""
    sends = {}
    for command in cat:
        for access in (command.set, command.get):
            if access is not None:
                for function in access.functions:
                    sends.setdefault(function, set()).add(command.name)
    for operation in cat.operations:
        sends.setdefault(operation.function, set()).update(operation.commands)
    with open(program) as f:
        called = set(re.findall(r"\b([A-Z][A-Za-z0-9_]*)\s*\(", f.read()))
    return set().union(*(sends[name] for name in called if name in sends))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tshark", default="tshark")
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--catalogue", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("capture")
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(args.catalogue))
    import catalogue

    expected = commands_called(catalogue.load(), args.program)
    frames, text = decode(args.tshark, args.dissector, args.capture)
    faults = []
    if "Lua Error" in text:
        faults.append("a Lua error")
    # The device: the address the dissector's reports come from (it changes when the device
    # is plugged in again); every interrupt report with data at that address must be ours.
    addresses = {f.get("usb.device_address") for f in frames if f.get("hidctl.direction") is not None}
    reports = [f for f in frames if f.get("usb.transfer_type") == "0x01" and int(f.get("usb.data_len", "0")) > 0
               and f.get("usb.device_address") in addresses]
    ours = [f for f in reports if f.get("hidctl.direction") is not None]
    undecoded = [f.get("frame.number") for f in ours if f.kind is None or f.get("_ws.malformed") is not None
                 or any(e[len("hidctl.expert."):] in UNDECODED for e in f.experts)]
    if not ours:
        faults.append("no report of the device decoded")
    if len(ours) != len(reports):
        faults.append(f"{len(reports) - len(ours)} interrupt reports not taken by the dissector")
    if undecoded:
        faults.append(f"{len(undecoded)} reports undecoded or malformed (frames {', '.join(undecoded[:10])})")
    seen = {name for f in ours for name in f.all("hidctl.command_name")}
    missing = sorted(expected - seen)
    if missing:
        faults.append(f"commands called but not seen: {' '.join(missing)}")
    packets = sum(1 for f in ours if f.kind not in (None, 8) and f.get("hidctl.reassembled_in") is None)
    summary = (f"{len(frames)} frames, {len(ours)} reports of the device, {packets} packets, "
               f"{len(seen & expected)}/{len(expected)} commands of {os.path.basename(args.program)} by name")
    if faults:
        print("FAIL " + "; ".join(faults) + " (" + summary + ")")
        return 1
    print("PASS " + summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
