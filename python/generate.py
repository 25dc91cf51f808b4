#!/usr/bin/env python3
"""Writes the Python package's command methods from the catalogue of commands.

    generate.py --source REPO --cpp commands.cpp --records _records.py --codes _codes.py
                --stub __init__.pyi --stub-head __init__.pyi.in
                --entries _entries.py --entries-head _entries.py.in

commands.cpp binds every catalogued setter, getter and device operation whose arguments and
results are integers through the signature adapter of native/binding.h, with its argument
ranges; _records.py holds the reply records (named tuples) of the getters with several
results, and BY_HAND (the functions bound by hand and the method of each); _entries.py the
table entries TableAEntry and TableBEntry (the catalogue's EntryWord and table B's words) behind
the head _entries.py.in; _codes.py the library's error codes (HIDLINK_OK, HIDLINK_E_*) read from link/link.h, as
the IntEnum ErrorCode and one constant per code; __init__.pyi is the stub of the package (the hand-written head plus the generated
methods, records and table entries). Functions whose arguments or results are more than integers are bound
by hand in native/hand_bound.cpp and named in SPECIAL below; every catalogued device function
must be bound one way or the other, or the generator fails.
"""
import argparse
import os
import re
import sys
import textwrap

# Bound by hand (native/hand_bound.cpp), with their stub lines.
SPECIAL = {
    "Get071C": ["def get_071c(self) -> Reply071C: ..."],
    "Set1000": ["def set_1000(self, first: Sequence[int], second: Sequence[int]) -> None: ..."],
    "Get1000": ["def get_1000(self) -> Reply1000: ..."],
    "Get1AFF": ["def get_1aff(self) -> str: ..."],
    "Set1A3B": ["def set_1a3b(self, flag: int, value32: int, value16: int, data: Buffer = b'') -> None: ..."],
    "Get1A3B": ["def get_1a3b(self, flag: int, value32: int, value16: int, reply_length: int, data: Buffer = b'') -> bytes: ..."],
    "UploadTableA": ["def upload_table_a(self, entries: Iterable[TableAEntry | Sequence[int]], *, clear: bool = False) -> None: ..."],
    "UploadTableB": ["def upload_table_b(self, entries: Iterable[TableBEntry | Sequence[int]], *, clear: bool = False) -> None: ..."],
    "ReadTableA": ["def read_table_a(self, count: int) -> List[TableAEntry]: ..."],
    "ReadTableB": ["def read_table_b(self, count: int) -> List[TableBEntry]: ..."],
    "UploadBytesA": ["def upload_bytes_a(self, data: Buffer) -> None: ..."],
    "UploadBytesB": ["def upload_bytes_b(self, data: Buffer) -> None: ..."],
    "ReadBytesA": ["def read_bytes_a(self, count: int) -> bytes: ..."],
    "ReadBytesB": ["def read_bytes_b(self, count: int) -> bytes: ..."],
    "Send0025Block": [
        "def send_0025_block(self, data: Buffer) -> None: ...",
        "def download(self, data: Buffer, progress: Optional[Callable[[int, int], object]] = None) -> None: ...",
    ],
}
# Records of the hand-bound getters: the catalogue's fields, numbered ones as one tuple.
SPECIAL_RECORDS = {"Get071C": "Reply071C", "Get1000": "Reply1000"}
# Left out: the getters whose failure reads as false (their checked forms stand for them),
# calls that touch no device, and the link and framing layers (the package opens, closes and
# frames for the caller).
CHECKED = {"Get1008": "Get1008Checked", "Get1009": "Get1009Checked"}
LEFT_OUT_KINDS = {"local", "link", "framing"}
# Operations that write (a setter, a write then its polls): a missing acknowledgement raises.
WRITE_KINDS = {"set", "poll"}
# Left out: the raw-word uploads, which upload_table_a and upload_table_b stand for.
LEFT_OUT = {"UploadRawTableA": "upload_table_a", "UploadRawTableB": "upload_table_b"}
# Result record names where Reply + the code would read badly.
RECORD_NAMES = {"GetStatus": "Status"}

C_INT_TYPES = {"uint8_t", "uint16_t", "uint32_t", "uint64_t", "int32_t", "int", "bool"}


