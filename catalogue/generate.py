#!/usr/bin/env python3
"""Writes what is made from the catalogue, or checks that it is current.

    generate.py [--check] [REPO_ROOT]

Written (whole files, or the part between a file's generated markers):
  link/command_table.cpp   CommandTable
  link/link.h              the CMD_ rows (enum CommandIndex)
  cli/catalog.cpp          the tool's entries
  docs/API.md              the command list
  docs/cli.md              the tool's command list
  tests/command_rows.h     the named rows and the functions with outputs, for the tests
                           that walk them
  catalogue/entry_word.h   the fields of a table entry, for the library's build check, the
                           tool and the Python package's native code

--check writes nothing: it names each file that differs from what the catalogue gives and
exits 1 (the ctest catalogue_generated runs it).
"""
import difflib
import os
import re
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalogue  # noqa: E402

SOURCE = "catalogue/commands.toml"
NOTE = f"generated from {SOURCE} by catalogue/generate.py"
WIDTH = 100


def wrap(first, items, indent, last="", sep=", "):
    """first + items joined by sep + last, broken after a separator to stay within WIDTH."""
    lines, line = [], first
    for i, item in enumerate(items):
        piece = item + (sep.rstrip() if i < len(items) - 1 else last)
        gap = "" if line.endswith(("(", "{", "[")) or line == first and first.endswith(" ") or line.strip() == "" else " "
        if len(line) + len(gap) + len(piece) > WIDTH and line.strip():
            lines.append(line.rstrip())
            line = " " * indent + piece
        else:
            line += gap + piece
    if not items:
        line += last
    lines.append(line.rstrip())
    return lines


# ---- link ----

def command_table(cat):
    out = ["// The command table: group byte, code byte and parameter length of every command, by row.",
           f"// {NOTE[0].upper() + NOTE[1:]}: edit the catalogue, not this file.",
           '#include "context.h"', "",
           "// The rows as built: the default context's table starts as they are, and every other",
           "// context's table is a fresh copy of them.",
           "#define HIDCTL_COMMAND_ROWS \\"]
    for row, c in enumerate(cat.rows()):
        if c is None:
            cells, comment = "{0x00, 0x00, 0},", f"// {row}"
        else:
            cells = f"{{0x{c.group:02X}, 0x{c.code_byte:02X}, {c.length}}},"
            comment = f"// {row:<2} {c.enum}"
            if c.variable and c.set is not None and c.set.function is None:
                comment += ", length rewritten before each write"
            elif c.direction == "none":
                comment += ", sent by no function"
        out.append(f"    {cells:<17} /* {comment[3:]} */ \\".rstrip())
    out[-1] = out[-1][:-2]
    out += ["", "CommandEntry CommandTable[COMMAND_TABLE_SIZE] = {HIDCTL_COMMAND_ROWS};",
            "const CommandEntry hidctl::InitialCommandTable[COMMAND_TABLE_SIZE] = {HIDCTL_COMMAND_ROWS};"]
    return "\n".join(out) + "\n"


def enum_block(cat):
    items = [f"{c.enum} = {c.row}," for c in cat] + [f"COMMAND_TABLE_SIZE = {cat.table_size}"]
    return "\n".join(wrap("    ", items, 4, sep=" ")) + "\n"


def replace_enum(text, block):
    m = re.search(r"(enum CommandIndex \{\n)(.*?)(\};)", text, re.S)
    return text[:m.start(2)] + block + text[m.start(3):]


# ---- the tool ----

NATURAL = {"uint8_t": (0, 255), "uint16_t": (0, 65535), "uint32_t": (0, 4294967295), "bool": (0, 1)}


def flat_types(fn, outputs, skip, members):
    types = []
    for p in fn.params[skip:]:
        if p.output != outputs:
            continue
        base = p.type.replace("const ", "").replace(" *", "").strip()
        if base in members:
            types += members[base]
        elif base == "char":
            types.append("text")
        else:
            types.append(base)
    if outputs and fn.result == "bool" and not types:
        types.append("bool")
    return types


