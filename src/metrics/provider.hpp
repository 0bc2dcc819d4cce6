#pragma once
// What the metrics listener reads besides the supervisor: the administration login counters and
// one counter record per mode, each the sum over every runtime object the mode holds at that
// moment. The application object implements RuntimeMetricsProvider; the listener calls it from
// its request threads, concurrently.

#include <cstdint>
#include <string_view>

#include "core/clock.hpp"
#include "modes/frame/counters.hpp"

namespace corvanta::metrics {

struct AuthMetricsSnapshot {
  std::uint64_t failed_logins = 0;
  std::uint64_t throttled_logins = 0;
};

// The record of every mode. Counter families may decrease: the sums drop the share of an
// instance when it is deleted or its runtime object is replaced by a settings change. Counters
// that the mode does not report (the extra ones of other modes) are zero.
struct ModeMetricsSnapshot {
  std::int64_t active_clients = 0;
  std::int64_t active_streams = 0;
  frame::Counters counters;
};

// Each operation takes the caller's deadline (the listener passes none; the application object
// does not consult it) and returns a copy. None can fail.
class RuntimeMetricsProvider {
 public:
  virtual ~RuntimeMetricsProvider() = default;
  virtual AuthMetricsSnapshot AuthMetrics(const Deadline& deadline) = 0;
  // The sum of the mode's counters (a mode key of frame::kModes); all zero for a mode that has
  // no runtime objects or is not built in.
  virtual ModeMetricsSnapshot ModeMetrics(const Deadline& deadline, std::string_view mode) = 0;
};

}  // namespace corvanta::metrics
