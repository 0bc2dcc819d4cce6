#include "modes/frame/memory_return.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvanta::frame {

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

bool MemoryReturn::poll(SteadyTime now) {
  const std::uint64_t ended = ended_.load(std::memory_order_relaxed);
  if (ended == seen_) return false;
  if (last_ && now - *last_ < pause_) return false;
  seen_ = ended;
  last_ = now;
  if (pass_) pass_();
  return true;
}

}  // namespace corvanta::frame