def name_entry(field, ctype):
    """A field of the tool's entry: its name and range (plain_name_entry), wrapped in Hex(...) where
    the catalogue's base for it is hex."""
    entry = plain_name_entry(field, ctype)
    return f"Hex({entry})" if field.base == "hex" and not field.truth and ctype not in ("bool", "text") else entry


def plain_name_entry(field, ctype):
    n = f'"{field.name}"'
    if field.truth and ctype != "bool":
        return f"Truth({n})"
    if ctype in ("bool", "uint64_t", "text"):
        return f"N({n})"
    if field.choices:
        return f'Choice({n}, "{"|".join(str(c) for c in field.choices)}", {field.min}, {field.max})'
    if NATURAL.get(ctype) == (field.min, field.max):
        return f"N({n})"
    return f"N({n}, {field.min}, {field.max})"


def side(function, inputs, outputs, arguments, declared, members):
    """One side of a tool entry: (function, fixed-argument text, input names, output names)."""
    fn = declared[function]
    skip = len(arguments)
    fixed = "".join(f", /* {k} */ {v}" for k, v in arguments.items())
    ins = [name_entry(f, t) for f, t in zip(inputs, flat_types(fn, False, skip, members))]
    outs = [name_entry(f, t) for f, t in zip(outputs, flat_types(fn, True, skip, members))]
    if len(ins) != len(inputs) or len(outs) != len(outputs):
        raise SystemExit(f"{function}: the catalogue's fields do not match its arguments")
    return function, fixed, ins, outs


def group(items, closing):
    """The tokens of a braced list of names, the last one followed by closing."""
    if not items:
        return ["{}" + closing]
    tokens = [x + "," for x in items[:-1]] + [items[-1] + "}" + closing]
    tokens[0] = "{" + tokens[0]
    return tokens


def calls(one):
    """The tokens of one Calls<...>(...) expression: the call, then each field's description."""
    function, fixed, ins, outs = one
    tokens = group(ins, ",") + group(outs, ")") if outs else group(ins, ")")
    tokens[0] = f"Calls<{function}{fixed}>(" + tokens[0]
    return tokens


def paired(s, g):
    """A command read back as written: the getter's inputs and outputs are, in order, the
    setter's fields under the same names."""
    return s is not None and g is not None and not s[1] and not g[1] and s[2] and s[2] == g[2] + g[3]


def tool_side(access, shared):
    """The tool offers a side that has its own function and only fields it can type."""
    if access is None or access.function is None or access.function in shared:
        return False
    if access.request == "block":
        return False
    return not any(f.encoding == "bytes" for f in access.fields)


def tool_table(cat, root):
    """(name, summary, set call or None, get call or None, set fields, get index, get fields)
    per entry of the tool, in row order; an operation follows the command it reads."""
    declared = catalogue.c_functions(root)
    members = catalogue.c_struct_members(root)
    uses = {}
    for c in cat:
        for a in (c.set, c.get):
            if a is not None and a.function and not a.arguments:
                uses[a.function] = uses.get(a.function, 0) + 1
    shared = {f for f, n in uses.items() if n > 1}
    entries = []
    for c in cat:
        s = side(c.set.function, c.set.inputs, (), c.set.arguments, declared, members) \
            if tool_side(c.set, shared) else None
        g = None
        if tool_side(c.get, shared):
            index = (c.get.index,) if c.get.index is not None else ()
            g = side(c.get.function, index, c.get.fields, c.get.arguments, declared, members)
        if s or g:
            entries.append((c.name, c.summary, s, g, c.set.inputs if s else None,
                            (c.get.index,) if g and c.get.index else (), c.get.fields if g else None))
        for op in cat.operations:
            if op.tool and op.commands and op.commands[0] == c.name:
                if op.kind == "get":
                    entries.append((op.tool, op.summary, None,
                                    side(op.function, (), op.fields, {}, declared, members),
                                    None, (), op.fields))
                else:
                    entries.append((op.tool, op.summary,
                                    side(op.function, (), op.outputs, {}, declared, members), None,
                                    (), (), None))
    return entries


