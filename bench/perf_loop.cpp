// hidctl-perf-loop: the end-to-end measurements of the performance plan, run against a device
// on a real HID stack (the emulator served as a USB gadget in the e2e guest).
//
//   hidctl-perf-loop raw COUNT [LABEL]       COUNT exchanges straight through hidapi
//   hidctl-perf-loop library COUNT [LABEL]   COUNT calls of the library's getter Get1A11
//   hidctl-perf-loop paired COUNT BLOCK [LABEL]  raw, library, raw+pause in rotating blocks
//   hidctl-perf-loop operations [traced]     every operation of the benchmarks once
//
// raw and library time the same exchange, the read request of 0x1A11 with index 3 answered
// by one report, after WARMUP untimed ones, mark the timed loop on standard error (as below)
// and print, with the process's CPU time (user and system) per exchange,
//   perf-loop LABEL raw|library: COUNT exchanges in S s, R exchanges/s, C us CPU per exchange
// Both do what the exchange needs and nothing more: write the 65-byte request, read the
// 64-byte reply with the library's timeout, check the error flag and the length, unpack the
// value. bench/peer_loop.py does the same in Python.
//
// paired makes the loops in one process on the library's own device handle, in rounds of one
// block of BLOCK exchanges each, the order rotating, so that a drift in the speed of the
// machine falls on all alike, COUNT exchanges each: raw, library, and raw+pause, the raw
// exchange followed by a busy pause about as long as the library's own work per exchange (a
// control: it tells the cost of the library's code from that of any work between exchanges).
// Prints the rates, each ratio to raw both over the totals and as the median over rounds, and
// the CPU time per exchange of each.
//
// operations runs each operation of bench/operations.h once (with its setup, and for a table
// read the upload of as many entries first) and writes, before each, a line
//   perf-mark NAME/SIZE writes=W reads=R
// on standard error, W and R being the reports the operation must write and read. Run under
// strace, the system calls on the hidraw node between a mark and the next "perf-mark end" are
// the operation's own. With `traced` the block reads of more than HIDRAW_RING reports are left
// out: the device streams such a reply without waiting, the kernel's hidraw node keeps at most
// HIDRAW_RING unread reports per reader and drops the ones after, and a reader slowed down by
// strace falls that far behind and loses reports (untraced, the same reads arrive whole).
// Exit status 0 when every exchange or operation succeeded.
#include <hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "commands/commands.h"
#include "link/link.h"
#include "operations.h"

