#!/usr/bin/env python3
"""Writes hidctl/device.hpp, the C++ class hidctl::Device, from the catalogue of commands.

    generate_cpp.py --source REPO --template packaging/cpp/device.hpp.in --out DIR/hidctl/device.hpp

A build step (packaging/cpp/device.cmake): the header is written into the build tree and
installed beside the C headers as <hidctl/device.hpp>. The template holds the hand-written part
(hidctl::DeviceError, the Device's opening, closing, moves and the methods whose arguments or
results are buffers, arrays, text or tables); the generator puts in, at `// @RECORDS@`, a result
struct per getter with several results, at `    // @METHODS@`, one method per catalogued
setter, getter and device operation whose arguments and results are integers, at
`// @ENTRIES@`, the structs TableAEntry and TableBEntry of a table entry's fields
(Catalogue.entry_fields: the EntryWord's, then table B's words), and at
`    // @ENTRY_CALLS@`, the Device's private AddEntry and GetEntry, which pass an entry's fields
to the library's AddTableAEntry, AddTableBEntry, GetTableAEntry and GetTableBEntry (the
generator fails when those do not take the catalogue's fields in its order).

The methods are the Python package's, made from the same facts by python/generate.py's model
(methods_from): the same functions, names, arguments, ranges, results and result records, and
the same functions left to be written by hand (its SPECIAL list: each must be called in the
template, or this generator fails).

Naming, as docs/API.md ("C++") gives it:
  - a command's setter and getter: set_xxxx / get_xxxx, the code in lower-case hex
    (Set1A11 -> set_1a11, Get0015_0C -> get_0015_0c); any other function: its C name in
    snake_case (GetStatus -> get_status, Wait0015Bit3Clear -> wait_0015_bit3_clear,
    Set1A1DOr1A1E -> set_1a1d_or_1a1e); a checked getter takes the plain getter's name
    (get_1008 calls Get1008Checked);
  - arguments: the C function's value parameters with their C types, named as the catalogue's
    fields; a getter's request parameter (index, selector, address) first;
  - results: nothing (void) without outputs; the one output's C type; else a struct ReplyXXXX
    (Status for get_status) with one member per output, in the C function's order, named as
    the catalogue's fields (dev.get_1a11(3).value);
  - an argument outside its catalogue range (only checked where the range is narrower than the
    C type) throws DeviceError with HIDLINK_E_ARGUMENT before anything is sent.
"""
import argparse
import importlib.util
import os
import sys

