/*
 * Counts failed logins per key and refuses a key while its back-off runs. Key builds the text
 * callers pass in, and StoredKey turns it into the table's form before the lock is taken, so
 * hashing stays outside it. The helpers ending in _locked expect mu_ to be held already.
 */
#include "auth/throttle.hpp"

#include <algorithm>

#include "auth/token.hpp"
#include "core/text.hpp"

namespace corvanta::auth {

std::string LoginThrottle::Key(std::string_view username, std::string_view source) {
  std::string key = to_lower(trim(username));
  key.push_back('|');
  key.append(trim(source));
  return key;
}

std::chrono::seconds LoginThrottle::Backoff(int failures) {
  if (failures <= 3) return std::chrono::seconds{0};
  // Capped before multiplying so a very long run of failures cannot overflow.
  const int capped = std::min(failures, 18);
  // Four failures give 2 seconds, ten give 14, and eighteen give 30, which is already kMaxBackoff,
  // so the cap of 18 loses nothing.
  return std::min(std::chrono::seconds{2 * capped - 6}, kMaxBackoff);
}

std::string LoginThrottle::StoredKey(const std::string& key) {
  if (key.size() <= kMaxStoredKeyBytes) return key;
  return "sha256:" + HashToken(key);  // the same SHA-256 hex the session tokens use
}

bool LoginThrottle::throttled_locked(const Entry& e, SteadyTime now) const {
  const auto backoff = Backoff(e.count);
  // The zero test matters because IsThrottled reads the clock before locking: a failure recorded
  // in between makes the difference negative, which would otherwise count as below a zero
  // back-off.
  return backoff > std::chrono::seconds{0} && now - e.last_fail < backoff;
}

void LoginThrottle::record_failure_locked(std::string stored, SteadyTime now) {
  // This scans the whole table at each failure. It runs before the lookup so that the key's own
  // stale entry goes too and its count restarts at 1.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_fail > kForgetAfter; });
  Entry& e = entries_[std::move(stored)];
  e.count += 1;
  e.last_fail = now;
  e.refusal_recorded = false;
}

LoginThrottle::Admission LoginThrottle::Admit(const std::string& key) {
  std::string stored = StoredKey(key);
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.steady_now();
  // A refusal leaves count and last_fail alone, so retrying during the back-off does not lengthen
  // it.
  if (auto it = entries_.find(stored); it != entries_.end() && throttled_locked(it->second, now)) {
    const bool first = !it->second.refusal_recorded;
    it->second.refusal_recorded = true;
    return Admission{true, first};
  }
  record_failure_locked(std::move(stored), now);
  return Admission{};
}

bool LoginThrottle::IsThrottled(const std::string& key) const {
  const std::string stored = StoredKey(key);
  const SteadyTime now = clock_.steady_now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(stored);
  return it != entries_.end() && throttled_locked(it->second, now);
}

void LoginThrottle::RecordFailure(const std::string& key) {
  std::string stored = StoredKey(key);
  std::lock_guard lock(mu_);
  record_failure_locked(std::move(stored), clock_.steady_now());
}

void LoginThrottle::Clear(const std::string& key) {
  const std::string stored = StoredKey(key);
  std::lock_guard lock(mu_);
  entries_.erase(stored);
}

int LoginThrottle::Failures(const std::string& key) const {
  const std::string stored = StoredKey(key);
  std::lock_guard lock(mu_);
  auto it = entries_.find(stored);
  return it == entries_.end() ? 0 : it->second.count;
}

std::size_t LoginThrottle::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t LoginThrottle::KeyBytes() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& kv : entries_) n += kv.first.size();
  return n;
}

}  // namespace corvanta::auth
