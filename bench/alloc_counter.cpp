// Counts heap allocations made while counting is on, by interposing malloc and its family in
// the test executable. Not built into sanitizer runs, which bring their own allocator.
#include "alloc_counter.h"

#include <cstddef>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);
extern "C" void __libc_free(void *);

namespace alloc {
namespace {
bool g_counting = false;
unsigned long g_count = 0;
void Note()
{
    if (g_counting)
        ++g_count;
}
} // namespace

void Start()
{
    g_count = 0;
    g_counting = true;
}

unsigned long Stop()
{
    g_counting = false;
    return g_count;
}

bool Available() { return true; }

} // namespace alloc

extern "C" {

void *malloc(size_t size)
{
    alloc::Note();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    alloc::Note();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    alloc::Note();
    return __libc_realloc(pointer, size);
}

void *memalign(size_t alignment, size_t size)
{
    alloc::Note();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    alloc::Note();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12;
}

void *aligned_alloc(size_t alignment, size_t size)
{
    alloc::Note();
    return __libc_memalign(alignment, size);
}

void free(void *pointer) { __libc_free(pointer); }

} // extern "C"
