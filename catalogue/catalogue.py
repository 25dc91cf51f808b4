"""The device's command catalogue: catalogue/commands.toml as Python objects.

    import catalogue                      # with catalogue/ on sys.path
    cat = catalogue.load()                # a Catalogue: the list of Command, in row order
    for command in cat:
        command.row, command.code, command.name, command.enum, command.length
        command.set, command.get          # Access or None
    cat.operations                        # functions that are no command's setter or getter
    cat.rows()                            # the whole table, None for the empty rows

Python 3.11 standard library only (tomllib). catalogue/README.md describes the model; the model
only grows: names and meanings stay.
"""
from __future__ import annotations

import os
import re
import tomllib
from dataclasses import dataclass, field as dc_field
from typing import Optional

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(HERE, "commands.toml")

ENCODINGS = ("plain", "minus_one", "bool", "inverted", "text", "bytes")
REQUESTS = ("plain", "selector", "index", "address", "block")
OPERATION_KINDS = ("get", "set", "poll", "wait", "sequence", "local", "link", "framing")

# The public headers whose functions the catalogue describes, relative to the repository.
HEADERS = ("link/link.h", "commands/commands.h", "download/download.h", "tables/tables.h")


class CatalogueError(ValueError):
    pass


@dataclass(frozen=True)
class Field:
    """One value inside a packet's parameter bytes (setter) or a reply's bytes (getter).

    offset is a byte offset (parameter byte k is data[2 + k] of a write packet; reply byte k is
    the k-th byte behind the reply's 4-byte header); width is in bytes, little-endian, 0 for
    data that runs to the end of the packet. A bit field keeps (bytes & mask) >> shift.
    """
    name: str
    offset: Optional[int]     # None for a read request's index (see Access.index)
    width: int
    mask: Optional[int] = None
    shift: int = 0
    encoding: str = "plain"   # one of ENCODINGS
    min: Optional[int] = None
    max: Optional[int] = None
    choices: Optional[tuple] = None
    base: str = "dec"         # "hex" or "dec": how a person wants to read it
    value: Optional[int] = None  # a constant the function always sends (not an input)
    pieces: tuple = ()        # ((offset, width), ...) least significant first, when split
    note: str = ""
    layout: Optional[str] = None  # the name of a Layout that packs fields inside this value

    @property
    def constant(self) -> bool:
        return self.value is not None

    @property
    def truth(self) -> bool:
        """A truth value: true/false (encoding bool or inverted)."""
        return self.encoding in ("bool", "inverted")

    @property
    def type(self) -> str:
        """'bool', 'int', 'text' or 'bytes'."""
        if self.truth:
            return "bool"
        if self.encoding in ("text", "bytes"):
            return self.encoding
        return "int"

    @property
    def bits(self) -> tuple:
        """(lowest bit, bit count) of a bit field; None when the field is whole bytes."""
        if self.mask is None:
            return None
        low = (self.mask & -self.mask).bit_length() - 1
        return (low, self.mask.bit_length() - low)

    def decode(self, data: bytes):
        """The value this field holds in `data` (parameter or reply bytes), as the library
        reads it: an int, a bool, a str (text) or bytes."""
        if self.encoding == "bytes":
            return bytes(data[self.offset:] if self.width == 0 else data[self.offset:self.offset + self.width])
        if self.encoding == "text":
            raw = bytes(data[self.offset:self.offset + self.width])
            return raw.split(b"\0", 1)[0].decode("latin-1")
        raw = 0
        shift = 0
        for offset, width in (self.pieces or ((self.offset, self.width),)):
            raw |= int.from_bytes(bytes(data[offset:offset + width]).ljust(width, b"\0"), "little") << shift
            shift += 8 * width
        if self.mask is not None:
            raw = (raw & self.mask) >> self.shift
        if self.encoding == "bool":
            return raw != 0
        if self.encoding == "inverted":
            return raw == 0
        if self.encoding == "minus_one":
            return raw + 1
        return raw


@dataclass(frozen=True)
class Access:
    """One direction of a command: its write (set) or its read (get)."""
    direction: str                  # "set" or "get"
    function: Optional[str]         # the C function; None when only `via` functions send it
    fields: tuple                   # Field, in the function's argument / output order
    via: tuple = ()                 # functions that send it as part of a longer operation
    ack: bool = True                # set: waits for the acknowledgement (flags 0x40 / 0x00)
    request: Optional[str] = None   # get: one of REQUESTS
    index: Optional[Field] = None   # get: the request's caller-given parameter (index/address)
    selector: Optional[int] = None  # get: the fixed selector byte of the request
    request_fields: tuple = ()      # get with request "block": the request's parameter bytes
    arguments: dict = dc_field(default_factory=dict)  # fixed leading arguments, by name

    @property
    def inputs(self) -> tuple:
        """The fields a caller gives (constants left out)."""
        return tuple(f for f in self.fields if not f.constant)

    @property
    def functions(self) -> tuple:
        return ((self.function,) if self.function else ()) + tuple(self.via)


