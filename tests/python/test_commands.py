"""Every command pair of the catalogue, set then get on the emulator: the setter's parameter
bytes on the wire carry the values given (as the catalogue decodes them), the getter's record
holds what its reply bytes say, and what was set reads back. Every argument of every method is
refused outside its range with nothing sent."""
import ast
import inspect
import os

import pytest

import catalogue
import hidctl
from conftest import Trace
# BY_HAND: the functions bound by hand (python/generate.py's list, function -> method),
# tested in test_transfers.py.
from hidctl._records import BY_HAND, METHODS

CAT = catalogue.load()


def method_of(function):
    """(method, argument names, result names); get_1008 and get_1009 read through the checked
    getters, which raise instead of reading false."""
    return METHODS.get(function) or METHODS[function + "Checked"]


def pairs():
    for command in CAT:
        s, g = command.set, command.get
        if s and g and s.function and g.function and not {s.function, g.function} & set(BY_HAND):
            if g.function == "GetStatus":
                continue
            yield command


def setter_arguments(access, values_of):
    """Keyword arguments of the access's method: its fixed arguments (the kind of a function
    shared by two commands), the catalogue's inputs with values_of(field) in their order, and
    0 for what the other command of a shared function has."""
    _, names, _ = method_of(access.function)
    fixed = list(access.arguments.values())
    arguments = dict(zip(names, fixed))
    for name, field in zip(names[len(fixed):], access.inputs):
        arguments[name] = values_of(field)
    for name in names:
        arguments.setdefault(name, 0)
    return arguments


def pattern_value(pattern):
    """A field's value at its top ('max') or at a value of its own inside the range ('mid')."""
    def value(field):
        k = (field.offset or 0) % 8
        if field.choices:
            v = field.choices[-1] if pattern == "max" else field.choices[k % len(field.choices)]
        elif pattern == "max":
            v = field.max
        else:
            v = field.min + (field.max - field.min) * (k + 3) // 11
        return bool(v) if field.truth else v
    return value


def params_of(report):
    """Parameter bytes of a write report: behind report ID, flags, sequence, length, code."""
    return report[7:]


def code_of(report):
    return report[5] | report[6] << 8


@pytest.mark.parametrize("pattern", ["max", "mid"])
@pytest.mark.parametrize("command", list(pairs()), ids=lambda c: c.name)
def test_set_then_get(traced, command, pattern):
    dev, trace = traced
    setter, names, _ = method_of(command.set.function)
    arguments = setter_arguments(command.set, pattern_value(pattern))
    getattr(dev, setter)(**arguments)

    (report,) = trace.out()
    assert len(report) == 65 and report[0] == 0
    assert report[1] == (0x40 if command.set.ack else 0x00)
    assert code_of(report) == command.code
    given = dict(zip(command.set.inputs, names[len(command.set.arguments):]))
    for field in command.set.fields:
        expected = field.value if field.constant else arguments[given[field]]
        assert field.decode(params_of(report)) == expected, field.name

    trace.clear()
    getter, _, results = method_of(command.get.function)
    args = list(command.get.arguments.values())
    if command.get.index is not None:
        # The index is the setter's field of the same name.
        (index,) = [arguments[given[f]] for f in command.set.inputs if f.name == command.get.index.name]
        args.append(index)
    result = getattr(dev, getter)(*args)

    (request,) = trace.out()
    assert request[1] == 0xC0 and code_of(request) == command.code
    reply = trace.inputs()[0][4:]
    read = dict(zip(results, result)) if len(results) > 1 else {results[0]: result}
    set_values = {f.name: arguments[given[f]] for f in command.set.inputs}
    for name, field in zip(results, command.get.fields):
        assert read[name] == field.decode(reply), name
        if field.name in set_values and field.min <= set_values[field.name] <= field.max:
            assert read[name] == set_values[field.name], name


def setters():
    for command in CAT:
        if command.set and command.set.function and command.set.function not in BY_HAND:
            yield command


