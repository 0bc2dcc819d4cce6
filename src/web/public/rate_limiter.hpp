#pragma once
// The public API's per-client token bucket. Each client address gets a bucket of `burst`
// tokens, refilled continuously at `per_second` up to that size; every request takes one or is
// refused. Clients idle for 600 s are swept out, at most once every 30 s and only while the
// table holds more than 4096 clients, so a flood of one-off addresses cannot grow it for ever
// and a quiet server never walks it.
//
// Thread-safety: one mutex guards the table, the buckets and the sweep time; it is a leaf (held
// for one lookup and the token, or one sweep) and nothing is called out while it is held.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"

namespace corvanta::web {

class TokenBucket {
 public:
  TokenBucket(double per_second, double burst, SteadyTime now)
      : per_second_(per_second), burst_(burst), tokens_(burst), last_(now) {}
  // Refills for the time since the last call, then takes one token if there is one.
  bool take(SteadyTime now);

 private:
  double per_second_;
  double burst_;
  double tokens_;
  SteadyTime last_;
};

class RateLimiter {
 public:
  static constexpr std::size_t kSweepAbove = 4096;
  static constexpr std::chrono::seconds kSweepEvery{30};
  static constexpr std::chrono::seconds kIdleAfter{600};

  RateLimiter(double per_second, int burst, const Clock& clock = Clock::real())
      : per_second_(per_second), burst_(burst), clock_(clock) {}

  // Takes one token of `client`'s bucket (made full on first sight); false when there was none.
  // Renews the client's last-seen time either way.
  bool allow(std::string_view client);

  std::size_t clients() const;

 private:
  struct Entry {
    TokenBucket bucket;
    SteadyTime last_seen;
  };
  void sweep_locked(SteadyTime now);

  const double per_second_;
  const int burst_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> by_client_;
  SteadyTime last_sweep_{};  // the zero time: the first chance to sweep is taken at once
};

}  // namespace corvanta::web