@dataclass(frozen=True)
class Command:
    """One row of the command table."""
    row: int
    code: int                # group byte * 256 + code byte
    name: str                # the tool's name: "1A00", "0015_0C"
    length: int              # parameter bytes of a write packet (the table's initial value)
    section: str
    summary: str
    set: Optional[Access] = None
    get: Optional[Access] = None
    variable: bool = False   # the length is stored in the row before each write

    @property
    def group(self) -> int:
        return self.code >> 8

    @property
    def code_byte(self) -> int:
        return self.code & 0xFF

    @property
    def code_text(self) -> str:
        return f"{self.code:04X}"

    @property
    def enum(self) -> str:
        return "CMD_" + self.name

    @property
    def direction(self) -> str:
        """'read-write', 'read-only', 'write-only' or 'none'."""
        return {(True, True): "read-write", (False, True): "read-only",
                (True, False): "write-only", (False, False): "none"}[(self.set is not None, self.get is not None)]

    @property
    def index(self) -> Optional[Field]:
        """The index or selector of an indexed command (its read request's parameter)."""
        return self.get.index if self.get is not None and self.get.request == "index" else None


@dataclass(frozen=True)
class Layout:
    """Fields packed inside one value (a field whose `layout` names it)."""
    name: str
    width: int
    summary: str
    fields: tuple


@dataclass(frozen=True)
class Operation:
    """A function that is no command's own setter or getter."""
    function: str
    kind: str                 # one of OPERATION_KINDS
    section: str
    summary: str
    commands: tuple = ()      # names of the commands it sends
    tool: Optional[str] = None  # the tool's name for it, when the tool offers it
    fields: tuple = ()        # get: the outputs, at reply-byte offsets
    outputs: tuple = ()       # poll: the outputs


class Catalogue(list):
    """The commands in row order, with operations, sections and table_size beside them."""

    def __init__(self, commands, operations, sections, table_size, layouts=None):
        super().__init__(commands)
        self.operations = list(operations)
        self.layouts = dict(layouts or {})
        self.sections = dict(sections)
        self.table_size = table_size

    def rows(self) -> list:
        table = [None] * self.table_size
        for command in self:
            table[command.row] = command
        return table

    def command(self, name: str) -> Command:
        for command in self:
            if command.name.upper() == name.upper():
                return command
        raise KeyError(name)

    def by_code(self, code: int) -> list:
        return [c for c in self if c.code == code]

    def entry_fields(self) -> tuple:
        """The fields of a table entry in the order the add and get operations take them: the
        EntryWord layout's, then the whole words behind it in a table B entry (0x1A3E's)."""
        words = tuple(f for f in self.command("1A3E").set.fields if f.layout is None)
        return self.layouts["EntryWord"].fields, words

    def functions(self) -> dict:
        """Every C function the catalogue names -> the Access or Operation describing it
        (the first one, for a function shared by several commands)."""
        out = {}
        for command in self:
            for access in (command.set, command.get):
                if access is not None:
                    for name in access.functions:
                        out.setdefault(name, access)
        for operation in self.operations:
            out.setdefault(operation.function, operation)
        return out


def _field(raw: dict, where: str, index: bool = False) -> Field:
    known = {"name", "offset", "width", "mask", "shift", "encoding", "min", "max", "choices", "base",
             "value", "pieces", "note", "layout"}
    unknown = set(raw) - known
    if unknown:
        raise CatalogueError(f"{where}: unknown field keys {sorted(unknown)}")
    if "name" not in raw or "width" not in raw or ("offset" not in raw and not index):
        raise CatalogueError(f"{where}: a field needs name, width and offset")
    encoding = raw.get("encoding", "plain")
    if encoding not in ENCODINGS:
        raise CatalogueError(f"{where}: encoding {encoding!r} is none of {ENCODINGS}")
    width = raw["width"]
    mask = raw.get("mask")
    shift = raw.get("shift", ((mask & -mask).bit_length() - 1) if mask else 0)
    choices = tuple(raw["choices"]) if "choices" in raw else None
    value = raw.get("value")
    if value is not None:
        lo, hi = value, value
    elif encoding in ("bool", "inverted"):
        lo, hi = 0, 1
    elif encoding in ("text", "bytes"):
        lo, hi = None, None
    elif mask is not None:
        lo, hi = 0, mask >> shift
    elif encoding == "minus_one":
        lo, hi = 1, 1 << (8 * width)
    else:
        lo, hi = 0, (1 << (8 * width)) - 1
    if choices:
        lo, hi = min(choices), max(choices)
    lo = raw.get("min", lo)
    hi = raw.get("max", hi)
    base = raw.get("base", "hex" if width >= 4 and mask is None and encoding not in ("text", "bytes") else "dec")
    if base not in ("hex", "dec"):
        raise CatalogueError(f"{where}: base {base!r} is neither hex nor dec")
    pieces = tuple(tuple(p) for p in raw.get("pieces", ()))
    return Field(name=raw["name"], offset=raw.get("offset"), width=width, mask=mask, shift=shift,
                 encoding=encoding, min=lo, max=hi, choices=choices, base=base, value=value,
                 pieces=pieces, note=raw.get("note", ""), layout=raw.get("layout"))


