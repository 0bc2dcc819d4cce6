/*
 * Compares a shared count of endings with the last one seen to decide whether a pass is due.
 */
#include "modes/frame/memory_return.hpp"

namespace corvanta::frame {

bool MemoryReturn::poll(SteadyTime now) {
  const std::uint64_t ended = ended_.load(std::memory_order_relaxed);
  if (ended == seen_) return false;
  // seen_ stays as it was here, so endings inside the pause still trigger a later poll.
  if (last_ && now - *last_ < pause_) return false;
  seen_ = ended;
  last_ = now;
  if (pass_) pass_();
  return true;
}

}  // namespace corvanta::frame