# The value range of each C type a generated argument or result may have.
C_RANGES = {
    "bool": (0, 1),
    "uint8_t": (0, 0xFF),
    "uint16_t": (0, 0xFFFF),
    "uint32_t": (0, 0xFFFFFFFF),
    "uint64_t": (0, 0xFFFFFFFFFFFFFFFF),
    "int32_t": (-0x80000000, 0x7FFFFFFF),
    "int": (-0x80000000, 0x7FFFFFFF),
}
# Names a generated method gives its locals, and C++ words no argument may take.
LOCALS = {"call", "reply"}
KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char16_t char32_t class compl const constexpr const_cast continue decltype default delete do
double dynamic_cast else enum explicit export extern false float for friend goto if inline int
long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected
public register reinterpret_cast return short signed sizeof static static_assert static_cast
struct switch template this thread_local throw true try typedef typeid typename union unsigned
using virtual void volatile wchar_t while xor xor_eq""".split())

RECORDS_MARK = "// @RECORDS@\n"
METHODS_MARK = "    // @METHODS@\n"
ENTRIES_MARK = "// @ENTRIES@\n"
ENTRY_CALLS_MARK = "    // @ENTRY_CALLS@\n"
# The library's calls for one table entry: (function, table, takes an index first).
ENTRY_FUNCTIONS = [("AddTableAEntry", "A", False), ("AddTableBEntry", "B", False),
                   ("GetTableAEntry", "A", True), ("GetTableBEntry", "B", True)]


def python_model(source):
    """python/generate.py as a module: the method model the Python package is made from."""
    path = os.path.join(source, "python", "generate.py")
    found = importlib.util.spec_from_file_location("hidctl_python_generate", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def base_type(ctype):
    return ctype.replace("const ", "").replace("*", "").strip()


def literal(value, ctype):
    # uint8_t and uint16_t arguments are promoted to int before they are compared.
    if ctype in ("uint32_t", "uint64_t"):
        return f"{value}u" if value <= 0xFFFFFFFF else f"{value}ull"
    return str(value)


def range_text(lo, hi, choices):
    """What a refused argument is: "outside 0-7", "not 0 or 2"."""
    if choices:
        return "not " + " or ".join(str(c) for c in choices)
    if hi >= 0x10000:
        return f"outside {lo:#x}-{hi:#x}"
    return f"outside {lo}-{hi}"


def argument_check(name, ctype, lo, hi, choices, where):
    """The condition under which the argument is refused, or None when its C type keeps it in
    range."""
    tlo, thi = C_RANGES[ctype]
    if lo < tlo or hi > thi:
        raise SystemExit(f"generate_cpp.py: {where}: the range {lo}..{hi} of {name} does not fit its C type {ctype}")
    if choices:
        return "!(" + " || ".join(f"{name} == {literal(c, ctype)}" for c in choices) + ")"
    if ctype == "bool":
        return None
    parts = []
    if lo > tlo:
        parts.append(f"{name} < {literal(lo, ctype)}")
    if hi < thi:
        parts.append(f"{name} > {literal(hi, ctype)}")
    return " || ".join(parts) or None


def check_name(name, where):
    if name in KEYWORDS or name in LOCALS:
        raise SystemExit(f"generate_cpp.py: {where}: {name!r} cannot name an argument in C++")


def typed_outputs(m):
    """[(name, C type)] of the method's results."""
    pointers = [p for p in m.cfunc.params if p.output]
    out = []
    for (name, _), p in zip(m.outputs, pointers):
        ctype = base_type(p.type)
        if ctype not in C_RANGES:
            raise SystemExit(f"generate_cpp.py: {m.function}: output {p.name} of type {p.type}")
        out.append((name, ctype))
    return out


def comment(text, indent):
    """`text` as // lines of at most 100 columns."""
    lines, line = [], indent + "//"
    for word in text.split():
        if len(line) + 1 + len(word) > 100 and line != indent + "//":
            lines.append(line)
            line = indent + "//"
        line += " " + word
    lines.append(line)
    return lines


def record_lines(m):
    fields = typed_outputs(m)
    out = comment(f"Result of Device::{m.python}().", "") + [f"struct {m.record} {{"]
    out += [f"    {ctype} {name} = {{}};" for name, ctype in fields]
    out += [f"    friend bool operator==(const {m.record} &a, const {m.record} &b)", "    {"]
    out += wrapped("        return ", [f"a.{name} == b.{name}" for name, _ in fields], " &&", ";")
    out += ["    }",
            f"    friend bool operator!=(const {m.record} &a, const {m.record} &b) {{ return !(a == b); }}",
            "};", ""]
    return out


def wrapped(head, terms, joint, end):
    """head + the terms joined by `joint`, broken into lines of at most 100 columns, the
    further lines lined up under the first term."""
    lines, line = [], head
    for i, term in enumerate(terms):
        piece = term + (joint if i < len(terms) - 1 else end)
        if line != head and len(line) + 1 + len(piece) > 100:
            lines.append(line.rstrip())
            line = " " * len(head)
        line += piece + " "
    lines.append(line.rstrip())
    return lines