def tool_entries(cat, root):
    lines = []
    for name, summary, s, g, *_ in tool_table(cat, root):
        head = f'        Entry("{name}", "{summary}",'
        if paired(s, g):
            head = f'        Pair<{s[0]}, {g[0]}>("{name}", "{summary}",'
            lines += wrap(head + " ", group(s[2], "),"), 14, sep=" ")
            continue
        s, g = calls(s) if s else ["None"], calls(g) if g else ["None"]
        one = f"{head} {' '.join(s)}, {' '.join(g)}),"
        if len(one) <= WIDTH:
            lines.append(one)
            continue
        lines.append(head)
        for tokens, end in ((s, ","), (g, "),")):
            lines += wrap(" " * 14, tokens[:-1] + [tokens[-1] + end], 16, sep=" ")
    return "\n".join(lines) + "\n"


def replace_between(text, begin, end, body, where):
    a = text.find(begin)
    b = text.find(end)
    if a < 0 or b < a:
        raise SystemExit(f"{where}: the markers {begin!r} and {end!r} are missing")
    a = text.index("\n", a) + 1
    b = text.rindex("\n", 0, b) + 1
    return text[:a] + body + text[b:]


CLI_BEGIN = "// ---- generated from catalogue/commands.toml: begin ----"
CLI_END = "// ---- generated from catalogue/commands.toml: end ----"


# ---- docs ----

DOC_BEGIN = f"<!-- commands: {NOTE} -->"
DOC_END = "<!-- end of commands -->"


def bytes_text(f):
    if f.width == 0:
        return f"bytes {f.offset}-" if f.offset else "the data"
    if f.pieces:
        return ", ".join(f"bytes {o}-{o + w - 1}" for o, w in f.pieces)
    where = f"byte {f.offset}" if f.width == 1 else f"bytes {f.offset}-{f.offset + f.width - 1}"
    if f.mask is not None:
        low, count = f.bits
        where += f" bit {low}" if count == 1 else f" bits {low}-{low + count - 1}"
    return where


def field_text(f):
    extra = {"minus_one": ", minus 1", "inverted": ", inverted", "bool": "", "plain": "", "text": ", text",
             "bytes": ""}[f.encoding]
    if f.constant:
        return f"0x{f.value:02X} ({bytes_text(f)})"
    note = f"; {f.note}" if f.note else ""
    return f"{f.name} ({bytes_text(f)}{extra}{note})"


def api_list(cat):
    out = [DOC_BEGIN, "",
           "| Row | Enumerator | Code | Length | Write | Read |",
           "|---|---|---|---|---|---|"]
    for c in cat:
        write = read = "-"
        if c.set is not None:
            fn = ", ".join(f"`{f}`" for f in c.set.functions)
            fields = "; ".join(field_text(f) for f in c.set.fields) or "no parameters"
            write = f"{fn}{'' if c.set.ack else ', no ack'}: {fields}"
        if c.get is not None:
            fn = ", ".join(f"`{f}`" for f in c.get.functions)
            req = {"plain": "", "selector": f" [0x{c.get.selector or 0:02X}]",
                   "index": f" [{c.get.index.name if c.get.index else ''}]",
                   "address": " [address, 4 bytes]", "block": " [header and data]"}[c.get.request]
            fields = "; ".join(field_text(f) for f in c.get.fields)
            read = f"{fn}{req}: {fields}"
        length = f"{c.length} (variable)" if c.variable else str(c.length)
        out.append(f"| {c.row} | `{c.enum}` | 0x{c.code:04X} | {length} | {write} | {read} |")
    out += ["", DOC_END]
    return "\n".join(out) + "\n"


def range_text(f):
    if f.truth:
        return "true/false"
    if f.encoding in ("text", "bytes"):
        return f.encoding
    if f.choices:
        return "\\|".join(str(c) for c in f.choices)  # a bar inside a table cell
    return f"{f.min}-{f.max}" if f.base == "dec" or f.max < 256 else f"0-0x{f.max:X}"


