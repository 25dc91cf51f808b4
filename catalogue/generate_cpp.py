#!/usr/bin/env python3
"""Writes hidctl/device.hpp, the C++ class hidctl::Device, from the catalogue of commands.

    generate_cpp.py --source REPO --template packaging/cpp/device.hpp.in --out DIR/hidctl/device.hpp

A build step (packaging/cpp/device.cmake): the header is written into the build tree and
installed beside the C headers as <hidctl/device.hpp>. The template holds the hand-written part
(hidctl::DeviceError, the Device's opening, closing, moves and the methods whose arguments or
results are buffers, arrays, text or tables); the generator puts in, at `// @RECORDS@`, a result
struct per getter with several results and, at `    // @METHODS@`, one method per catalogued
setter, getter and device operation whose arguments and results are integers.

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
    if RECORDS_MARK not in template_text or METHODS_MARK not in template_text:
        raise SystemExit(f"generate_cpp.py: the template lacks {RECORDS_MARK.strip()!r} or {METHODS_MARK.strip()!r}")
    ordered = sorted(methods.values(), key=lambda m: m.python)
    records = []
    for m in ordered:
        if m.record and len(m.outputs) > 1:
            records += record_lines(m)
    body = []
    for m in ordered:
        body += method_lines(m)
    text = template_text.replace(RECORDS_MARK, "\n".join(records) + "\n")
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