def method_lines(m):
    where = m.function
    values = [p for p in m.cfunc.params if not p.output]
    outputs = typed_outputs(m)
    params, checks, doc_args = [], [], []
    for (name, lo, hi, choices), p in zip(m.inputs, values):
        check_name(name, where)
        ctype = base_type(p.type)
        if ctype not in C_RANGES:
            raise SystemExit(f"generate_cpp.py: {where}: argument {p.name} of type {p.type}")
        params.append(f"{ctype} {name}")
        text = range_text(lo, hi, choices)
        condition = argument_check(name, ctype, lo, hi, choices, where)
        if condition:
            doc_args.append((name, text))
            checks += [f"        if ({condition})",
                       f'            call.refuse("{name}", std::to_string({name}), "{text}");']
    names = [name for name, *_ in m.inputs]
    if not outputs:
        result = "void"
    elif len(outputs) == 1:
        result = outputs[0][1]
    else:
        result = m.record
    doc = m.doc
    if doc_args:
        doc += " Refuses " + ", ".join(f"{a} {r}" for a, r in doc_args) + "."
    if len(outputs) > 1:
        doc += f" Returns {m.record} {{" + ", ".join(n for n, _ in outputs) + "}."
    elif outputs:
        doc += f" Returns {outputs[0][0]}."
    out = comment(doc, "    ")
    out += wrapped(f"    {result} {m.python}(", params, ",", ")") if params else [f"    {result} {m.python}()"]
    out += ["    {", f'        Call call(*this, "{m.python}", "{m.function}");']
    out += checks
    head = f"        call.check(::{m.function}("
    if not outputs:
        out += wrapped(head, names, ",", "));") if names else [head + "));"]
    elif len(outputs) == 1:
        out += [f"        {result} reply{{}};"] + wrapped(head, names + ["&reply"], ",", "));")
        out.append("        return reply;")
    else:
        pointers = [f"&reply.{name}" for name, _ in outputs]
        out += [f"        {result} reply;"] + wrapped(head, names + pointers, ",", "));")
        out.append("        return reply;")
    out += ["    }", ""]
    return out


def entry_members(cat, cfuncs):
    """[(field, C++ type of its member, C type the library passes it as)] of table A's entry
    (the catalogue's EntryWord) and of the words behind it in table B's, checked against the
    library's add and get functions, which take the fields in the catalogue's order."""
    fields, words = cat.entry_fields()
    names = {"A": [f.name for f in fields], "B": [f.name for f in fields + words]}
    for function, table, indexed in ENTRY_FUNCTIONS:
        fn = cfuncs.get(function)
        params = fn.params[1:] if fn and indexed else fn.params if fn else []
        if [p.name for p in params] != names[table]:
            raise SystemExit(f"generate_cpp.py: {function} does not take the catalogue's entry fields "
                             f"{', '.join(names[table])} in order")
    ctypes = {p.name: base_type(p.type) for p in cfuncs["AddTableBEntry"].params}

    def member(f):
        return f, "bool" if f.truth else ctypes[f.name], ctypes[f.name]

    return [member(f) for f in fields], [member(f) for f in words]


def entry_struct(name, doc, members, first=None):
    """A struct of an entry's fields with == and !=, each member defaulting to 0; `first`, a
    member that comes before them (TableBEntry's entry)."""
    out = comment(doc, "") + [f"struct {name} {{"]
    if first:
        out.append(f"    {first[0]} {first[1]};")
    out += [f"    {t} {f.name} = {'false' if t == 'bool' else '0'};" for f, t, _ in members]
    terms = ([f"a.{first[1]} == b.{first[1]}"] if first else []) + [f"a.{f.name} == b.{f.name}" for f, *_ in members]
    out += [f"    friend bool operator==(const {name} &a, const {name} &b)", "    {"]
    out += wrapped("        return ", terms, " &&", ";")
    out += ["    }", f"    friend bool operator!=(const {name} &a, const {name} &b) {{ return !(a == b); }}",
            "};", ""]
    return out


def entry_types(fields, words):
    """TableAEntry and TableBEntry, documented as the Python package's entries are."""
    numbers = [f for f, *_ in fields if not f.truth]
    narrower = [f for f in numbers if (f.min, f.max) != (0, f.mask >> f.shift)]
    ranges = (f"Ranges: {', '.join(f'{f.name} {f.min}-{f.max}' for f in numbers)}, each flag a bool. "
              f"Read back from a device, {' and '.join(f.name for f in narrower)} may hold any value of "
              f"their width ({', '.join(f'0-{f.mask >> f.shift}' for f in narrower)}).")
    bits = "/".join(sorted({str(8 * f.width) for f, *_ in words}))
    return (entry_struct("TableAEntry", "One entry of table A as upload_table_a takes it and read_table_a "
                         f"gives it back: the fields of its packed entry word. {ranges}", fields) +
            entry_struct("TableBEntry", "One entry of table B: the fields of its entry word (as TableAEntry), "
                         f"then {' and '.join(f.name for f, *_ in words)}, {bits}-bit words.", words,
                         ("TableAEntry", "entry")))


