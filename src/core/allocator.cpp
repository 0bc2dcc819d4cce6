#include "core/allocator.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

// M_ARENA_MAX is glibc's, as are mallopt with it and malloc_trim.

namespace corvanta {

void BoundAllocatorArenas() {
#if defined(M_ARENA_MAX)
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

void ReturnFreedMemory() {
#if defined(M_ARENA_MAX)
  ::malloc_trim(0);
#endif
}

}  // namespace corvanta
