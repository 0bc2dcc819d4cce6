#pragma once
// Time sources. Durations (expiry, staleness, throttling windows) use the steady clock; the
// times written into records use the system clock. Both come from one Clock so that tests can
// move time forward without sleeping.

#include <atomic>
#include <chrono>

namespace corvanta {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual WallTime wall_now() const = 0;

  // The process-wide real clock; lives for the whole program.
  static const Clock& real();
};

// A clock that only moves when told to. Safe to read from any thread while a test advances it.
class ManualClock final : public Clock {
 public:
  ManualClock();
  SteadyTime steady_now() const override;
  WallTime wall_now() const override;
  void advance(std::chrono::nanoseconds d);

 private:
  SteadyTime steady_base_;
  WallTime wall_base_;
  std::atomic<std::int64_t> offset_ns_{0};
};

// A point on the steady clock by which an operation must finish.
class Deadline {
 public:
  Deadline() : at_(SteadyTime::max()) {}
  explicit Deadline(SteadyTime at) : at_(at) {}
  static Deadline after(std::chrono::nanoseconds d) {
    return Deadline(std::chrono::steady_clock::now() + d);
  }
  static Deadline none() { return Deadline(); }

  SteadyTime at() const { return at_; }
  bool unbounded() const { return at_ == SteadyTime::max(); }
  bool expired() const { return !unbounded() && std::chrono::steady_clock::now() >= at_; }
  // Time left, never negative; a large value when unbounded.
  std::chrono::nanoseconds remaining() const;

 private:
  SteadyTime at_;
};

}  // namespace corvanta
