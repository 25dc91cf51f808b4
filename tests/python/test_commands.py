"""Every command pair of the catalogue, set then get on the emulator: the setter's parameter
bytes on the wire carry the values given (as the catalogue decodes them), the getter's record
holds what its reply bytes say, and what was set reads back. Every argument of every method is
refused outside its range with nothing sent."""
import ast
import os
import re

import pytest

import catalogue
import hidctl

CAT = catalogue.load()
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
C_FUNCTIONS = catalogue.c_functions(ROOT)
# Bound by hand, tested in test_transfers.py.
BY_HAND = {"Get071C", "Set1000", "Get1000", "Get1AFF", "Set1A3B", "Get1A3B"}


def method_name(function):
    words = re.findall(r"[0-9A-F]{4}(?:_[0-9A-F]{2})?(?![a-z])|[A-Z]+(?![a-z])|[A-Z]?[a-z]+(?:\d(?![0-9A-F]{3}))?|\d+",
                       function)
    return "_".join(w.lower() for w in words)


def python_name(field):
    return field if re.fullmatch(r"[a-z][a-z0-9_]*", field) else method_name(field)


def pairs():
    for command in CAT:
        s, g = command.set, command.get
        if s and g and s.function and g.function and not {s.function, g.function} & BY_HAND:
            if g.function == "GetStatus":
                continue
            yield command


def pattern_values(command, pattern):
    """Method arguments for the command's setter: every field at its top ('max') or at a value
    of its own inside the range ('mid')."""
    values = {}
    for k, field in enumerate(command.set.inputs):
        if field.choices:
            v = field.choices[-1] if pattern == "max" else field.choices[k % len(field.choices)]
        elif pattern == "max":
            v = field.max
        else:
            v = field.min + (field.max - field.min) * (k + 3) // 11
        values[python_name(field.name)] = bool(v) if field.truth else v
    return values


def shared_arguments(access):
    """The fixed arguments of a function shared by two commands, and the fields the other
    command has (passed as 0)."""
    extra = dict(access.arguments)
    if access.arguments:
        for other in CAT:
            o = getattr(other, access.direction)
            if o is not None and o.function == access.function:
                for f in o.inputs:
                    extra.setdefault(python_name(f.name), 0)
    return extra


def params_of(report):
    """Parameter bytes of a write report: behind report ID, flags, sequence, length, code."""
    return report[7:]


def code_of(report):
    return report[5] | report[6] << 8


@pytest.mark.parametrize("pattern", ["max", "mid"])
@pytest.mark.parametrize("command", list(pairs()), ids=lambda c: c.name)
def test_set_then_get(traced, command, pattern):
    dev, trace = traced
    values = pattern_values(command, pattern)
    setter = getattr(dev, method_name(command.set.function))
    arguments = {**shared_arguments(command.set), **values}
    setter(**arguments)

    (report,) = trace.out()
    assert len(report) == 65 and report[0] == 0
    assert report[1] == (0x40 if command.set.ack else 0x00)
    assert code_of(report) == command.code
    for field in command.set.fields:
        expected = field.value if field.constant else values[python_name(field.name)]
        assert field.decode(params_of(report)) == expected, field.name

    trace.clear()
    # get_1008 and get_1009 are the checked getters, which raise instead of reading false.
    getter = getattr(dev, method_name(command.get.function))
    args = list(command.get.arguments.values())
    if command.get.index is not None:
        args.append(values[python_name(command.get.index.name)])
    result = getter(*args)

    (request,) = trace.out()
    assert request[1] == 0xC0 and code_of(request) == command.code
    reply = trace.inputs()[0][4:]
    outputs = [python_name(f.name) for f in command.get.fields]
    read = dict(zip(outputs, result)) if len(outputs) > 1 else {outputs[0]: result}
    for field in command.get.fields:
        name = python_name(field.name)
        assert read[name] == field.decode(reply), name
        if name in values and field.min <= values[name] <= field.max:
            assert read[name] == values[name], name


def methods_with_ranges():
    """(method, arguments at a valid value, field name, min, max, choices) for every
    integer argument of the generated methods."""
    for command in CAT:
        for access in (command.set, command.get):
            if access is None or access.function is None or access.function in BY_HAND:
                continue
            name = method_name(access.function)
            fields = list(access.inputs) if access.direction == "set" else (
                [access.index] if access.index is not None else [])
            base = {**shared_arguments(access)} if access.direction == "set" else dict(access.arguments)
            for f in fields:
                base[python_name(f.name)] = f.min if f.choices is None else f.choices[0]
            for f in fields:
                yield name, base, python_name(f.name), f.min, f.max, f.choices


def out_of_range(lo, hi, choices):
    values = [lo - 1, hi + 1, 1 << 64]
    if choices:
        values += [v for v in range(lo, hi + 1) if v not in choices]
    return values


RANGE_CASES = [(m, base, f, v) for m, base, f, lo, hi, ch in methods_with_ranges()
               for v in out_of_range(lo, hi, ch)]


@pytest.mark.parametrize("method, base, field, value", RANGE_CASES,
                         ids=[f"{m}-{f}={v}" for m, _, f, v in RANGE_CASES])
def test_out_of_range_is_refused_with_nothing_sent(traced, method, base, field, value):
    dev, trace = traced
    with pytest.raises(ValueError, match=f"{method}: {field} = {value} is outside"):
        getattr(dev, method)(**{**base, field: value})
    assert trace.reports == []


@pytest.mark.parametrize("value", [1.0, "1", None, b"\x01"])
def test_non_integers_are_refused_with_nothing_sent(traced, value):
    dev, trace = traced
    with pytest.raises(TypeError, match="set_1a11: extra must be an integer"):
        dev.set_1a11(index=1, value=2, extra=value)
    assert trace.reports == []


def test_the_stub_lists_exactly_the_methods_of_device():
    import hidctl._native_sim as native
    stub = os.path.join(os.path.dirname(hidctl.__file__), "__init__.pyi")
    with open(stub) as f:
        tree = ast.parse(f.read())
    device = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Device")
    stubbed = {n.name for n in device.body if isinstance(n, ast.FunctionDef)} | {
        n.target.id for n in device.body if isinstance(n, ast.AnnAssign)}
    public = {n for n in dir(native.Device) if not n.startswith("_")}
    assert stubbed - {"__enter__", "__exit__"} == public


def test_every_device_function_of_the_catalogue_is_a_method():
    import hidctl._native_sim as native
    wanted = set()
    for function, access in CAT.functions().items():
        kind = getattr(access, "kind", None)
        if kind in ("local", "link", "framing") or function.startswith(("Upload", "Read")):
            continue
        if function in ("Send0025Block",):
            continue
        wanted.add(method_name(function))
    assert wanted - set(dir(native.Device)) == set()
