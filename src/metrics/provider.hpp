#pragma once
// What the metrics listener reads besides the supervisor: the administration login counters and
// one counter record per mode, each the sum over every runtime object the mode holds at that
// moment. The application object implements RuntimeMetricsProvider; the listener calls it from
// its request threads, concurrently.

#include <cstdint>

#include "core/clock.hpp"

namespace corvanta::metrics {

struct AuthMetricsSnapshot {
  std::uint64_t failed_logins = 0;
  std::uint64_t throttled_logins = 0;
};

// The record of every mode. Counter families may decrease: the sums drop the share of an
// instance when it is deleted or its runtime object is replaced by a settings change.
struct ModeMetricsSnapshot {
  std::int64_t active_clients = 0;
  std::int64_t active_streams = 0;
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
  std::uint64_t control_in = 0;
  std::uint64_t control_out = 0;
  std::uint64_t voice_in = 0;
  std::uint64_t voice_out = 0;
  std::uint64_t stream_starts = 0;
  std::uint64_t stream_ends = 0;
  std::uint64_t connects = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t parse_errors = 0;
  std::uint64_t session_expiry = 0;
};

using DMRMetricsSnapshot = ModeMetricsSnapshot;
using DStarMetricsSnapshot = ModeMetricsSnapshot;
using NXDNMetricsSnapshot = ModeMetricsSnapshot;
using P25MetricsSnapshot = ModeMetricsSnapshot;
using YSFMetricsSnapshot = ModeMetricsSnapshot;

// M17 also counts packet-mode data frames.
struct M17MetricsSnapshot : ModeMetricsSnapshot {
  std::uint64_t packet_data_in = 0;
  std::uint64_t packet_data_out = 0;
};

// QELB also counts refused authentications.
struct QELBMetricsSnapshot : ModeMetricsSnapshot {
  std::uint64_t auth_rejects = 0;
};

// Each operation takes the caller's deadline (the listener passes none; the application object
// does not consult it) and returns a copy. None can fail.
class RuntimeMetricsProvider {
 public:
  virtual ~RuntimeMetricsProvider() = default;
  virtual AuthMetricsSnapshot AuthMetrics(const Deadline& deadline) = 0;
  virtual DMRMetricsSnapshot DMRMetrics(const Deadline& deadline) = 0;
  virtual DStarMetricsSnapshot DStarMetrics(const Deadline& deadline) = 0;
  virtual M17MetricsSnapshot M17Metrics(const Deadline& deadline) = 0;
  virtual NXDNMetricsSnapshot NXDNMetrics(const Deadline& deadline) = 0;
  virtual P25MetricsSnapshot P25Metrics(const Deadline& deadline) = 0;
  virtual QELBMetricsSnapshot QELBMetrics(const Deadline& deadline) = 0;
  virtual YSFMetricsSnapshot YSFMetrics(const Deadline& deadline) = 0;
};

}  // namespace corvanta::metrics
