#pragma once
// A bound on log records that outside traffic can trigger once per datagram (a malformed
// packet, a refused login). Without it, junk sent at line rate turns into gigabytes of log.
// Within each window at most `per_window` records are written; the rest are only counted, and
// the count is handed back once, when the next window begins, so that one line can say how many
// were left out. The counters of the runtime still count every datagram.
//
// Thread-safe: a runtime's worker and test threads may call it at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/clock.hpp"

namespace corvanta::frame {

class RecordLimiter {
 public:
  explicit RecordLimiter(std::size_t per_window = 10, std::chrono::nanoseconds window = std::chrono::seconds(1))
      : per_window_(per_window), window_(window) {}

  struct Verdict {
    bool write = false;          // this record may be written
    std::uint64_t left_out = 0;  // records left out in the windows before; say so first when > 0
  };

  // For one record about to be written at `now`.
  Verdict admit(SteadyTime now);
  // At a timer tick: the records left out so far once their window is over (0 otherwise), so a
  // burst that simply stops is still reported.
  std::uint64_t take_left_out(SteadyTime now);

 private:
  void roll(SteadyTime now);

  const std::size_t per_window_;
  const std::chrono::nanoseconds window_;
  std::mutex mu_;
  SteadyTime window_start_{};
  bool started_ = false;
  std::size_t written_ = 0;         // in the current window
  std::uint64_t left_out_ = 0;      // in the current window
  std::uint64_t left_out_done_ = 0;  // of windows that are over, not yet reported
};

}  // namespace corvanta::frame
