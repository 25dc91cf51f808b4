// hidctl-sim-calls: the C side of the Python package's per-call benchmark. Times library calls
// against the in-process emulator (libhidctl-sim), the same calls python/bench/calls.py times
// through the package, and prints one line per call:
//   sim-calls C NAME: N calls, T ns per call
//
//   hidctl-sim-calls [N]    (default 200000 calls each, after 1000 untimed ones)
//   hidctl-sim-calls N NAME just N calls of NAME, nothing printed (N may be 0: the start-up
//                           alone), for timing the whole process from outside
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "commands/commands.h"
#include "link/link.h"

namespace {

double Seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename F> bool Time(const char *name, long count, F call)
{
    for (int i = 0; i < 1000; ++i)
        if (call() < 0)
            return false;
    double start = Seconds();
    for (long i = 0; i < count; ++i)
        if (call() < 0)
            return false;
    double seconds = Seconds() - start;
    printf("sim-calls C %s: %ld calls, %.1f ns per call\n", name, count,
           seconds * 1e9 / static_cast<double>(count));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    long count = argc > 1 ? strtol(argv[1], nullptr, 10) : 200000;
    const char *only = argc > 2 ? argv[2] : nullptr;
    HidLinkDevice device;
    if (count < 0 || (count == 0 && only == nullptr) || HidLinkListDevices(&device, 1) != 1 ||
        HidLinkOpenPath(device.path) != 0) {
        fprintf(stderr, "hidctl-sim-calls: cannot open the emulated device\n");
        return 1;
    }
    uint32_t value = 0;
    int extra = 0;
    uint8_t hw = 0, sys = 0, main = 0;
    auto get_1a11 = [&] { return Get1A11(3, &value, &extra); };
    auto set_1a11 = [&] { return Set1A11(3, 0x12345678, 9); };
    auto get_status = [&] { return GetStatus(&hw, &sys, &main); };
    bool ok;
    if (only != nullptr) {
        int which = strcmp(only, "get_1a11") == 0   ? 0
                    : strcmp(only, "set_1a11") == 0 ? 1
                    : strcmp(only, "get_status") == 0 ? 2 : -1;
        ok = which >= 0;
        for (long i = 0; ok && i < count; ++i)
            ok = (which == 0 ? get_1a11() : which == 1 ? set_1a11() : get_status()) >= 0;
    } else {
        ok = Time("get_1a11", count, get_1a11) && Time("set_1a11", count, set_1a11) &&
             Time("get_status", count, get_status);
    }
    HidLinkClose();
    return ok ? 0 : 1;
}