def cli_list(cat, root):
    out = [DOC_BEGIN, "", "| command | set | get | summary |", "|---|---|---|---|"]
    polls = {op.tool: op for op in cat.operations if op.tool}
    for name, summary, s, g, set_fields, index, get_fields in tool_table(cat, root):
        set_text = get_text = "-"
        if s:
            set_text = " ".join(f"{f.name}=({range_text(f)})" for f in set_fields) or "(no fields)"
            if name in polls and polls[name].outputs:
                set_text += " -> " + " ".join(f.name for f in polls[name].outputs)
        if g:
            get_text = "".join(f"{f.name}:({range_text(f)}) " for f in index)
            get_text += "-> " + " ".join(f.name for f in get_fields)
        out.append(f"| `{name}` | {set_text} | {get_text} | {summary} |")
    out += ["", DOC_END]
    return "\n".join(out) + "\n"


# ---- tests ----

def output_calls(cat, root):
    """(function, its input arguments) for every function that writes outputs through
    pointers: a getter, a poll, a local table read. Inputs are the fixed arguments the
    catalogue gives, else the lowest valid index (0). Link calls, and functions taking data
    buffers that a zero count lets be null, are tested on their own."""
    declared = catalogue.c_functions(root)
    calls = []
    for name, owner in cat.functions().items():
        fn = declared.get(name)
        if fn is None or getattr(owner, "kind", "") in ("link", "framing", "sequence"):
            continue
        if any(f.encoding == "bytes" for f in getattr(owner, "fields", ())):
            continue
        if not any(p.output for p in fn.params):
            continue
        arguments = getattr(owner, "arguments", {}) or {}
        index = getattr(owner, "index", None)
        inputs = []
        for p in fn.params:
            if p.output:
                continue
            if p.name in arguments:
                inputs.append(str(arguments[p.name]))
            elif index is not None:
                inputs.append(str(index.choices[0] if index.choices else index.min))
            else:
                inputs.append("0")
        calls.append((name, inputs))
    return calls


def macro(name, items):
    lines = wrap(f"#define {name}(X)", items, 4, sep=" ")
    return [line + " \\" for line in lines[:-1]] + lines[-1:]


def test_rows(cat, root):
    calls = [f"X({name}, ({', '.join(inputs)}))" for name, inputs in output_calls(cat, root)]
    return "\n".join([
        "// What the tests walk, generated from catalogue/commands.toml by catalogue/generate.py.",
        "//",
        "// HIDCTL_COMMAND_ROWS(X): X(CMD_...) once per named row of the command table, in row order.",
        "// HIDCTL_OUTPUT_CALLS(X): X(function, (inputs)) once per function that writes outputs through",
        "// pointers, with inputs under which only a null output can make it refuse.",
        "#ifndef HIDCTL_TESTS_COMMAND_ROWS_H",
        "#define HIDCTL_TESTS_COMMAND_ROWS_H",
        "",
        *macro("HIDCTL_COMMAND_ROWS", [f"X({c.enum})" for c in cat]),
        "",
        *macro("HIDCTL_OUTPUT_CALLS", calls),
        "",
        "#endif",
    ]) + "\n"


# ---- the entry word, for the C++ readers ----

def entry_fields(cat):
    """(fields of the EntryWord, the words behind it in a table B entry) from the catalogue."""
    fields, words = cat.entry_fields()
    return list(fields), list(words)


