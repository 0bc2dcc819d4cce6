/*
 * Both public calls roll the window under mu_ before reading the counts, so whichever comes first
 * after a window ends closes it.
 */
#include "modes/frame/record_limiter.hpp"

namespace corvanta::frame {

void RecordLimiter::roll(SteadyTime now) {
  if (started_ && now - window_start_ < window_) return;
  // With a limit of 10, 25 records in one window add 15 here.
  left_out_done_ += left_out_;
  left_out_ = 0;
  written_ = 0;
  // The new window starts at this call, not on a fixed grid.
  window_start_ = now;
  started_ = true;
}

RecordLimiter::Verdict RecordLimiter::admit(SteadyTime now) {
  std::lock_guard l(mu_);
  roll(now);
  Verdict v;
  if (written_ < per_window_) {
    ++written_;
    v.write = true;
    v.left_out = left_out_done_;
    left_out_done_ = 0;
  } else {
    ++left_out_;
  }
  return v;
}

std::uint64_t RecordLimiter::take_left_out(SteadyTime now) {
  std::lock_guard l(mu_);
  roll(now);
  std::uint64_t n = left_out_done_;
  left_out_done_ = 0;
  return n;
}

}  // namespace corvanta::frame
