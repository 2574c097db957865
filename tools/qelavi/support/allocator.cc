/*
 * Thin wrappers over glibc's malloc_trim and mallopt, for long-running processes.
 */
#include "support/allocator.h"

#include <malloc.h>

namespace qelavi::os {

void ReleaseFreeMemory() { ::malloc_trim(0); }

void LimitAllocatorAreas(int most) { ::mallopt(M_ARENA_MAX, most); }

}  // namespace qelavi::os
