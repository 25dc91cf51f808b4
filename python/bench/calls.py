"""Per-call cost of the Python package against the in-process emulator, beside the same calls
made from C (hidctl-sim-calls, built next to the package).

    PYTHONPATH=build/python /usr/bin/python3 python/bench/calls.py [build/python/hidctl-sim-calls] [N]
    PYTHONPATH=build/python /usr/bin/python3 python/bench/calls.py loop NAME N

Prints, per call, the C time, the Python time and the difference: what the binding adds to a
call (argument checks, the GIL released and taken back, the lock, the result record). The
emulator answers at once, so these are the host's costs alone; a device adds its 1-2 ms.

`loop NAME N` makes just N calls of NAME (0: the import and the open alone) and prints nothing,
as `hidctl-sim-calls N NAME` does in C: the pair to time as whole processes from outside,
where the difference between N and 0 calls, over N, is the cost of one call.
"""
import os
import re
import subprocess
import sys
import timeit

import hidctl

CALLS = {
    "get_1a11": "dev.get_1a11(3)",
    "set_1a11": "dev.set_1a11(3, 0x12345678, 9)",
    "get_status": "dev.get_status()",
}


def python_times(count):
    times = {}
    with hidctl.open(sim=True, sim_config="") as dev:
        for name, call in CALLS.items():
            timer = timeit.Timer(call, globals={"dev": dev})
            timer.timeit(1000)
            best = min(timer.repeat(repeat=5, number=count))
            times[name] = best * 1e9 / count
    return times


def c_times(program, count):
    out = subprocess.run([program, str(count)], check=True, capture_output=True, text=True).stdout
    return {m.group(1): float(m.group(2))
            for m in re.finditer(r"^sim-calls C (\S+): \d+ calls, ([0-9.]+) ns per call$", out, re.M)}


def loop(name, count):
    # The loop a script would write: for _ in range(count): dev.get_1a11(3)
    scope = {}
    exec(f"def run(dev, count):\n    for _ in range(count):\n        {CALLS[name]}\n", scope)
    with hidctl.open(sim=True, sim_config="") as dev:
        scope["run"](dev, count)
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "loop":
        return loop(argv[2], int(argv[3]))
    here = os.path.dirname(os.path.abspath(__file__))
    program = argv[1] if len(argv) > 1 else os.path.join(here, "..", "..", "build", "python", "hidctl-sim-calls")
    count = int(argv[2]) if len(argv) > 2 else 100000
    c = c_times(program, count)
    py = python_times(count)
    print(f"{'call':<14}{'C ns':>10}{'Python ns':>12}{'added ns':>10}{'ratio':>8}")
    for name in CALLS:
        print(f"{name:<14}{c[name]:>10.1f}{py[name]:>12.1f}{py[name] - c[name]:>10.1f}{py[name] / c[name]:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
