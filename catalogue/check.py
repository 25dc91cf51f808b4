#!/usr/bin/env python3
"""Checks the catalogue against the library: the CMD_ rows of link/link.h, CommandTable in
link/command_table.cpp, and the functions of the public headers (every function declared is
described, every function described is declared, and each command's fields agree with its
function's arguments and with its parameter length), and the command codes of docs/API.md's
function table.

usage: check.py [REPO_ROOT]     exit 0 when all agree, 1 with one line per fault
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalogue  # noqa: E402

C_BITS = {"uint8_t": 8, "uint16_t": 16, "uint32_t": 32, "uint64_t": 64, "int32_t": 31, "int": 31,
          "bool": 1, "char": 8}


def check_table(cat, root):
    faults = []
    header = catalogue.rows_in_header(root)
    header.pop("COMMAND_TABLE_SIZE", None)
    described = {c.enum: c.row for c in cat}
    for enum, row in sorted(header.items(), key=lambda item: item[1]):
        if enum not in described:
            faults.append(f"link/link.h: {enum} = {row} is not in the catalogue")
        elif described[enum] != row:
            faults.append(f"link/link.h: {enum} = {row}, the catalogue says row {described[enum]}")
    for enum, row in described.items():
        if enum not in header:
            faults.append(f"catalogue: {enum} (row {row}) is not declared in link/link.h")
    table = catalogue.table_in_source(root)
    if len(table) != cat.table_size:
        faults.append(f"link/command_table.cpp: {len(table)} rows, the catalogue says {cat.table_size}")
    for row, command in enumerate(cat.rows()):
        if row >= len(table):
            break
        want = (command.group, command.code_byte, command.length) if command else (0, 0, 0)
        if table[row] != want:
            faults.append(f"link/command_table.cpp: row {row} is {table[row]}, the catalogue says {want}")
    return faults


def expand(params, structs):
    """Argument count a function's parameters stand for, structs counted by their members."""
    n = 0
    for p in params:
        base = p.type.replace("const ", "").replace(" *", "").strip()
        n += structs.get(base, 1)
    return n


def fits(field, ctype):
    base = ctype.replace("const ", "").replace(" *", "").strip()
    bits = C_BITS.get(base)
    if bits is None or field.max is None:
        return True
    if base == "bool":
        return field.truth
    return field.max < (1 << bits) or field.encoding == "minus_one" and field.max <= (1 << bits)


def coverage(where, fields, command):
    """Every parameter byte of a fixed-length write lies in a field; whole-byte fields do not
    overlap (bit fields share their bytes)."""
    faults = []
    owner = {}
    for f in fields:
        for b in range(f.offset, f.offset + f.width):
            if b in owner and (f.mask is None or owner[b].mask is None):
                faults.append(f"{where} set: {f.name} and {owner[b].name} both hold parameter byte {b}")
            owner.setdefault(b, f)
    if command.variable:
        return faults
    missing = [b for b in range(command.length) if b not in owner]
    if missing:
        faults.append(f"{where} set: parameter bytes {missing[0]}-{missing[-1]} are in no field"
                      if len(missing) > 1 else f"{where} set: parameter byte {missing[0]} is in no field")
    return faults


