"""The Python package against the device on the guest's kernel (hidapi's hidraw backend through
hidctl._native).

    python_check.py roundtrip            the device listed and opened, every command pair of the
                                         catalogue set then read back, tables and byte strings
                                         full size, a block, a download, errors (a device held elsewhere
                                         included) and the trace
    python_check.py loop COUNT [LABEL]   dev.get_1a11(3) COUNT times after 20 untimed calls
    python_check.py --modules            the files Python loads for both, one a line

The loop prints, like the other loops of the performance plans,
    perf-loop LABEL module: COUNT exchanges in S s, R exchanges/s, C us CPU per exchange
Exit status 0 when everything passed (every exchange got its reply).
"""
import fcntl
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for candidate in (os.path.join(HERE, "catalogue"), os.path.join(HERE, "..", "catalogue")):
    if os.path.exists(os.path.join(candidate, "catalogue.py")):
        sys.path.insert(0, candidate)
        break

import catalogue  # noqa: E402
import hidctl  # noqa: E402
from hidctl._records import METHODS  # noqa: E402

BY_HAND = {"Get071C", "Set1000", "Get1000", "Get1AFF", "Set1A3B", "Get1A3B", "GetStatus"}
WARMUP = 20
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(what)
        print(f"FAIL {what} {detail}")


def method_of(function):
    """(method, argument names, result names) of the library function (get_1008 and get_1009
    read through the checked getters)."""
    return METHODS.get(function) or METHODS[function + "Checked"]


def command_pairs(dev, cat):
    count = 0
    for command in cat:
        s, g = command.set, command.get
        if not (s and g and s.function and g.function) or {s.function, g.function} & BY_HAND:
            continue
        setter, names, _ = method_of(s.function)
        fixed = list(s.arguments.values())
        arguments = dict(zip(names, fixed))
        values = {}
        for k, (name, field) in enumerate(zip(names[len(fixed):], s.inputs)):
            v = field.choices[-1] if field.choices else field.min + (field.max - field.min) * (k + 3) // 11
            arguments[name] = values[field.name] = bool(v) if field.truth else v
        for name in names:
            arguments.setdefault(name, 0)
        getattr(dev, setter)(**arguments)
        getter, _, results = method_of(g.function)
        args = list(g.arguments.values())
        if g.index is not None:
            args.append(values[g.index.name])
        result = getattr(dev, getter)(*args)
        read = dict(zip(results, result)) if len(results) > 1 else {results[0]: result}
        for name, field in zip(results, g.fields):
            if field.name in values and field.min <= values[field.name] <= field.max:
                check(f"{command.name}.{name}", read[name] == values[field.name],
                      f"set {values[field.name]}, read {read[name]}")
        count += 1
    return count


def roundtrip():
    listed = hidctl.devices()
    print(f"devices: {listed}")
    check("one device listed", len(listed) == 1 and listed[0].path.startswith("/dev/hidraw"))
    with hidctl.open() as dev:
        check("open by listing", dev.path == listed[0].path)
        check("status", len(dev.get_status()) == 3)
        pairs = command_pairs(dev, catalogue.load())
        print(f"command pairs set and read back: {pairs}")
        check("command pairs", pairs > 0)
        entries = [hidctl.TableAEntry(bits0to1=i % 4, bits2to7=i % 25, bits8to11=1 + i % 8,
                                      bits12to14=i % 8, flag16=bool(i & 1)) for i in range(128)]
        dev.upload_table_a(entries)
        check("table A of 128", dev.read_table_a(128) == entries)
        entries_b = [hidctl.TableBEntry(bits8to11=1 + i % 8, word1=i, word2=0xFFFFFFFF - i)
                     for i in range(1824)]
        dev.upload_table_b(entries_b)
        check("table B of 1824", dev.read_table_b(1824) == entries_b)
        data = bytes(range(256))
        dev.upload_bytes_b(data)
        check("byte string B of 256", dev.read_bytes_b(256) == data)
        block = bytes((i * 7) & 0xFF for i in range(497))
        dev.set_1a3b(1, 0x11223344, 0x5566, block)
        reply = dev.get_1a3b(1, 0x11223344, 0x5566, 4000)
        check("block of 497 in a reply of 4000", reply[:497] == block and len(reply) == 4000)
        progress = []
        dev.download(bytes(3000), progress=lambda done, total: progress.append(done))
        check("download with progress", progress == [504, 1008, 1512, 2016, 2520, 3000], str(progress))
        trace = []
        dev.trace = lambda direction, report: trace.append((direction, len(report)))
        dev.get_1a11(3)
        dev.trace = None
        check("trace", trace == [("out", 65), ("in", 64)], str(trace))
        try:
            hidctl.open()
            check("second open refused", False)
        except hidctl.DeviceBusy:
            pass
    # The link holds a device by an exclusive lock on its node: locked by another holder, it is
    # in use, and free again once let go.
    node = os.open(listed[0].path, os.O_RDWR)
    try:
        fcntl.flock(node, fcntl.LOCK_EX)
        hidctl.open()
        check("a device locked by another holder refused", False)
    except hidctl.DeviceBusy as e:
        print(f"locked by another holder: {e}")
        check("in use", e.code == hidctl.HIDLINK_E_IN_USE, str(e.code_name))
    finally:
        os.close(node)
    with hidctl.open() as dev:
        check("opened once let go", len(dev.get_status()) == 3)
    try:
        hidctl.open(path="/dev/none")
        check("unknown path refused", False)
    except hidctl.NoDevice as e:
        print(f"unknown path: {e}")
    print("python roundtrip: " + ("PASS" if not failures else f"{len(failures)} failed"))
    return 0 if not failures else 1


def loop(count, label):
    with hidctl.open() as dev:
        for _ in range(WARMUP):
            dev.get_1a11(3)
        get = dev.get_1a11
        done = 0
        start = time.perf_counter()
        cpu_start = time.process_time()
        try:
            while done < count:
                get(3)
                done += 1
        except hidctl.DeviceError as e:
            print(f"perf-loop module: {e}")
        cpu = time.process_time() - cpu_start
        seconds = time.perf_counter() - start
    rate = done / seconds if seconds > 0 else 0.0
    cpu_each = 1e6 * cpu / done if done else 0.0
    print("perf-loop %s module: %d exchanges in %.3f s, %.1f exchanges/s, %.1f us CPU per exchange"
          % (label, done, seconds, rate, cpu_each))
    return 0 if done == count else 1


def modules():
    # The same listing as the python3-hid loop's, with the catalogue already loaded.
    sys.path.insert(0, os.path.join(HERE, "..", "bench"))
    import peer_loop
    catalogue.load()
    peer_loop.modules("hidctl._native")


def main(argv):
    if argv[1:] == ["--modules"]:
        modules()
        return 0
    if argv[1:] == ["roundtrip"]:
        return roundtrip()
    if len(argv) in (3, 4) and argv[1] == "loop" and argv[2].isdigit():
        return loop(int(argv[2]), argv[3] if len(argv) == 4 else "hidctl")
    sys.stderr.write("usage: python_check.py roundtrip | loop COUNT [LABEL] | --modules\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
