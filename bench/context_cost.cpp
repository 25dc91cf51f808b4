// What device contexts cost a program with one device: two builds of the library loaded side
// by side, each call timed on both in alternating rounds, so that both see the same machine at
// the same moments.
//
//   hidctl-context-cost OLD.so NEW.so [ROUNDS]
//   LD_PRELOAD=libhidctl-bench-hidapi.so hidctl-context-cost OLD/libhidctl.so NEW/libhidctl.so
//
// With two builds of libhidctl-sim.so it times the library over the in-process emulator; with
// the product's libhidctl.so and the zero-cost hidapi preloaded, the library alone.
//
// Prints, per operation, the median time per call of each build and the ratio NEW/OLD.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

struct Library {
    const char *path = nullptr;
    int (*open)() = nullptr;
    int (*set1A11)(uint8_t, uint32_t, uint8_t) = nullptr;
    int (*get1A11)(uint8_t, uint32_t *, int *) = nullptr;
    int (*getStatus)(uint8_t *, uint8_t *, uint8_t *) = nullptr;
    int (*clearA)() = nullptr;
    int (*addA)(int32_t, int32_t, int32_t, int32_t, uint8_t, uint8_t, uint8_t, uint8_t) = nullptr;
    int (*uploadA)() = nullptr;
};

template <typename F>
void Resolve(void *handle, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
    if (*out == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        exit(2);
    }
}

Library Load(const char *path)
{
    // Local: each build keeps its own link state (and its own emulator); the hid_* functions
    // of a preloaded hidapi come first, those of the library's own dependencies after.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        exit(2);
    }
    Library lib;
    lib.path = path;
    Resolve(handle, "HidLinkOpen", &lib.open);
    Resolve(handle, "Set1A11", &lib.set1A11);
    Resolve(handle, "Get1A11", &lib.get1A11);
    Resolve(handle, "GetStatus", &lib.getStatus);
    Resolve(handle, "ClearTableA", &lib.clearA);
    Resolve(handle, "AddTableAEntry", &lib.addA);
    Resolve(handle, "UploadTableA", &lib.uploadA);
    if (lib.open() != 0) {
        fprintf(stderr, "%s: the emulated device did not open\n", path);
        exit(2);
    }
    lib.clearA();
    for (int i = 0; i < 128; ++i)
        lib.addA(i & 3, i % 25, 1 + i % 8, i & 7, 1, 0, 1, 0);
    return lib;
}

struct Operation {
    const char *name;
    int calls; // per round
    int (*run)(const Library &);
};

const Operation OPERATIONS[] = {
    {"Get1A11", 20000,
     [](const Library &l) {
         uint32_t value;
         int extra;
         return l.get1A11(3, &value, &extra);
     }},
    {"Set1A11", 20000, [](const Library &l) { return l.set1A11(3, 0x12345678, 9) < 0 ? -1 : 0; }},
    {"GetStatus", 10000,
     [](const Library &l) {
         uint8_t a, b, c;
         return l.getStatus(&a, &b, &c);
     }},
    {"UploadTableA", 5000, [](const Library &l) { return l.uploadA(); }},
};

double NanosPerCall(const Library &lib, const Operation &op)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < op.calls; ++i)
        if (op.run(lib) != 0) {
            fprintf(stderr, "%s: %s failed\n", lib.path, op.name);
            exit(1);
        }
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / op.calls;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s OLD.so NEW.so [ROUNDS]\n", argv[0]);
        return 2;
    }
    int rounds = argc > 3 ? atoi(argv[3]) : 31;
    Library old = Load(argv[1]);
    Library now = Load(argv[2]);
    printf("%-13s %12s %12s %8s\n", "operation", "old ns/call", "new ns/call", "new/old");
    for (const Operation &op : OPERATIONS) {
        std::vector<double> a, b;
        NanosPerCall(old, op); // warm both
        NanosPerCall(now, op);
        for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) {
                a.push_back(NanosPerCall(old, op));
                b.push_back(NanosPerCall(now, op));
            } else {
                b.push_back(NanosPerCall(now, op));
                a.push_back(NanosPerCall(old, op));
            }
        }
        printf("%-13s %12.1f %12.1f %8.3f\n", op.name, Median(a), Median(b), Median(b) / Median(a));
    }
    return 0;
}
