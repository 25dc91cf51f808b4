// N threads on N emulated devices in one process: each thread has a device context of its own
// and drives its own device; the total call rate against N times one thread's.
//
//   hidctl-rack-scaling [SECONDS] [MAX_THREADS] [ROUNDS]
//
// Runs each operation with 1, 2, ... MAX_THREADS threads (default: the CPUs, at most 8) for
// SECONDS each (default 1), ROUNDS times (default 3) in turn, and prints the median of the
// rounds: calls per second per thread, the slowest thread's, and the scaling
// total(N) / (N x total(1)).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "link/link.h"
#include "tables/tables.h"

namespace {

struct Operation {
    const char *name;
    int (*run)();
};

const Operation OPERATIONS[] = {
    {"Get1A11",
     [] {
         uint32_t value;
         int extra;
         return Get1A11(3, &value, &extra);
     }},
    {"Set1A11", [] { return Set1A11(3, 0x12345678, 9) < 0 ? -1 : 0; }},
    {"UploadTableA", [] { return UploadTableA(); }},
};

// Calls per second of each of `threads` threads, all running `op` at once for `seconds`.
std::vector<double> Run(const Operation &op, int threads, double seconds,
                        const std::vector<HidLinkDevice> &devices)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<double> rates(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            HidLinkContext *ctx = HidLinkContextNew();
            HidLinkUse(ctx);
            if (ctx == nullptr || HidLinkOpenPath(devices[static_cast<size_t>(t)].path) != 0) {
                fprintf(stderr, "thread %d: no context or device (%s)\n", t,
                        HidLinkErrorName(HidLinkLastError()));
                exit(1);
            }
            ClearTableA();
            for (int i = 0; i < TABLE_A_CAPACITY; ++i)
                AddTableAEntry(i & 3, i % 25, 1 + i % 8, i & 7, 1, 0, 1, 0);
            ++ready;
            while (!go)
                std::this_thread::yield();
            long calls = 0;
            auto start = std::chrono::steady_clock::now();
            while (!stop) {
                if (op.run() != 0) {
                    fprintf(stderr, "thread %d: %s failed (%s)\n", t, op.name,
                            HidLinkErrorName(HidLinkLastError()));
                    exit(1);
                }
                ++calls;
            }
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            rates[static_cast<size_t>(t)] = static_cast<double>(calls) / took.count();
            HidLinkContextFree(ctx);
        });
    }
    while (ready < threads)
        std::this_thread::yield();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : pool)
        t.join();
    return rates;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    int most = argc > 2 ? atoi(argv[2]) : std::min(std::max(cpus, 1), 8);
    int rounds = argc > 3 ? std::max(atoi(argv[3]), 1) : 3;
    setenv("HIDCTL_SIM_DEVICES", std::to_string(std::max(most, 1)).c_str(), 1);
    unsetenv("HIDCTL_SIM_STATE");
    HidLinkDevice devices[16];
    int count = HidLinkListDevices(devices, 16);
    if (count < most) {
        fprintf(stderr, "only %d emulated devices\n", count);
        return 1;
    }
    std::vector<HidLinkDevice> listed(devices, devices + count);
    printf("%-13s %7s %16s %16s %8s\n", "operation", "threads", "calls/s/thread", "slowest thread",
           "scaling");
    for (const Operation &op : OPERATIONS) {
        // totals[n][r], slowest[n][r]: the rounds of n threads, taken in turn so that each
        // thread count meets the machine's moods alike.
        std::vector<std::vector<double>> totals(static_cast<size_t>(most) + 1), slowest(totals);
        for (int r = 0; r < rounds; ++r)
            for (int n = 1; n <= most; ++n) {
                std::vector<double> rates = Run(op, n, seconds, listed);
                double total = 0;
                for (double rate : rates)
                    total += rate;
                totals[static_cast<size_t>(n)].push_back(total);
                slowest[static_cast<size_t>(n)].push_back(*std::min_element(rates.begin(), rates.end()));
            }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        double one = median(totals[1]);
        for (int n = 1; n <= most; ++n) {
            double total = median(totals[static_cast<size_t>(n)]);
            printf("%-13s %7d %16.0f %16.0f %8.3f\n", op.name, n, total / n,
                   median(slowest[static_cast<size_t>(n)]), total / (n * one));
        }
    }
    return 0;
}
