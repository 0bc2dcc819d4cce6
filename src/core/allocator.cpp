#include "core/allocator.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvanta {

void BoundAllocatorArenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace corvanta