def snake(name: str) -> str:
    """Get1A11 -> get_1a11, Wait0015Bit3Clear -> wait_0015_bit3_clear, HWStatus -> hw_status."""
    token = re.compile(r"[0-9A-F]{4}(?:_[0-9A-F]{2})?(?![a-z])|[A-Z]+(?![a-z])|[A-Z]?[a-z]+(?:\d(?![0-9A-F]{3}))?|\d+")
    parts = token.findall(name)
    if "".join(parts) != name:
        raise SystemExit(f"generate.py: cannot split {name!r} into words: {parts}")
    return "_".join(p.lower() for p in parts)


def field_name(name: str) -> str:
    if re.fullmatch(r"[a-z][a-z0-9_]*", name):
        return name
    return snake(name)


class Method:
    def __init__(self, function, cfunc, python, inputs, outputs, record, doc, write):
        self.function = function  # the C function bound
        self.cfunc = cfunc
        self.python = python
        self.inputs = inputs      # [(name, min, max, choices)]
        self.outputs = outputs    # [(name, type)] type "int" or "bool"
        self.record = record      # record name or None
        self.doc = doc
        self.write = write        # a setter, or a poll after a write: a missing acknowledgement raises


def py_type(ctype: str, field) -> str:
    base = ctype.replace("const ", "").replace("*", "").strip()
    return "bool" if base == "bool" or (field is not None and field.truth) else "int"


def range_text(name, lo, hi, choices):
    if choices:
        return f"{name} {' or '.join(str(c) for c in choices)}"
    if lo == 0 and hi == 1:
        return f"{name} true/false"
    if hi >= 0x10000:
        return f"{name} {lo:#x}-{hi:#x}"
    return f"{name} {lo}-{hi}"


def methods_from(cat, cfuncs):
    methods = {}
    faults = []

    def scalar(cfunc):
        if cfunc.result != "int":
            return False
        for p in cfunc.params:
            base = p.type.replace("*", "").strip()
            if p.type.startswith("const") or base not in C_INT_TYPES:
                return False
        return True

    def add(function, python, inputs, outputs, doc, write, record=None):
        if python in methods and methods[python].function == function:
            # A function shared by several commands: its fixed argument takes each one's value.
            old = methods[python]
            for i, (a, b) in enumerate(zip(old.inputs, inputs)):
                if a[0] == b[0] and a[3] and b[3]:
                    old.inputs[i] = (a[0], min(a[1], b[1]), max(a[2], b[2]), tuple(sorted(set(a[3]) | set(b[3]))))
            return
        cfunc = cfuncs.get(function)
        if cfunc is None:
            faults.append(f"{function}: not declared in the public headers")
            return
        values = [p for p in cfunc.params if not p.output]
        pointers = [p for p in cfunc.params if p.output]
        if len(values) != len(inputs) or len(pointers) != len(outputs):
            faults.append(f"{function}: {len(values)} arguments and {len(pointers)} outputs in C, "
                          f"{len(inputs)} and {len(outputs)} in the catalogue")
            return
        outputs = [(name, py_type(p.type, f)) for (name, f), p in zip(outputs, pointers)]
        if len(outputs) > 1 and record is None:
            record = RECORD_NAMES.get(function, "Reply" + re.sub(r"^Get", "", function))
        if python in methods:
            faults.append(f"{python}: both {methods[python].function} and {function}")
            return
        methods[python] = Method(function, cfunc, python, list(inputs), outputs, record, doc, write)

    for command in cat:
        for access in (command.set, command.get):
            if access is None or access.function is None:
                continue
            function = CHECKED.get(access.function, access.function)
            if access.function in CHECKED and function not in cfuncs:
                continue  # the checked getter is not in this library yet
            if function in SPECIAL:
                continue
            cfunc = cfuncs.get(function)
            if cfunc is None or not scalar(cfunc):
                faults.append(f"{function}: arguments beyond integers; bind it in native/hand_bound.cpp")
                continue
            fixed = [(name, v, v, (v,)) for name, v in access.arguments.items()]
            what = f"0x{command.code_text}" + (f" (selector 0x{access.selector:02X})" if access.selector is not None else "")
            if access.direction == "set":
                inputs = fixed + [(field_name(f.name), f.min, f.max, f.choices) for f in access.inputs]
                outputs = []
                doc = f"Writes {what}: {command.summary}."
            else:
                inputs = list(fixed)
                if access.index is not None:
                    f = access.index
                    inputs.append((field_name(f.name), f.min, f.max, f.choices))
                outputs = [(field_name(f.name), f) for f in access.fields]
                doc = f"Reads {what}: {command.summary}."
            if function == "GetStatus":
                outputs = [(field_name(f.name), f) for c in cat if c.get and c.get.function == "GetStatus"
                           for f in c.get.fields]
                doc = "Reads 0x1A0A, 0x1A0B and 0x1A0C: the three status bytes."
            add(function, snake(CHECKED_NAME.get(function, function)), inputs, outputs, doc,
                access.direction == "set")
    for operation in cat.operations:
        if operation.kind in LEFT_OUT_KINDS or operation.function in SPECIAL or operation.function in LEFT_OUT:
            continue
        if operation.function in CHECKED_NAME or operation.function in CHECKED:
            continue  # the checked getter is bound under the plain getter's name, the plain one not at all
        function = operation.function
        cfunc = cfuncs.get(function)
        if cfunc is None or not scalar(cfunc):
            faults.append(f"{function}: arguments beyond integers; bind it in native/hand_bound.cpp")
            continue
        results = operation.fields or operation.outputs
        summary = operation.summary.rstrip(".")
        add(function, snake(function), [], [(field_name(f.name), f) for f in results],
            summary[:1].upper() + summary[1:] + ".", operation.kind in WRITE_KINDS)
    return methods, faults