@pytest.mark.parametrize("command", list(setters()), ids=lambda c: c.name)
def test_a_set_never_acknowledged_raises_unless_it_is_sent_without_waiting(hidctl_sim, command):
    dev = hidctl_sim(faults="noack")
    trace = Trace()
    dev.trace = trace
    setter, _, _ = method_of(command.set.function)
    call = lambda: getattr(dev, setter)(**setter_arguments(command.set, pattern_value("mid")))  # noqa: E731
    if command.set.ack:
        with pytest.raises(hidctl.NoAcknowledgement) as e:
            call()
        assert isinstance(e.value, hidctl.DeviceError) and e.value.operation == setter
        assert (e.value.code, e.value.code_name) == (hidctl.HIDLINK_E_NO_ACK, "HIDLINK_E_NO_ACK")
        assert e.value.result >= 0 and str(e.value).startswith(
            f"hidctl: {setter} was sent, and the device never acknowledged it ({command.set.function} "
            f"returned {e.value.result})")
    else:
        call()
        assert dev.last_error == hidctl.HIDLINK_OK
    # Sent once either way: nothing is repeated.
    assert [code_of(r) for r in trace.out()] == [command.code]


def range_cases():
    """(method, valid arguments, argument, value outside its range) for every integer argument
    of the generated methods."""
    for command in CAT:
        for access in (command.set, command.get):
            if access is None or access.function is None or access.function in BY_HAND:
                continue
            method, names, _ = method_of(access.function)
            fixed = list(access.arguments.values())
            if access.direction == "set":
                fields = list(access.inputs)
            else:
                fields = [access.index] if access.index is not None else []
            base = dict(zip(names, fixed))
            checked = dict(zip(names[len(fixed):], fields))
            for name in names:
                field = checked.get(name)
                base.setdefault(name, 0 if field is None else (field.choices or (field.min,))[0])
            for name, f in checked.items():
                bad = [f.min - 1, f.max + 1, 1 << 64]
                if f.choices:
                    bad += [v for v in range(f.min, f.max + 1) if v not in f.choices]
                for value in bad:
                    yield method, base, name, value


RANGE_CASES = list(range_cases())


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


@pytest.mark.parametrize("call, message", [
    (lambda d: d.set_1a11(1, 2, 3, 4), "set_1a11: takes 3 arguments, 4 given"),
    (lambda d: d.get_0200(1), "get_0200: takes 0 arguments, 1 given"),
    (lambda d: d.set_1a11(1, 2), "set_1a11: extra is missing"),
    (lambda d: d.set_1a11(1, 2, 3, index=1), "set_1a11: index given twice"),
    (lambda d: d.set_1a11(1, 2, 3, other=1), "set_1a11: no argument named other"),
    (lambda d: d.get_1a11(), "get_1a11: index is missing"),
])
def test_argument_mistakes_are_refused_with_nothing_sent(traced, call, message):
    dev, trace = traced
    with pytest.raises(TypeError, match=message):
        call(dev)
    assert trace.reports == []


def test_arguments_by_position_and_by_name_alike(traced):
    dev, trace = traced
    dev.set_1a11(3, extra=9, value=0x12345678)
    assert dev.get_1a11(index=3) == (0x12345678, 9)
    assert [p for p in inspect.signature(type(dev).set_1a11).parameters] == ["self", "index", "value", "extra"]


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
    for function, access in CAT.functions().items():
        if getattr(access, "kind", None) in ("local", "link", "framing"):
            continue
        method = BY_HAND[function] if function in BY_HAND else method_of(function)[0]
        assert hasattr(native.Device, method), function


@pytest.mark.parametrize("function, method", [
    ("Get1A11", "get_1a11"), ("Set1A1DOr1A1E", "set_1a1d_or_1a1e"), ("Get0015_0C", "get_0015_0c"),
    ("Wait0015Bit3Clear", "wait_0015_bit3_clear"), ("Set1A1AAndPoll", "set_1a1a_and_poll"),
    ("GetFixedAddressWord", "get_fixed_address_word"), ("Get1008", "get_1008"),
    ("GetStatus", "get_status"), ("Clear1A33", "clear_1a33"), ("Get0015Status", "get_0015_status"),
])
def test_methods_are_the_functions_in_snake_case(function, method):
    assert method_of(function)[0] == method
