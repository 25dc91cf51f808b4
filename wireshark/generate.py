#!/usr/bin/env python3
"""Writes the Wireshark dissector: wireshark/hidctl.lua.in with its command table filled in
from the catalogue, so that the names of the commands and fields it shows are the catalogue's.

    generate.py --catalogue DIR --template hidctl.lua.in --output hidctl.lua [--version V]

DIR is the catalogue's folder (the one holding catalogue.py). Python 3.11 standard library.
"""
import argparse
import os
import sys

def lua_string(text):
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20 or ord(ch) > 0x7E:
            out.append("\\%03d" % ord(ch) if ord(ch) < 256 else "?")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def kind(field):
    if field.encoding in ("bool", "inverted"):
        return "bool"
    if field.encoding in ("text", "bytes"):
        return field.encoding
    return "uint"


def lua_field(field, offset=None):
    offset = field.offset if offset is None else offset
    items = [f"name = {lua_string(field.name)}", f"offset = {offset}", f"width = {field.width}",
             f'kind = "{kind(field)}"', f'encoding = "{field.encoding}"', f'base = "{field.base}"']
    if field.mask is not None:
        items.append(f"mask = 0x{field.mask:X}")
        items.append(f"shift = {field.shift}")
    if field.pieces:
        items.append("pieces = {" + ", ".join(f"{{{o}, {w}}}" for o, w in field.pieces) + "}")
    if field.value is not None:
        items.append(f"constant = {field.value}")
    if field.layout is not None:
        items.append(f"layout = {lua_string(field.layout)}")
    return "{ " + ", ".join(items) + " }"


def lua_fields(fields, indent):
    if not fields:
        return "{}"
    pad = " " * indent
    return "{\n" + "".join(f"{pad}    {f},\n" for f in fields) + pad + "}"


def end_of(fields):
    """Bytes that the fields need (fields that run to the end need none beyond their offset)."""
    end = 0
    for f in fields:
        if f.encoding in ("text", "bytes"):
            end = max(end, f.offset + (1 if f.encoding == "text" else 0))  # up to `width` bytes
            continue
        for offset, width in (f.pieces or ((f.offset, f.width),)):
            end = max(end, offset + width)
    return end


def request_fields(access):
    """The read request's parameter fields, at parameter-byte offsets."""
    if access.request == "block":
        return [lua_field(f) for f in access.request_fields], True, None
    if access.request == "selector":
        return [("{ name = \"selector\", offset = 0, width = 1, kind = \"uint\", "
                 f"encoding = \"plain\", base = \"hex\", constant = {access.selector} }}")], False, 1
    if access.request in ("index", "address"):
        return [lua_field(access.index, offset=0)], False, access.index.width
    return [], False, 0


def command_entry(command):
    parts = [f"code = 0x{command.code:04X}", f'key = "{command.name.lower()}"',
             f"name = {lua_string(command.name)}", f"summary = {lua_string(command.summary)}"]
    if command.get is not None and command.get.selector is not None:
        parts.append(f"selector = 0x{command.get.selector:02X}")
    body = ["    { " + ", ".join(parts) + ","]
    if command.set is not None:
        s = command.set
        body.append(f"      set = {{ length = {command.length + 2}, min_length = {2 + end_of(s.fields)}, "
                    f"variable = {str(command.variable).lower()}, ack = {str(s.ack).lower()},")
        body.append("        fields = " + lua_fields([lua_field(f) for f in s.fields], 8) + " },")
    if command.get is not None:
        g = command.get
        fields, variable, params = request_fields(g)
        length = "nil" if params is None else str(2 + params)
        needed = 2 + (end_of(g.request_fields) if g.request == "block" else params)
        body.append(f'      req = {{ length = {length}, min_length = {needed}, variable = {str(variable).lower()}, '
                    f'shape = "{g.request}",')
        body.append("        fields = " + lua_fields(fields, 8) + " },")
        body.append(f"      get = {{ min_length = {end_of(g.fields)},")
        body.append("        fields = " + lua_fields([lua_field(f) for f in g.fields], 8) + " },")
    body.append("    },")
    return "\n".join(body)


def layouts_table(commands):
    """Values packed inside a field (a table entry's word, say), by the layout's name."""
    body = "".join(f"    [{lua_string(name)}] = {{ width = {layout.width}, summary = {lua_string(layout.summary)},\n"
                   f"      fields = {lua_fields([lua_field(f) for f in layout.fields], 6)} }},\n"
                   for name, layout in commands.layouts.items())
    return "local LAYOUTS = {\n" + body + "}"


def generate(catalogue_dir, template, version):
    sys.path.insert(0, os.path.abspath(catalogue_dir))
    import catalogue  # noqa: E402  (the catalogue's own loader)

    commands = catalogue.load()
    table = ("local COMMANDS = {\n" + "\n".join(command_entry(c) for c in commands) + "\n}\n\n"
             + layouts_table(commands))
    with open(template) as f:
        text = f.read()
    if "--@COMMANDS@" not in text:
        raise SystemExit(f"{template}: no --@COMMANDS@ line")
    return text.replace("--@COMMANDS@", table).replace("@VERSION@", version)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--catalogue", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--version", default="0")
    args = parser.parse_args()
    text = generate(args.catalogue, args.template, args.version)
    tmp = args.output + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