# The checked getters take the plain getter's method name.
CHECKED_NAME = {checked: plain for plain, checked in CHECKED.items()}


def records_from(cat, methods):
    """name -> (doc, [(field, type)]) for every reply record."""
    records = {}
    for m in methods.values():
        if m.record:
            records[m.record] = (f"Reply of Device.{m.python}().", list(m.outputs))
    functions = cat.functions()
    for function, name in SPECIAL_RECORDS.items():
        fields = [field_name(f.name) for f in functions[function].fields]
        numbered = {}
        for f in fields:
            match = re.fullmatch(r"(.+?)_?(\d+)", f)
            if match:
                numbered.setdefault(match.group(1), []).append(int(match.group(2)))
        arrays = {base for base, ns in numbered.items() if len(ns) > 1 and ns == list(range(len(ns)))}
        out = []
        for f in fields:
            match = re.fullmatch(r"(.+?)_?(\d+)", f)
            if match and match.group(1) in arrays:
                if (match.group(1), "Tuple[int, ...]") not in out:
                    out.append((match.group(1), "Tuple[int, ...]"))
            else:
                out.append((f, "int"))
        records[name] = (f"Reply of Device.{snake(function)}() (numbered values as tuples).", out)
    return records


def cpp_int(v):
    return f"{v}LL" if v <= 0x7FFFFFFFFFFFFFFF else f"{v}ULL"


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_cpp(path, methods):
    out = ["// Generated by python/generate.py from the catalogue of commands; do not edit.",
           '#include "binding.h"', "",
           '#include "commands/commands.h"', '#include "download/download.h"',
           '#include "link/link.h"', '#include "tables/tables.h"', "",
           "namespace hidpy {", "",
           "void BindCommands(py::class_<Device> &cls)", "{"]
    for m in sorted(methods.values(), key=lambda m: m.python):
        fields = []
        for name, lo, hi, choices in m.inputs:
            if choices:
                cs = ", ".join(cpp_int(c) for c in choices)
                fields.append(f'{{"{name}", {cpp_int(lo)}, {cpp_int(hi)}, {len(choices)}, {{{cs}}}}}')
            else:
                fields.append(f'{{"{name}", {cpp_int(lo)}, {cpp_int(hi)}}}')
        if not fields:
            fields.append('{"", 0, 0}')
        doc = m.doc
        if m.inputs:
            doc += " Arguments: " + ", ".join(range_text(*i) for i in m.inputs) + "."
        if m.outputs:
            doc += " Returns " + (m.record + "(" + ", ".join(n for n, _ in m.outputs) + ")"
                                  if m.record else m.outputs[0][0]) + "."
        record = f'Record("{m.record}")' if m.record else "py::none()"
        out += ["    {",
                f"        static const Field fields[] = {{{', '.join(fields)}}};",
                f'        static const MethodFacts facts = {{"{m.python}", "{m.function}", fields, {cpp_string(doc)}, '
                f'{"true" if m.write else "false"}}};',
                f"        BindCommand<&{m.function}>(cls, facts, {record});",
                "    }"]
    out += ["}", "", "} // namespace hidpy", ""]
    write(path, "\n".join(out))