def _fields(raws, where) -> tuple:
    fields = tuple(_field(raw, f"{where} field {i}") for i, raw in enumerate(raws))
    names = [f.name for f in fields]
    if len(set(names)) != len(names):
        raise CatalogueError(f"{where}: a field name is given twice: {names}")
    return fields


def _access(raw: dict, direction: str, where: str) -> Access:
    known = {"function", "via", "ack", "fields", "request", "index", "selector", "request_fields",
             "arguments"}
    unknown = set(raw) - known
    if unknown:
        raise CatalogueError(f"{where}: unknown keys {sorted(unknown)}")
    if "function" not in raw and "via" not in raw:
        raise CatalogueError(f"{where}: needs a function or via")
    request = None
    if direction == "get":
        request = raw.get("request", "plain")
        if request not in REQUESTS:
            raise CatalogueError(f"{where}: request {request!r} is none of {REQUESTS}")
        if (request in ("index", "address")) != ("index" in raw):
            raise CatalogueError(f"{where}: an index or address request needs an index, others none")
        if (request == "selector") != ("selector" in raw):
            raise CatalogueError(f"{where}: a selector request needs a selector, others none")
    index = _field(raw["index"], f"{where} index", index=True) if "index" in raw else None
    return Access(direction=direction, function=raw.get("function"),
                  fields=_fields(raw.get("fields", []), where), via=tuple(raw.get("via", ())),
                  ack=raw.get("ack", True), request=request, index=index,
                  selector=raw.get("selector"),
                  request_fields=_fields(raw.get("request_fields", []), f"{where} request"),
                  arguments=dict(raw.get("arguments", {})))


def _name(code: int, raw: dict) -> str:
    return raw.get("name", f"{code:04X}")


def load(path: str = DATA) -> Catalogue:
    """Reads and checks the catalogue; CatalogueError names the first fault found."""
    with open(path, "rb") as f:
        data = tomllib.load(f)
    size = data["table_size"]
    sections = data.get("sections", {})
    commands = []
    seen_rows, seen_names = set(), set()
    for raw in data.get("command", []):
        known = {"row", "code", "name", "length", "variable", "section", "summary", "set", "get"}
        where = f"command {raw.get('code', '?')}"
        unknown = set(raw) - known
        if unknown:
            raise CatalogueError(f"{where}: unknown keys {sorted(unknown)}")
        code = raw["code"]
        name = _name(code, raw)
        where = f"command {name}"
        row = raw["row"]
        if not 0 <= row < size or row in seen_rows:
            raise CatalogueError(f"{where}: row {row} outside the table or given twice")
        if name in seen_names:
            raise CatalogueError(f"{where}: name given twice")
        if raw.get("section") not in sections:
            raise CatalogueError(f"{where}: section {raw.get('section')!r} is not in [sections]")
        seen_rows.add(row)
        seen_names.add(name)
        commands.append(Command(
            row=row, code=code, name=name, length=raw["length"], section=raw["section"],
            summary=raw.get("summary", ""), variable=raw.get("variable", False),
            set=_access(raw["set"], "set", f"{where} set") if "set" in raw else None,
            get=_access(raw["get"], "get", f"{where} get") if "get" in raw else None))
    if [c.row for c in commands] != sorted(c.row for c in commands):
        raise CatalogueError("commands are not in row order")
    operations = []
    for raw in data.get("operation", []):
        where = f"operation {raw.get('function', '?')}"
        known = {"function", "kind", "section", "summary", "commands", "tool", "fields", "outputs"}
        unknown = set(raw) - known
        if unknown:
            raise CatalogueError(f"{where}: unknown keys {sorted(unknown)}")
        if raw.get("kind") not in OPERATION_KINDS:
            raise CatalogueError(f"{where}: kind {raw.get('kind')!r} is none of {OPERATION_KINDS}")
        if raw.get("section") not in sections:
            raise CatalogueError(f"{where}: section {raw.get('section')!r} is not in [sections]")
        for name in raw.get("commands", ()):
            if name not in seen_names:
                raise CatalogueError(f"{where}: names no command {name!r}")
        operations.append(Operation(
            function=raw["function"], kind=raw["kind"], section=raw["section"],
            summary=raw.get("summary", ""), commands=tuple(raw.get("commands", ())),
            tool=raw.get("tool"), fields=_fields(raw.get("fields", []), where),
            outputs=_fields(raw.get("outputs", []), where)))
    layouts = {}
    for raw in data.get("layout", []):
        where = f"layout {raw.get('name', '?')}"
        unknown = set(raw) - {"name", "width", "summary", "fields"}
        if unknown:
            raise CatalogueError(f"{where}: unknown keys {sorted(unknown)}")
        layouts[raw["name"]] = Layout(name=raw["name"], width=raw["width"], summary=raw.get("summary", ""),
                                      fields=_fields(raw.get("fields", []), where))
    for command in commands:
        for access in (command.set, command.get):
            for f in access.fields if access is not None else ():
                if f.layout is not None and f.layout not in layouts:
                    raise CatalogueError(f"command {command.name}: field {f.name} names no layout {f.layout!r}")
    return Catalogue(commands, operations, sections, size, layouts)


