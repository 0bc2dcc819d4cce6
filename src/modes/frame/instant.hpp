#pragma once
// One reading of a runtime's clock. Durations (expiry, staleness, the login window) are
// measured on the steady part, so a wall-clock jump neither expires nor revives a peer; the
// wall part is what the read models show.

#include <string>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace corvanta::frame {

struct Instant {
  SteadyTime steady{};
  WallTime wall{};

  static Instant now(const Clock& clock) { return Instant{clock.steady_now(), clock.wall_now()}; }
  // True when at least `d` has passed from this instant to `later`.
  bool at_least_before(SteadyTime later, std::chrono::nanoseconds d) const { return later - steady >= d; }
};

// The form every runtime record carries: local time, RFC 3339, fractional seconds.
inline std::string time_text(const Instant& t) { return format_local_time(t.wall); }

}  // namespace corvanta::frame
