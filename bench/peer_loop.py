"""The exchange of hidctl-perf-loop, scripted with Debian's python3-hid, as the peer a user
would otherwise pick.

    peer_loop.py hidraw|hid COUNT [LABEL]   COUNT exchanges through the module named
    peer_loop.py --modules hidraw|hid       the files Python loads for a run, one a line

The module `hidraw` is python3-hid's binding over hidapi's hidraw backend, `hid` the one over
its libusb backend. The loop writes the read request of 0x1A11 with index 3 as 65 bytes (report
ID 0 first), reads the 64-byte reply with the library's 2000 ms timeout, checks the error flag
and the length and unpacks the value, after 20 untimed exchanges, and prints, with the
process's CPU time (user and system) per exchange,
    perf-loop LABEL python: COUNT exchanges in S s, R exchanges/s, C us CPU per exchange
Exit status 0 when every exchange got its reply.
"""
import importlib
import sys
import time

VID = 0x0451
PID = 0x6401
READ_TIMEOUT_MS = 2000
PACKET_ERROR = 0x20
WARMUP = 20
REQUEST = bytes([0x00, 0xC0, 0x00, 0x03, 0x00, 0x11, 0x1A, 0x03]) + bytes(57)


def exchange(device):
    if device.write(REQUEST) != len(REQUEST):
        return None
    reply = device.read(64, READ_TIMEOUT_MS)
    if not reply or reply[0] & PACKET_ERROR or (reply[2] | reply[3]) == 0:
        return None
    value = reply[5] | reply[6] << 8 | reply[7] << 16 | reply[8] << 24
    return value, reply[9]


def run(module_name, count, label):
    module = importlib.import_module(module_name)
    device = module.device()
    try:
        device.open(VID, PID)
    except (IOError, OSError) as error:
        print("perf-loop python: cannot open the device: %s" % error)
        return 1
    for _ in range(WARMUP):
        exchange(device)
    done = 0
    start = time.perf_counter()
    cpu_start = time.process_time()
    while done < count and exchange(device) is not None:
        done += 1
    cpu = time.process_time() - cpu_start
    seconds = time.perf_counter() - start
    device.close()
    rate = done / seconds if seconds > 0 else 0.0
    cpu_each = 1e6 * cpu / done if done else 0.0
    print("perf-loop %s python: %d exchanges in %.3f s, %.1f exchanges/s, %.1f us CPU per exchange"
          % (label, done, seconds, rate, cpu_each))
    return 0 if done == count else 1


def modules(module_name):
    importlib.import_module(module_name)
    for module in list(sys.modules.values()):
        path = getattr(module, "__file__", None)
        if path:
            print(path)
            cached = getattr(module, "__cached__", None)
            if cached:
                print(cached)


def main(argv):
    if len(argv) == 3 and argv[1] == "--modules":
        modules(argv[2])
        return 0
    if len(argv) in (3, 4) and argv[1] in ("hidraw", "hid") and argv[2].isdigit() and int(argv[2]) > 0:
        return run(argv[1], int(argv[2]), argv[3] if len(argv) == 4 else argv[1])
    sys.stderr.write("usage: peer_loop.py hidraw|hid COUNT [LABEL] | --modules hidraw|hid\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
