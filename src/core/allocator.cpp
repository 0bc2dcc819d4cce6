#include "core/allocator.hpp"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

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
