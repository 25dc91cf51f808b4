#!/usr/bin/env python3
"""Checks docs/API.md against the public headers, so that neither can drift from the other.

    check_api_doc.py DOC INCLUDE_ROOT [HEADER...]

INCLUDE_ROOT is a folder holding the public headers in their folders: include/hidctl of an
installed tree, where every *.h below it is read, or the source tree with the public HEADERs
named relative to it (link/link.h commands/commands.h ...). DOC must hold exactly one
table whose columns are

    | Function | Header | Command code | Sends | Returns | On failure |

with one row per public function. It fails (exit 1, one line per fault) when
  - a function declared in a header has no row, or a row names no declared function;
  - a function has two rows, or a cell is empty;
  - the Header cell is not the header that declares the function (e.g. `commands/commands.h`);
  - the Command code cell names a code that the command table (the CMD_ rows of
    link/link.h) does not have, or a SetXXXX/GetXXXX/ClearXXXX function's cell lacks 0xXXXX.
A function that sends no command has "none" as its command code; a framing function that
sends whichever row its caller names has "any".
"""
import os
import re
import sys

COLUMNS = ["Function", "Header", "Command code", "Sends", "Returns", "On failure"]
DECL = re.compile(r"^(?:[A-Za-z_][\w]*[\s*]+)+?\**\s*([A-Za-z_]\w*)\s*\(([^()]*)\)$")
CODED_NAME = re.compile(r"^(?:Set|Get|Clear)([0-9A-F]{4})(?:_[0-9A-F]{2})?$")
CODE = re.compile(r"\b0x([0-9A-Fa-f]{4})\b")


def strip_c(text):
    """The header's text without comments, preprocessor lines and braced bodies."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"^\s*#.*?(?<!\\)$", " ", text, flags=re.M | re.S)
    text = text.replace('extern "C" {', " ")
    text = re.sub(r"^\s*}\s*$", " ", text, flags=re.M)  # the closing brace of extern "C"
    while True:
        inner = re.sub(r"\{[^{}]*\}", " ", text)
        if inner == text:
            return text
        text = inner


def header_paths(root, headers):
    if headers:
        return headers
    found = []
    for folder, _, files in sorted(os.walk(root)):
        found += [os.path.relpath(os.path.join(folder, n), root).replace(os.sep, "/")
                  for n in sorted(files) if n.endswith(".h")]
    return found


def declared_functions(root, headers):
    """{name: header path relative to root} of every function declared in the headers, and
    the command codes of the command table."""
    found = {}
    commands = set()
    for rel in header_paths(root, headers):
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            raw = f.read()
        commands.update(c.upper() for c in re.findall(r"\bCMD_([0-9A-Fa-f]{4})\w*\s*=", raw))
        for statement in strip_c(raw).split(";"):
            statement = " ".join(statement.split())
            if statement.startswith("typedef ") or "(" not in statement:
                continue
            m = DECL.match(statement)
            if not m:
                # A shape this reader does not know (a function pointer parameter, a macro
                # call): stop rather than miss a function.
                raise SystemExit(f"{rel}: cannot read the declaration {statement!r}")
            fn = m.group(1)
            if fn in found:
                raise SystemExit(f"{rel}: {fn} is declared twice ({found[fn]})")
            found[fn] = rel
    return found, commands


def cells(line):
    line = line.strip()
    if not (line.startswith("|") and line.endswith("|")):
        return None
    # A "|" inside backticks or escaped as "\|" does not split a cell.
    parts, cur, code = [], "", False
    for i, ch in enumerate(line[1:-1]):
        if ch == "`":
            code = not code
        if ch == "|" and not code and not cur.endswith("\\"):
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    parts.append(cur.strip())
    return parts


def doc_rows(path):
    """[(line number, cells)] of the one API table; faults found on the way."""
    faults, tables, current = [], [], None
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        row = cells(line)
        if row is None:
            current = None
            continue
        if current is None:
            current = {"header": row, "line": number, "rows": []}
            tables.append(current)
        elif all(re.fullmatch(r":?-+:?", c) for c in row):
            continue
        else:
            current["rows"].append((number, row))
    api = [t for t in tables if t["header"] == COLUMNS]
    if len(api) != 1:
        faults.append(f"{path}: wants exactly one table with the columns {' | '.join(COLUMNS)}, "
                      f"found {len(api)}")
        return [], faults
    return api[0]["rows"], faults


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    doc, root = argv[1], argv[2]
    declared, commands = declared_functions(root, argv[3:])
    if not declared:
        print(f"{root}: no function declarations found", file=sys.stderr)
        return 2
    if not commands:
        print(f"{root}: no CMD_ rows found (is link/link.h there?)", file=sys.stderr)
        return 2
    if not os.path.isfile(doc):
        print(f"{doc}: missing")
        return 1
    rows, faults = doc_rows(doc)
    seen = {}
    for number, row in rows:
        where = f"{doc}:{number}"
        if len(row) != len(COLUMNS):
            faults.append(f"{where}: {len(row)} cells, want {len(COLUMNS)}")
            continue
        m = re.fullmatch(r"`([A-Za-z_]\w*)`", row[0])
        if not m:
            faults.append(f"{where}: the Function cell must be a name in backticks: {row[0]!r}")
            continue
        fn = m.group(1)
        for column, value in zip(COLUMNS, row):
            if not value:
                faults.append(f"{where}: {fn}: empty {column} cell")
        if fn in seen:
            faults.append(f"{where}: {fn} already has a row at line {seen[fn]}")
            continue
        seen[fn] = number
        if fn not in declared:
            faults.append(f"{where}: {fn} is in the table but declared in no public header")
            continue
        if row[1].strip("`") != declared[fn]:
            faults.append(f"{where}: {fn} is declared in {declared[fn]}, the table says {row[1]}")
        codes = {c.upper() for c in CODE.findall(row[2])}
        for c in sorted(codes - commands):
            faults.append(f"{where}: {fn}: 0x{c} is not a command of the command table")
        coded = CODED_NAME.match(fn)
        if coded and coded.group(1) not in codes:
            faults.append(f"{where}: {fn}: the Command code cell lacks 0x{coded.group(1)}")
        if not codes and row[2].lower() not in ("none", "any"):
            faults.append(f"{where}: {fn}: Command code is no 0xXXXX code, \"none\" or \"any\"")
    for fn in sorted(set(declared) - set(seen), key=lambda f: (declared[f], f)):
        faults.append(f"{doc}: {fn} ({declared[fn]}) has no row in the table")
    for fault in faults:
        print(fault)
    if faults:
        print(f"API table: {len(faults)} fault(s)")
        return 1
    print(f"API table: {len(seen)} functions, all declared in {root}, all documented")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
