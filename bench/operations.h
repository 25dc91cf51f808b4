// The operations measured by hidctl-bench and counted by the counters test, with the number
// of reports each must write and read: the fewest the protocol allows.
#ifndef HIDCTL_BENCH_OPERATIONS_H
#define HIDCTL_BENCH_OPERATIONS_H

#include <cstdint>
#include <vector>

#include "commands/commands.h"
#include "download/download.h"
#include "tables/tables.h"

namespace bench {

struct Operation {
    const char *name;
    void (*setup)(int size); // outside the measured region
    int (*run)(int size);
    int size;
    uint64_t writes; // reports written per call
    uint64_t reads;  // reports read per call (acknowledgements included)
};

inline uint8_t g_block[65536];

inline void NoSetup(int) {}

inline void FillTableA(int entries)
{
    ClearTableA();
    for (int i = 0; i < entries; ++i)
        AddTableAEntry(i & 3, i % 25, 1 + i % 8, i % 8, 1, 0, 1, 0);
}

inline void FillTableB(int entries)
{
    ClearTableB();
    for (int i = 0; i < entries; ++i)
        AddTableBEntry(i & 3, i % 25, 1 + i % 8, i % 8, 0, 1, 0, 1, static_cast<uint32_t>(i),
                       ~static_cast<uint32_t>(i));
}

inline int RunSetter(int) { return Set1A11(3, 0x12345678u, 9); }
inline int RunGetter(int)
{
    uint32_t value = 0;
    int extra = 0;
    return Get1A11(3, &value, &extra);
}
inline int RunStatus(int)
{
    uint8_t hw = 0, sys = 0, main = 0;
    return GetStatus(&hw, &sys, &main);
}
inline int RunDownload(int size) { return Send0025Block(g_block, static_cast<uint32_t>(size)); }
inline int RunUploadA(int) { return UploadTableA(); }
inline int RunUploadB(int) { return UploadTableB(); }
inline int RunReadA(int size) { return ReadTableA(size); }
inline int RunBlockRead(int size)
{
    return Get1A3B(2, 0x11223344u, 0x5566u, 0, static_cast<uint32_t>(size), g_block, g_block);
}

// Reports: a single-report command is 1 write and 1 read (the reply or the acknowledgement).
// Send0025Block of n bytes: 1 + ceil((n - 58) / 64) reports, no acknowledgement.
// UploadTableA of k entries: selector, index, data packet of 3k + 2 bytes, closing command,
// each acknowledged once. UploadTableB of k entries: selector, k x (index, data), closing.
// ReadTableA of k entries: selector, index, request, closing; replies of 4 + 3k bytes.
// Get1A3B of r reply bytes: one request report, 1 + ceil((r - 60) / 64) reply reports.
inline const std::vector<Operation> &Operations()
{
    static const std::vector<Operation> ops = {
        {"Set1A11", NoSetup, RunSetter, 0, 1, 1},
        {"Get1A11", NoSetup, RunGetter, 0, 1, 1},
        {"GetStatus", NoSetup, RunStatus, 0, 3, 3},
        {"Send0025Block", NoSetup, RunDownload, 126, 3, 0},
        {"Send0025Block", NoSetup, RunDownload, 252, 5, 0},
        {"Send0025Block", NoSetup, RunDownload, 504, 8, 0},
        {"UploadTableA", FillTableA, RunUploadA, 32, 5, 4},
        {"UploadTableA", FillTableA, RunUploadA, 64, 7, 4},
        {"UploadTableA", FillTableA, RunUploadA, 128, 10, 4},
        {"UploadTableB", FillTableB, RunUploadB, 456, 914, 914},
        {"UploadTableB", FillTableB, RunUploadB, 912, 1826, 1826},
        {"UploadTableB", FillTableB, RunUploadB, 1824, 3650, 3650},
        {"ReadTableA", NoSetup, RunReadA, 32, 4, 5},
        {"ReadTableA", NoSetup, RunReadA, 64, 4, 7},
        {"ReadTableA", NoSetup, RunReadA, 128, 4, 10},
        {"Get1A3B", NoSetup, RunBlockRead, 4000, 1, 63},
        {"Get1A3B", NoSetup, RunBlockRead, 16384, 1, 257},
        {"Get1A3B", NoSetup, RunBlockRead, 32768, 1, 513},
        {"Get1A3B", NoSetup, RunBlockRead, 65535, 1, 1025},
    };
    return ops;
}

} // namespace bench

#endif