def by_hand():
    """The functions bound by hand (SPECIAL) and those their methods stand for (LEFT_OUT) ->
    the method."""
    methods = {function: re.match(r"def (\w+)\(", stubs[0]).group(1) for function, stubs in SPECIAL.items()}
    return {**methods, **LEFT_OUT}


def write_records(path, records, methods):
    out = ['"""Reply records of the device\'s getters. Generated by python/generate.py from the',
           'catalogue of commands; do not edit."""', "",
           "from typing import NamedTuple, Tuple", "",
           f"__all__ = {sorted(records)!r}", "",
           "# The library function behind each generated method: function -> (method, argument",
           "# names, result names), in the catalogue's order, for going from the catalogue to the",
           "# methods.",
           "METHODS = {"]
    for m in sorted(methods.values(), key=lambda m: m.function):
        args = tuple(name for name, *_ in m.inputs)
        results = tuple(name for name, _ in m.outputs)
        out.append(f"    {m.function!r}: ({m.python!r}, {args!r}, {results!r}),")
    out += ["}", "",
            "# The library functions bound by hand (native/hand_bound.cpp), and those their methods",
            "# stand for -> the method.",
            "BY_HAND = {"]
    out += [f"    {function!r}: {method!r}," for function, method in by_hand().items()]
    out += ["}", ""]
    for name in sorted(records):
        doc, fields = records[name]
        out += ["", f"class {name}(NamedTuple):", f'    """{doc}"""', ""]
        for f, t in fields:
            out.append(f"    {f}: {t}")
        out.append("")
    write(path, "\n".join(out))


def write_stub(path, head, methods, records, codes, cat):
    lines = []
    for m in sorted(methods.values(), key=lambda m: m.python):
        args = "".join(f", {name}: int" for name, *_ in m.inputs)
        result = "None" if not m.outputs else (m.record or m.outputs[0][1])
        lines.append(f"    def {m.python}(self{args}) -> {result}:")
        lines.append(f'        """{m.doc}"""')
    for stubs in SPECIAL.values():
        lines += ["    " + s for s in stubs]
    recs = []
    for name in sorted(records):
        doc, fields = records[name]
        recs += [f"class {name}(NamedTuple):"] + [f"    {f}: {t}" for f, t in fields] + [""]
    enum = ["class ErrorCode(IntEnum):"] + [f"    {name} = {value}" for name, value in codes] + [""]
    enum += [f"{name}: ErrorCode" for name, _ in codes] + [""]
    text = head.replace("    # @METHODS@\n", "\n".join(lines) + "\n").replace("# @RECORDS@\n", "\n".join(recs))
    text = text.replace("# @CODES@\n", "\n".join(enum)).replace("# @ENTRIES@\n", entry_classes(cat, stub=True))
    write(path, text)