namespace {

const long WARMUP = 20;
const uint64_t HIDRAW_RING = 64; // reports the kernel's hidraw node buffers per reader
const int PAUSE_SPINS = 200;      // some 70 ns on the build machine

double Clock(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double Seconds() { return Clock(CLOCK_MONOTONIC); }
double CpuSeconds() { return Clock(CLOCK_PROCESS_CPUTIME_ID); }

void Report(const char *label, const char *name, long count, double seconds, double cpu)
{
    double n = static_cast<double>(count);
    printf("perf-loop %s %s: %ld exchanges in %.3f s, %.1f exchanges/s, %.1f us CPU per "
           "exchange\n",
           label, name, count, seconds, seconds > 0 ? n / seconds : 0.0,
           count > 0 ? 1e6 * cpu / n : 0.0);
}

// A mark around the timed loop, outside it: COUNT exchanges of one report each way follow.
void Mark(const char *loop, long count)
{
    if (loop == nullptr)
        fprintf(stderr, "perf-mark end\n");
    else
        fprintf(stderr, "perf-mark getter-loop-%s/%ld writes=%ld reads=%ld\n", loop, count, count,
                count);
}

// The request Get1A11(3, ...) writes: report ID 0, flags read | reply, sequence 0, length 3,
// code 0x1A11, index 3.
const unsigned char REQUEST[REPORT_BUFFER_SIZE] = {0x00, 0xC0, 0x00, 0x03, 0x00, 0x11, 0x1A, 0x03};

bool RawExchange(hid_device *device, uint32_t *value, int *extra)
{
    unsigned char reply[64];
    if (hid_write(device, REQUEST, sizeof REQUEST) != static_cast<int>(sizeof REQUEST))
        return false;
    int n = hid_read_timeout(device, reply, sizeof reply, READ_TIMEOUT_MS);
    if (n <= 0 || (reply[0] & PACKET_ERROR) != 0 || (reply[2] | reply[3]) == 0)
        return false;
    *value = static_cast<uint32_t>(reply[5]) | static_cast<uint32_t>(reply[6]) << 8 |
             static_cast<uint32_t>(reply[7]) << 16 | static_cast<uint32_t>(reply[8]) << 24;
    *extra = reply[9];
    return true;
}

int Raw(long count, const char *label)
{
    hid_device *device = hid_open(MY_VID, MY_PID, nullptr);
    if (device == nullptr) {
        printf("perf-loop raw: cannot open the device\n");
        return 1;
    }
    uint32_t value = 0;
    int extra = 0;
    long done = 0;
    for (long i = 0; i < WARMUP; ++i)
        RawExchange(device, &value, &extra);
    Mark("raw", count);
    double start = Seconds();
    double cpuStart = CpuSeconds();
    while (done < count && RawExchange(device, &value, &extra))
        ++done;
    double cpu = CpuSeconds() - cpuStart;
    double seconds = Seconds() - start;
    Mark(nullptr, 0);
    hid_close(device);
    hid_exit();
    Report(label, "raw", done, seconds, cpu);
    return done == count ? 0 : 1;
}

int Library(long count, const char *label)
{
    if (HidLinkInit() != 0 || HidLinkOpen() != 0) {
        printf("perf-loop library: cannot open the device\n");
        return 1;
    }
    uint32_t value = 0;
    int extra = 0;
    long done = 0;
    for (long i = 0; i < WARMUP; ++i)
        Get1A11(3, &value, &extra);
    Mark("library", count);
    double start = Seconds();
    double cpuStart = CpuSeconds();
    while (done < count && Get1A11(3, &value, &extra) == 0)
        ++done;
    double cpu = CpuSeconds() - cpuStart;
    double seconds = Seconds() - start;
    Mark(nullptr, 0);
    HidLinkClose();
    HidLinkExit();
    Report(label, "library", done, seconds, cpu);
    return done == count ? 0 : 1;
}

double Median(double *values, long n)
{
    for (long i = 1; i < n; ++i)
        for (long j = i; j > 0 && values[j - 1] > values[j]; --j) {
            double t = values[j];
            values[j] = values[j - 1];
            values[j - 1] = t;
        }
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

volatile unsigned g_spin;

// About the library's own work per getter exchange on the build machine (60-70 ns), spent in
// a loop that touches nothing the exchange uses.
void Pause()
{
    for (int i = 0; i < PAUSE_SPINS; ++i)
        g_spin = g_spin + 1;
}

enum Kind { RAW, LIBRARY, RAW_PAUSE, KINDS };

bool Exchange(int kind, uint32_t *value, int *extra)
{
    switch (kind) {
    case RAW:
        return RawExchange(DeviceHandle, value, extra);
    case LIBRARY:
        return Get1A11(3, value, extra) == 0;
    default: {
        bool ok = RawExchange(DeviceHandle, value, extra);
        Pause();
        return ok;
    }
    }
}

int Paired(long count, long block, const char *label)
{
    if (HidLinkInit() != 0 || HidLinkOpen() != 0) {
        printf("perf-loop paired: cannot open the device\n");
        return 1;
    }
    static double ratios[KINDS][10000];
    long rounds = count / block;
    if (rounds > 10000)
        rounds = 10000;
    uint32_t value = 0;
    int extra = 0;
    for (long i = 0; i < WARMUP; ++i)
        Get1A11(3, &value, &extra);
    double total[KINDS] = {};
    double cpu[KINDS] = {};
    bool ok = true;
    for (long round = 0; round < rounds && ok; ++round) {
        double seconds[KINDS] = {};
        for (int k = 0; k < KINDS; ++k) {
            int kind = static_cast<int>((round + k) % KINDS);
            double start = Seconds();
            double cpuStart = CpuSeconds();
            for (long i = 0; i < block && ok; ++i)
                ok = Exchange(kind, &value, &extra);
            cpu[kind] += CpuSeconds() - cpuStart;
            seconds[kind] = Seconds() - start;
        }
        for (int kind = 0; kind < KINDS; ++kind) {
            total[kind] += seconds[kind];
            ratios[kind][round] = seconds[kind] > 0 ? seconds[RAW] / seconds[kind] : 0;
        }
    }
    HidLinkClose();
    HidLinkExit();
    if (!ok) {
        printf("perf-loop paired: an exchange failed\n");
        return 1;
    }
    double done = static_cast<double>(rounds * block);
    double rate[KINDS];
    for (int kind = 0; kind < KINDS; ++kind)
        rate[kind] = total[kind] > 0 ? done / total[kind] : 0;
    printf("perf-loop %s paired: raw %.1f, library %.1f, raw+pause %.1f exchanges/s "
           "(%ld rounds of %ld each)\n",
           label, rate[RAW], rate[LIBRARY], rate[RAW_PAUSE], rounds, block);
    printf("perf-loop %s paired ratios: library/raw %.4f (median of rounds %.4f), "
           "raw+pause/raw %.4f (median of rounds %.4f)\n",
           label, rate[RAW] > 0 ? rate[LIBRARY] / rate[RAW] : 0.0, Median(ratios[LIBRARY], rounds),
           rate[RAW] > 0 ? rate[RAW_PAUSE] / rate[RAW] : 0.0, Median(ratios[RAW_PAUSE], rounds));
    printf("perf-loop %s paired CPU per exchange: raw %.1f us, library %.1f us, raw+pause %.1f us\n",
           label, 1e6 * cpu[RAW] / done, 1e6 * cpu[LIBRARY] / done, 1e6 * cpu[RAW_PAUSE] / done);
    return 0;
}

int Operations(bool traced)
{
    if (HidLinkInit() != 0 || HidLinkOpen() != 0) {
        printf("perf-loop operations: cannot open the device\n");
        return 1;
    }
    int failed = 0;
    for (const bench::Operation &op : bench::Operations()) {
        char name[64];
        snprintf(name, sizeof name, op.size ? "%s/%d" : "%s", op.name, op.size);
        if (traced && op.run == bench::RunBlockRead && op.reads > HIDRAW_RING) {
            printf("perf-loop operations: %s left out: a reply of %llu reports\n", name,
                   static_cast<unsigned long long>(op.reads));
            continue;
        }
        op.setup(op.size);
        // The device answers a table read with what was uploaded last: upload as many.
        if (op.run == bench::RunReadA) {
            bench::FillTableA(op.size);
            UploadTableA();
        }
        fprintf(stderr, "perf-mark %s writes=%llu reads=%llu\n", name,
                static_cast<unsigned long long>(op.writes),
                static_cast<unsigned long long>(op.reads));
        int result = op.run(op.size);
        fprintf(stderr, "perf-mark end\n");
        if (result < 0) {
            printf("perf-loop operations: %s returned %d\n", name, result);
            ++failed;
        }
    }
    HidLinkClose();
    HidLinkExit();
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "operations") == 0)
        return Operations(argc > 2 && strcmp(argv[2], "traced") == 0);
    long count = argc > 2 ? strtol(argv[2], nullptr, 10) : 0;
    if (strcmp(mode, "paired") == 0) {
        long block = argc > 3 ? strtol(argv[3], nullptr, 10) : 0;
        if (count > 0 && block > 0)
            return Paired(count, block, argc > 4 ? argv[4] : "hidapi");
    }
    const char *label = argc > 3 ? argv[3] : "hidapi";
    if (count > 0 && strcmp(mode, "raw") == 0)
        return Raw(count, label);
    if (count > 0 && strcmp(mode, "library") == 0)
        return Library(count, label);
    fprintf(stderr, "usage: hidctl-perf-loop raw|library COUNT [LABEL] | paired COUNT BLOCK "
                    "[LABEL] | operations [traced]\n");
    return 2;
}
