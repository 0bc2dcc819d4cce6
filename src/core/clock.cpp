/*
 * Supplies real time, manually advanced time and the time left to a deadline. A manual clock reads
 * both system clocks once, when built; after that one atomic offset moves its steady and wall time
 * together. Deadlines read the real steady clock, so advancing a manual clock brings none of them
 * closer.
 */
#include "core/clock.hpp"

namespace corvanta {

namespace {
class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& Clock::real() {
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock()
    : steady_base_(std::chrono::steady_clock::now()), wall_base_(std::chrono::system_clock::now()) {}

SteadyTime ManualClock::steady_now() const {
  return steady_base_ + std::chrono::nanoseconds(offset_ns_.load(std::memory_order_acquire));
}

WallTime ManualClock::wall_now() const {
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::nanoseconds(offset_ns_.load(std::memory_order_acquire)));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  offset_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
}

std::chrono::nanoseconds Deadline::remaining() const {
  // A year stands in for "no limit": long enough for a wait, yet small enough to add to the
  // current time without overflow.
  if (unbounded()) return std::chrono::hours(24 * 365);
  auto left = at_ - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

}  // namespace corvanta
