#ifndef HIDCTL_BENCH_ALLOC_COUNTER_H
#define HIDCTL_BENCH_ALLOC_COUNTER_H

namespace alloc {
void Start();
unsigned long Stop(); // allocations since Start
bool Available();     // false where the allocator is not ours (sanitizer builds)
} // namespace alloc

#endif
