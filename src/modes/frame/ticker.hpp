#pragma once
// A repeating timer read from a runtime's Clock, serviced by a worker between reads (the read
// deadline bounds how late a tick is seen). Like a ticker with a one-slot channel: a tick that
// is late is served once, and the next is due at the following multiple of the period.

#include <chrono>

#include "core/clock.hpp"

namespace corvanta::frame {

class Ticker {
 public:
  Ticker(const Clock& clock, std::chrono::nanoseconds period)
      : clock_(&clock), period_(period), next_(clock.steady_now() + period) {}

  // When the next tick is due.
  SteadyTime next_due() const { return next_; }

  // True once for every period that has come around since the last true.
  bool due() {
    SteadyTime now = clock_->steady_now();
    if (now < next_) return false;
    auto behind = (now - next_) / period_;
    next_ += period_ * (behind + 1);
    return true;
  }

 private:
  const Clock* clock_;
  std::chrono::nanoseconds period_;
  SteadyTime next_;
};

}  // namespace corvanta::frame
