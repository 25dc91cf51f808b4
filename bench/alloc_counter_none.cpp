// Sanitizer builds: the sanitizer owns the allocator, so allocations are not counted here.
#include "alloc_counter.h"

namespace alloc {
void Start() {}
unsigned long Stop() { return 0; }
bool Available() { return false; }
} // namespace alloc