def entry_word_header(cat):
    layout = cat.layouts["EntryWord"]
    fields, words = entry_fields(cat)

    def row(f):
        mask = f.mask if f.mask is not None else (1 << (8 * f.width)) - 1
        truth = "true" if f.truth else "false"
        hexed = "true" if f.base == "hex" else "false"
        return f'{{"{f.name}", 0x{mask:08X}u, {f.shift}, {f.min}, {f.max}LL, {truth}, {hexed}}},'

    checks = []
    for i, f in enumerate(fields):
        low, count = f.bits
        where = f"bit {low}" if count == 1 else f"bits {low}-{low + count - 1}"
        checks.append(f'    static_assert(AGREES({i}), "EntryWord {f.name} ({where}, {f.min} to {f.max}): packed or '
                      f'unpacked otherwise than catalogue/commands.toml says");')
    return "\n".join([
        "// The fields of a table entry as catalogue/commands.toml gives them, for the C++ readers of",
        f"// the catalogue. {NOTE[0].upper() + NOTE[1:]}:",
        "// edit the catalogue, not this file.",
        "//",
        "// ENTRY_FIELDS: the EntryWord's fields (the first ENTRY_WORD_FIELDS, masks within the word),",
        "// then the whole words behind it in a table B entry (0x1A3E), in the order the add",
        "// and get operations take them. The library checks its own packing against them",
        "// (HIDCTL_CHECK_ENTRY_WORD in tables/entries.cpp); the tool's table files and the Python",
        "// package's entries are made from them.",
        "#ifndef HIDCTL_CATALOGUE_ENTRY_WORD_H",
        "#define HIDCTL_CATALOGUE_ENTRY_WORD_H",
        "",
        "#include <stdint.h>",
        "",
        "namespace hidctl {",
        "namespace catalogue {",
        "",
        "struct EntryField {",
        "    const char *name;",
        "    uint32_t mask; // the field is (word & mask) >> shift",
        "    int shift;",
        "    int64_t min; // what the device accepts",
        "    int64_t max;",
        "    bool truth; // a flag: true or false",
        "    bool hex;   // shown in hex",
        "};",
        "",
        *textwrap.wrap(f"{layout.name} ({layout.width} bytes): {layout.summary}.", WIDTH - 3,
                       initial_indent="// ", subsequent_indent="// "),
        f"inline constexpr int ENTRY_WORD_FIELDS = {len(fields)};",
        f"inline constexpr int TABLE_B_ENTRY_FIELDS = {len(fields) + len(words)};",
        "inline constexpr EntryField ENTRY_FIELDS[TABLE_B_ENTRY_FIELDS] = {",
        *[f"    {row(f)}" for f in fields + words],
        "};",
        "",
        "} // namespace catalogue",
        "} // namespace hidctl",
        "",
        "// One assertion per field of the EntryWord, naming it: AGREES(i) is true where the library",
        "// packs and unpacks field i as ENTRY_FIELDS[i] says.",
        "#define HIDCTL_CHECK_ENTRY_WORD(AGREES) \\",
        *[c + " \\" for c in checks[:-1]], checks[-1],
        "",
        "#endif",
    ]) + "\n"


# ---- driver ----

def outputs(cat, root):
    """{path: new text} for every file made from the catalogue."""
    def read(rel):
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            return f.read()

    files = {
        "link/command_table.cpp": command_table(cat),
        "link/link.h": replace_enum(read("link/link.h"), enum_block(cat)),
        "cli/catalog.cpp": replace_between(read("cli/catalog.cpp"), CLI_BEGIN, CLI_END,
                                           tool_entries(cat, root), "cli/catalog.cpp"),
        "tests/command_rows.h": test_rows(cat, root),
        "catalogue/entry_word.h": entry_word_header(cat),
    }
    for rel, body in (("docs/API.md", api_list(cat)), ("docs/cli.md", cli_list(cat, root))):
        text = read(rel)
        if DOC_BEGIN in text:
            a = text.index(DOC_BEGIN)
            b = text.index(DOC_END) + len(DOC_END) + 1
            files[rel] = text[:a] + body + text[b:]
        else:
            raise SystemExit(f"{rel}: the marker {DOC_BEGIN!r} is missing")
    return files


def main(argv):
    check = "--check" in argv
    args = [a for a in argv[1:] if a != "--check"]
    root = os.path.abspath(args[0]) if args else catalogue.ROOT
    cat = catalogue.load(os.path.join(root, SOURCE))
    stale = []
    for rel, text in outputs(cat, root).items():
        path = os.path.join(root, rel)
        old = ""
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old == text:
            continue
        stale.append(rel)
        if check:
            diff = difflib.unified_diff(old.splitlines(), text.splitlines(), rel, rel + " (from the catalogue)",
                                        lineterm="", n=1)
            print("\n".join(list(diff)[:40]))
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    if check and stale:
        print(f"not current: {', '.join(stale)}; run python3 catalogue/generate.py")
        return 1
    for rel in stale:
        print(f"wrote {rel}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