def entry_classes(cat, stub):
    """The dataclasses TableAEntry and TableBEntry of a table entry's fields (the catalogue's
    EntryWord, then table B's words), each field defaulting to its lowest value; for the stub,
    without docstrings and with TableBEntry's fields written out."""
    fields, words = cat.entry_fields()

    def line(f):
        return f"    {f.name}: {'bool' if f.truth else 'int'} = {f.min != 0 if f.truth else f.min}"

    def docstring(*paragraphs):
        lines = []
        for p in paragraphs:
            lines += ([""] if lines else []) + textwrap.wrap(p, 92)
        return '    """' + "\n".join(("    " + x).rstrip() for x in lines).lstrip() + '"""'

    if stub:
        return "\n".join(["@dataclass", "class TableAEntry:", *map(line, fields), "",
                          "@dataclass", "class TableBEntry:", *map(line, fields + words)]) + "\n"
    numbers = [f for f in fields if not f.truth]
    narrower = [f for f in numbers if (f.min, f.max) != (0, f.mask >> f.shift)]
    ranges = (f"Ranges: {', '.join(f'{f.name} {f.min}-{f.max}' for f in numbers)}, each flag a bool. "
              f"Read back from a device, {' and '.join(f.name for f in narrower)} may hold any value of "
              f"their width ({', '.join(f'0-{f.mask >> f.shift}' for f in narrower)}).")
    bits = "/".join(sorted({str(8 * f.width) for f in words}))
    return "\n".join([
        "@dataclass", "class TableAEntry:",
        docstring("One entry of table A: the fields of its packed entry word.", ranges), "",
        *map(line, fields), "", "",
        "@dataclass", "class TableBEntry(TableAEntry):",
        docstring(f"One entry of table B: the fields of its entry word (as TableAEntry), then "
                  f"{' and '.join(f.name for f in words)}, {bits}-bit words."), "",
        *map(line, words)]) + "\n"


def write_entries(path, head, cat):
    if "# @ENTRIES@\n" not in head:
        raise SystemExit("generate.py: no '# @ENTRIES@' line in the entries module's head")
    write(path, head.replace("# @ENTRIES@\n", entry_classes(cat, stub=False)))


def error_codes(source):
    """[(name, value)] of the library's error codes, in the order link/link.h gives them."""
    with open(os.path.join(source, "link", "link.h")) as f:
        header = f.read()
    codes = []
    for match in re.finditer(r"\b(HIDLINK_(?:OK|E_[A-Z_]+))\s*=\s*(\d+)", header):
        codes.append((match.group(1), int(match.group(2))))
    if not codes or codes[0] != ("HIDLINK_OK", 0):
        raise SystemExit("generate.py: no HIDLINK_OK = 0 and HIDLINK_E_* codes in link/link.h")
    if len({n for n, _ in codes}) != len(codes) or len({v for _, v in codes}) != len(codes):
        raise SystemExit(f"generate.py: error codes of link/link.h named or numbered twice: {codes}")
    return codes


def write_codes(path, codes):
    out = ['"""The library\'s error codes (link/link.h): why a call failed, as DeviceError.code and',
           'Device.last_error give it. Generated by python/generate.py; do not edit."""', "",
           "from enum import IntEnum", "",
           f"__all__ = {['ErrorCode'] + [name for name, _ in codes]!r}", "", "",
           "class ErrorCode(IntEnum):",
           '    """A code of the library; the member\'s name is what HidLinkErrorName gives."""', ""]
    out += [f"    {name} = {value}" for name, value in codes]
    out += ["", ""]
    out += [f"{name} = ErrorCode.{name}" for name, _ in codes]
    out.append("")
    write(path, "\n".join(out))


def write(path, text):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    old = None
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    if old != text:
        with open(path, "w") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cpp", required=True)
    parser.add_argument("--records", required=True)
    parser.add_argument("--codes", required=True)
    parser.add_argument("--stub", required=True)
    parser.add_argument("--stub-head", required=True)
    parser.add_argument("--entries", required=True)
    parser.add_argument("--entries-head", required=True)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.source, "catalogue"))
    import catalogue
    cat = catalogue.load()
    cfuncs = catalogue.c_functions(args.source)
    methods, faults = methods_from(cat, cfuncs)
    for function in SPECIAL:
        if function not in cfuncs:
            faults.append(f"{function}: bound by hand but not declared in the public headers")
    if faults:
        for f in faults:
            print(f"generate.py: {f}", file=sys.stderr)
        return 1
    records = records_from(cat, methods)
    codes = error_codes(args.source)
    with open(args.stub_head) as f:
        head = f.read()
    with open(args.entries_head) as f:
        entries_head = f.read()
    write_cpp(args.cpp, methods)
    write_records(args.records, records, methods)
    write_codes(args.codes, codes)
    write_stub(args.stub, head, methods, records, codes, cat)
    write_entries(args.entries, entries_head, cat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