def entry_calls(fields, words):
    """Device's private AddEntry and GetEntry: the library's add and get calls of one entry of
    table A or B, with the entry's fields as arguments (table B's words from the TableBEntry)."""
    out = ["    // The library's calls for one table entry, the entry's fields as their arguments: 0, or",
           "    // -1 (a field out of range or a full table; an index with no entry)."]
    word_names = {f.name for f, *_ in words}
    for table, members in (("A", fields), ("B", fields + words)):
        struct, arg = f"Table{table}Entry", "e" if table == "A" else "b"

        def access(f):
            return f"{'b' if f.name in word_names else 'e'}.{f.name}"

        converted = [(f, c) for f, t, c in members if t != c]  # flags: the library's uint8_t
        out += [f"    static int AddEntry(const {struct} &{arg})", "    {"]
        if table == "B":
            out.append("        const TableAEntry &e = b.entry;")
        out += wrapped(f"        return ::Add{struct}(", [access(f) for f, *_ in members], ",", ");")
        out += ["    }", f"    static int GetEntry(int32_t index, {struct} &{arg})", "    {"]
        if table == "B":
            out.append("        TableAEntry &e = b.entry;")
        for ctype in dict.fromkeys(c for _, c in converted):
            out += wrapped(f"        {ctype} ", [f"{f.name} = 0" for f, c in converted if c == ctype], ",", ";")
        pointers = ["index"] + [f"&{f.name}" if t != c else f"&{access(f)}" for f, t, c in members]
        out += wrapped(f"        int result = ::Get{struct}(", pointers, ",", ");")
        if converted:
            out += ["        if (result >= 0) {"]
            out += [f"            {access(f)} = {f.name} != 0;" for f, _ in converted]
            out += ["        }"]
        out += ["        return result;", "    }"]
    return out


def generate(source, template_text):
    sys.path.insert(0, os.path.join(source, "catalogue"))
    import catalogue
    model = python_model(source)
    cat = catalogue.load(os.path.join(source, "catalogue", "commands.toml"))
    cfuncs = catalogue.c_functions(source)
    methods, faults = model.methods_from(cat, cfuncs)
    for function in model.SPECIAL:
        if f"::{function}(" not in template_text:
            faults.append(f"{function}: neither generated nor called in the template")
    for m in methods.values():
        if f" {m.python}(" in template_text:
            faults.append(f"{m.python}: both generated and written in the template")
    if faults:
        raise SystemExit("\n".join(f"generate_cpp.py: {f}" for f in faults))
    marks = (RECORDS_MARK, METHODS_MARK, ENTRIES_MARK, ENTRY_CALLS_MARK)
    if any(mark not in template_text for mark in marks):
        raise SystemExit(f"generate_cpp.py: the template lacks one of {', '.join(m.strip() for m in marks)}")
    ordered = sorted(methods.values(), key=lambda m: m.python)
    records = []
    for m in ordered:
        if m.record and len(m.outputs) > 1:
            records += record_lines(m)
    body = []
    for m in ordered:
        body += method_lines(m)
    fields, words = entry_members(cat, cfuncs)
    text = template_text.replace(RECORDS_MARK, "\n".join(records) + "\n")
    text = text.replace(ENTRIES_MARK, "\n".join(entry_types(fields, words)) + "\n")
    text = text.replace(ENTRY_CALLS_MARK, "\n".join(entry_calls(fields, words)) + "\n")
    return text.replace(METHODS_MARK, "\n".join(body) + "\n")


def write(path, text):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    old = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the repository")
    parser.add_argument("--template", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    with open(args.template, encoding="utf-8") as f:
        template_text = f.read()
    write(args.out, generate(source, template_text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