# ---- the C side: prototypes and structs of the public headers ----

@dataclass(frozen=True)
class CParam:
    type: str   # "uint8_t", "const uint8_t *", "WordQuad", "bool *"
    name: str

    @property
    def output(self) -> bool:
        """A pointer the function writes (not const)."""
        return self.type.endswith("*") and not self.type.startswith("const")


@dataclass(frozen=True)
class CFunction:
    name: str
    result: str
    params: tuple   # CParam
    header: str     # path relative to the repository


_PROTO = re.compile(r"^\s*((?:const\s+)?[A-Za-z_][\w]*\s*\**)\s*\b([A-Za-z_]\w*)\s*\(([^;{}]*?)\)\s*;",
                    re.M | re.S)
_COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)


def _param(text: str) -> CParam:
    text = " ".join(text.split())
    m = re.match(r"^(.*?)([A-Za-z_]\w*)$", text)
    ctype = re.sub(r"\s*\*\s*", " *", m.group(1).strip()).strip()
    return CParam(type=ctype, name=m.group(2))


def _header_texts(root, headers):
    """(header, text without comments) of each public header present."""
    for header in headers:
        path = os.path.join(root, header)
        if os.path.exists(path):
            with open(path) as f:
                yield header, _COMMENT.sub(" ", f.read())


def c_functions(root: str = ROOT, headers=HEADERS) -> dict:
    """name -> CFunction for every function declared in the public headers."""
    out = {}
    for header, text in _header_texts(root, headers):
        for m in _PROTO.finditer(text):
            result, name, params = m.group(1).strip(), m.group(2), m.group(3).strip()
            if result in ("return", "typedef") or name in ("if", "while", "for", "sizeof"):
                continue
            plist = () if params in ("", "void") else tuple(_param(p) for p in params.split(","))
            out[name] = CFunction(name=name, result=result, params=plist, header=header)
    return out


def c_structs(root: str = ROOT, headers=HEADERS) -> dict:
    """struct name -> number of scalar members (arrays counted by their length)."""
    return {name: len(types) for name, types in c_struct_members(root, headers).items()}


def c_struct_members(root: str = ROOT, headers=HEADERS) -> dict:
    """struct name -> the C type of each scalar member in order, arrays expanded."""
    out = {}
    for _, text in _header_texts(root, headers):
        for m in re.finditer(r"typedef\s+struct\s+\w*\s*\{(.*?)\}\s*(\w+)\s*;", text, re.S):
            types = []
            for member in m.group(1).split(";"):
                member = " ".join(member.split())
                if not member:
                    continue
                mm = re.match(r"^(.*?)\s*\b\w+\s*((?:\[\w+\])*)$", member)
                count = 1
                for a in re.findall(r"\[(\w+)\]", mm.group(2)):
                    count *= int(a) if a.isdigit() else 0
                types += [mm.group(1).strip()] * count
            out[m.group(2)] = types
    return out


def rows_in_header(root: str = ROOT) -> dict:
    """CMD_ enumerator -> row, as link/link.h declares them."""
    with open(os.path.join(root, "link", "link.h")) as f:
        text = f.read()
    block = re.search(r"enum CommandIndex\s*\{(.*?)\};", text, re.S).group(1)
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"(CMD_\w+)\s*=\s*(\d+)", block)}


def table_in_source(root: str = ROOT) -> list:
    """(group, code, length) per row, as link/command_table.cpp initialises CommandTable."""
    with open(os.path.join(root, "link", "command_table.cpp")) as f:
        text = f.read()
    return [(int(g, 0), int(c, 0), int(n, 0))
            for g, c, n in re.findall(r"\{\s*(0x[0-9A-Fa-f]+|\d+)\s*,\s*(0x[0-9A-Fa-f]+|\d+)\s*,\s*(\d+)\s*\}", text)]

