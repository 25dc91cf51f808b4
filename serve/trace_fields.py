#!/usr/bin/env python3
"""Writes the server's trace decoding table (trace_fields.h) from catalogue/commands.toml:
for each command, the fields of its write packet (parameter bytes), of its read request
(index, address, selector or block header) and of its reply, as the library lays them out.

usage: trace_fields.py CATALOGUE_DIR OUT_HEADER
"""
import sys

ENCODINGS = {"plain": 0, "bool": 1, "inverted": 2, "minus_one": 3, "text": 4, "bytes": 5}


def field_row(f, offset=None):
    pieces = list(f.pieces or ((f.offset if offset is None else offset, f.width),))
    pieces += [(0, 0)] * (2 - len(pieces))
    (o0, w0), (o1, w1) = pieces[:2]
    mask = f.mask if f.mask is not None else 0
    return (f'{{"{f.name}", {ENCODINGS[f.encoding]}, {o0}, {w0}, {o1}, {w1}, '
            f'0x{mask:X}ull, {f.shift}}}')


def main():
    sys.path.insert(0, sys.argv[1])
    import catalogue
    cat = catalogue.load()
    lines = ["// Written by serve/trace_fields.py from catalogue/commands.toml; do not edit.",
             "#pragma once", "#include \"serve/trace.h\"", "namespace serve {", "namespace {"]
    rows = []
    for c in cat:
        sets, reqs, gets = [], [], []
        if c.set is not None:
            sets = [field_row(f) for f in c.set.fields if f.encoding != "bytes"]
        selector = -1
        if c.get is not None:
            g = c.get
            if g.request in ("index", "address") and g.index is not None:
                reqs = [field_row(g.index, 0)]
            elif g.request == "selector":
                selector = g.selector
            elif g.request == "block":
                reqs = [field_row(f) for f in g.request_fields if f.encoding != "bytes"]
            gets = [field_row(f) for f in g.fields if f.encoding != "bytes"]
        name = c.name
        for kind, items in (("s", sets), ("r", reqs), ("g", gets)):
            if items:
                lines.append(f"const TraceField k{kind}_{name}[] = {{{', '.join(items)}}};")
        ref = lambda kind, items: (f"k{kind}_{name}, {len(items)}" if items else "nullptr, 0")
        rows.append(f'{{0x{c.code:04X}, {selector}, "{name}", {int(c.set is not None)}, '
                    f'{int(c.get is not None)}, {ref("s", sets)}, {ref("r", reqs)}, {ref("g", gets)}}}')
    lines.append("const TraceCommand kTraceCommands[] = {")
    lines += ["    " + r + "," for r in rows]
    lines += ["};", "} // namespace", "} // namespace serve", ""]
    text = "\n".join(lines)
    with open(sys.argv[2], "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
