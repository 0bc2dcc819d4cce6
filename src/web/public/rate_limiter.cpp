/*
 * Decides per client whether a request may pass: allow sweeps idle entries, finds or creates the
 * client's bucket and takes from it under one lock.
 */
#include "web/public/rate_limiter.hpp"

#include <algorithm>

namespace corvanta::web {

bool TokenBucket::take(SteadyTime now) {
  // The clock is read before the lock, so a thread can bring a time older than last_; it gets no
  // refill and last_ never moves back.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
    last_ = now;
  }
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

bool RateLimiter::allow(std::string_view client) {
  SteadyTime now = clock_.steady_now();
  std::lock_guard lock(mu_);
  // A client dropped here for idleness starts again below with a full bucket.
  sweep_locked(now);
  auto it = by_client_.find(std::string(client));
  if (it == by_client_.end()) {
    it = by_client_.emplace(std::string(client), Entry{TokenBucket(per_second_, burst_, now), now}).first;
  }
  it->second.last_seen = now;
  return it->second.bucket.take(now);
}

void RateLimiter::sweep_locked(SteadyTime now) {
  if (by_client_.size() <= kSweepAbove) return;
  if (last_sweep_ != SteadyTime{} && now - last_sweep_ <= kSweepEvery) return;
  std::erase_if(by_client_, [&](const auto& kv) { return now - kv.second.last_seen > kIdleAfter; });
  last_sweep_ = now;
}

std::size_t RateLimiter::clients() const {
  std::lock_guard lock(mu_);
  return by_client_.size();
}

}  // namespace corvanta::web