def check_functions(cat, root):
    faults = []
    declared = catalogue.c_functions(root)
    structs = catalogue.c_structs(root)
    described = cat.functions()
    for name, fn in sorted(declared.items()):
        if name not in described:
            faults.append(f"{fn.header}: {name} is declared but catalogue/commands.toml does not describe it "
                          "(a command's set or get, or an [[operation]])")
    for name in sorted(described):
        if name not in declared:
            faults.append(f"catalogue: {name} is described but no public header declares it")
    for command in cat:
        where = f"catalogue: {command.name}"
        for access in (command.set, command.get):
            if access is None:
                continue
            fields = access.fields
            inputs = access.inputs
            # Width against the parameter length: the setter's fields fill the packet exactly.
            if access.direction == "set" and not command.variable:
                extent = max((f.offset + f.width for f in fields), default=0)
                if extent != command.length:
                    faults.append(f"{where} set: fields end at byte {extent}, the parameter length is {command.length}")
            if access.direction == "set":
                faults += coverage(where, fields, command)
            for f in fields:
                if f.width == 0 and f.encoding != "bytes":
                    faults.append(f"{where} {access.direction} {f.name}: width 0 is for bytes only")
            fn = declared.get(access.function) if access.function else None
            if fn is None or access.function == "GetStatus":
                continue
            params = [p for p in fn.params if p.name not in access.arguments]
            fixed = [p.name for p in fn.params[:len(access.arguments)]]
            if sorted(fixed) != sorted(access.arguments):
                faults.append(f"{where}: fixed arguments {sorted(access.arguments)} are not the leading "
                              f"parameters of {fn.name} ({fixed})")
            if access.direction == "set":
                ins = [p for p in params if not p.output]
                outs = [p for p in params if p.output]
                if outs:
                    faults.append(f"{where}: {fn.name} has outputs; a setter takes inputs only")
                if expand(ins, structs) < len(inputs):
                    faults.append(f"{where} set: {len(inputs)} fields, {fn.name} takes {expand(ins, structs)}")
                elif access.arguments == {} and expand(ins, structs) != len(inputs):
                    faults.append(f"{where} set: {len(inputs)} fields, {fn.name} takes {expand(ins, structs)}")
                scalar = [p for p in ins if p.type.replace("const ", "").strip() in C_BITS]
                if len(scalar) == len(ins):
                    for f, p in zip(inputs, ins):
                        if not fits(f, p.type):
                            faults.append(f"{where} set {f.name}: range {f.min}-{f.max} does not fit {fn.name}'s {p.type} {p.name}")
            else:
                ins = [p for p in params if not p.output]
                outs = [p for p in params if p.output]
                if (access.index is not None) != (len(ins) == 1) and access.request != "block":
                    faults.append(f"{where} get: request {access.request} but {fn.name} takes {len(ins)} inputs")
                count = expand(outs, structs) + (1 if fn.result == "bool" and not outs else 0)
                if access.arguments == {} and count != len(fields):
                    faults.append(f"{where} get: {len(fields)} fields, {fn.name} delivers {count}")
                elif count < len(fields):
                    faults.append(f"{where} get: {len(fields)} fields, {fn.name} delivers {count}")
    return faults


def sent_codes(cat):
    """Function -> the codes of the commands the catalogue says it sends."""
    codes = {}
    for command in cat:
        for access in (command.set, command.get):
            if access is not None:
                for fn in access.functions:
                    codes.setdefault(fn, set()).add(command.code)
    for op in cat.operations:
        codes.setdefault(op.function, set()).update(cat.command(name).code for name in op.commands)
    return codes


def check_api_doc(cat, root):
    """The Command code cell of each function in docs/API.md's function table names the codes
    the catalogue gives it."""
    faults = []
    path = os.path.join(root, "docs", "API.md")
    if not os.path.exists(path):
        return faults
    codes = sent_codes(cat)
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = re.match(r"^\| `(\w+)` \| `[^`]+` \| ([^|]+) \|", line)
            if not m or m.group(1) not in codes:
                continue
            fn, cell = m.group(1), m.group(2)
            doc = {int(c, 16) for c in re.findall(r"\b0x([0-9A-Fa-f]{4})\b", cell)}
            if doc != codes[fn]:
                want = ", ".join(f"0x{c:04X}" for c in sorted(codes[fn])) or "none or any"
                faults.append(f"docs/API.md:{number}: {fn}: the Command code cell says {cell.strip()!r}, "
                              f"the catalogue says {want}")
    return faults


def check_entry_word(cat, root):
    """The functions that take or give a table entry's fields name them as the catalogue does
    (the EntryWord's fields, then table B's words), in its order; catalogue/entry_word.h, which the library's build check reads,
    is the catalogue's."""
    import generate
    faults = []
    fields, words = generate.entry_fields(cat)
    for name, fn in sorted(catalogue.c_functions(root).items()):
        params = [p.name for p in fn.params]
        if fields[0].name not in params:
            continue
        # Table B's operations take its words behind the EntryWord's fields.
        names = [f.name for f in fields + (words if words[0].name in params else [])]
        at = params.index(names[0])
        if params[at:at + len(names)] != names:
            faults.append(f"{fn.header}: {name} takes {', '.join(params[at:at + len(names)])}; the catalogue's "
                          f"entry is {', '.join(names)}")
    path = os.path.join(root, "catalogue", "entry_word.h")
    old = ""
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            old = f.read()
    if old != generate.entry_word_header(cat):
        faults.append("catalogue/entry_word.h is not the catalogue's EntryWord; run python3 catalogue/generate.py")
    return faults


def main(argv):
    root = os.path.abspath(argv[1]) if len(argv) > 1 else catalogue.ROOT
    try:
        cat = catalogue.load(os.path.join(root, "catalogue", "commands.toml"))
    except catalogue.CatalogueError as error:
        print(f"catalogue/commands.toml: {error}")
        return 1
    faults = (check_table(cat, root) + check_functions(cat, root) + check_api_doc(cat, root)
              + check_entry_word(cat, root))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
