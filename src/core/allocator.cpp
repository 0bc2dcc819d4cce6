#include "core/allocator.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

// M_ARENA_MAX comes with glibc's malloc.h only: where it is defined, so are the mallopt settings
// below and malloc_trim.

namespace corvanta {

void ArrangeAllocator() {
#if defined(M_ARENA_MAX)
  ::mallopt(M_MXFAST, 0);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThreshold));
  ::mallopt(M_TOP_PAD, 0);
#endif
}

void ReturnFreedMemory() {
#if defined(M_ARENA_MAX)
  ::malloc_trim(0);
#endif
}

}  // namespace corvanta
