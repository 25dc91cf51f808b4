// A zero-cost hidapi for benchmarks and counters: one always-open device answering every read
// at once with the same valid 64-byte reply from memory. It allocates nothing.
#ifndef HIDCTL_BENCH_MEM_HIDAPI_H
#define HIDCTL_BENCH_MEM_HIDAPI_H

#include <hidapi.h>

#include <cstdint>

namespace mem {

struct Counters {
    uint64_t writes = 0;
    uint64_t reads = 0;
};

Counters &counters();
// The handle hid_open_path gives, for loops that call hidapi directly.
hid_device *device();

} // namespace mem

#endif
