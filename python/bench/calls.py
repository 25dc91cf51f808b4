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

    PYTHONPATH=build/python /usr/bin/python3 python/bench/calls.py threads [THREADS] [SECONDS]

`threads` runs each call (and a full table B upload, and a poll of 200 busy answers) from one
thread on one emulated device,
then from THREADS threads (default: the cores, at most 8) on a Device each, all at once, and
prints the calls per second of each way and the ratio of the threads' total to THREADS times
one thread's: 1.0 when the Devices' calls run fully in parallel. Only the library call runs
with the GIL released, so calls as short as the emulator's are held back by the interpreter's
share of each call; a device's exchange (1-2 ms) is not.
"""
import os
import re
import subprocess
import sys
import threading
import time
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


# With the calls above, two whose time is the library's more than the interpreter's: a table
# upload (whose 1824 entries are converted with the GIL held, though) and a poll that the
# emulator answers busy BUSY_POLLS times, all of it in the library.
BUSY_POLLS = 200
THREAD_CALLS = dict(CALLS, upload_table_b="dev.upload_table_b(table)",
                    set_1a1a_and_poll="dev.set_1a1a_and_poll()")


def rate(devices, call, seconds):
    """Calls per second of `call` on each Device, each from a thread of its own, all at once."""
    table = [hidctl.TableBEntry(word1=i) for i in range(1824)]
    counts = [0] * len(devices)
    start = threading.Barrier(len(devices) + 1)
    stop = threading.Event()

    def drive(k, dev):
        scope = {"dev": dev, "table": table}
        code = compile(call, "<call>", "eval")
        start.wait()
        n = 0
        while not stop.is_set():
            for _ in range(16):
                eval(code, scope)
            n += 16
        counts[k] = n

    threads = [threading.Thread(target=drive, args=(k, d)) for k, d in enumerate(devices)]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - began
    return [n / elapsed for n in counts]


def threads_main(count, seconds):
    devices = [hidctl.open(sim=True, serial="SIM0001", sim_config=f"ready_polls={BUSY_POLLS}",
                           sim_devices=count)]
    devices += [hidctl.open(sim=True, path=d.path) for d in hidctl.devices(sim=True)[1:]]
    print(f"{'call':<16}{'1 thread /s':>14}{f'{count} threads /s':>16}{'ratio':>8}")
    for name, call in THREAD_CALLS.items():
        one = rate(devices[:1], call, seconds)[0]
        total = sum(rate(devices, call, seconds))
        print(f"{name:<16}{one:>14.0f}{total:>16.0f}{total / (count * one):>8.2f}")
    for dev in devices:
        dev.close()
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "loop":
        return loop(argv[2], int(argv[3]))
    if len(argv) >= 2 and argv[1] == "threads":
        count = int(argv[2]) if len(argv) > 2 else min(os.cpu_count() or 1, 8)
        return threads_main(count, float(argv[3]) if len(argv) > 3 else 1.0)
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
