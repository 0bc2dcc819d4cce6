#pragma once
// The login throttle: failures in a row per (user name, source address), with a back-off that
// grows from the fourth failure on. It lives in memory only and starts empty with each Service.
//
// Locking: one mutex guards the table. A login's check and its record are one critical section
// (Admit): an attempt that passes is counted as a failure there and then, before its password
// is compared, so attempts that arrive together see each other and no more of them reach a
// bcrypt comparison than would one after the other. The mutex is never held across a database
// call or a bcrypt computation, and it nests in no other lock.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"

namespace corvanta::auth {

class LoginThrottle {
 public:
  // An entry older than this is dropped by the next failure of any key.
  static constexpr std::chrono::minutes kForgetAfter{15};
  static constexpr std::chrono::seconds kMaxBackoff{30};
  // A key longer than this is held as its SHA-256 instead. The user name part is whatever a
  // client sends (up to the request body cap), and every failure keeps its key for 15 minutes:
  // without a bound, failed logins with fresh megabyte-long names would fill the memory.
  static constexpr std::size_t kMaxStoredKeyBytes = 128;

  // `clock` must outlive the throttle.
  explicit LoginThrottle(const Clock& clock) : clock_(clock) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // The user name lower-cased and trimmed, "|", the source address trimmed.
  static std::string Key(std::string_view username, std::string_view source);

  // No delay up to three failures in a row; then 2 x count - 6 seconds, at most 30 seconds.
  static std::chrono::seconds Backoff(int failures);

  // What Admit decided for one attempt.
  struct Admission {
    bool throttled = false;
    // A throttled attempt that is the first refusal of its key since the key's latest failure
    // (one per back-off window): the one the audit trail records; the others are only counted.
    bool first_refusal = false;
  };

  // One step: a throttled key is refused; otherwise the attempt is counted as a failure at
  // once (as RecordFailure does), and a successful login Clears it again.
  [[nodiscard]] Admission Admit(const std::string& key);

  // True while the key's back-off has not yet passed since its latest failure.
  bool IsThrottled(const std::string& key) const;

  // Counts one more failure for the key at the current time, first dropping every entry whose
  // latest failure lies more than kForgetAfter in the past.
  void RecordFailure(const std::string& key);

  // Forgets the key (a successful login).
  void Clear(const std::string& key);

  // Failures in a row recorded for the key (0 when it has no entry).
  int Failures(const std::string& key) const;
  std::size_t Size() const;
  // Bytes held by the keys of the table.
  std::size_t KeyBytes() const;

 private:
  struct Entry {
    int count = 0;
    SteadyTime last_fail{};
    bool refusal_recorded = false;  // a refusal since last_fail was reported as the first
  };

  bool throttled_locked(const Entry& e, SteadyTime now) const;
  void record_failure_locked(std::string stored, SteadyTime now);

  // The key as the table holds it: itself, or "sha256:" and its hash when it is too long (a key
  // always contains "|", so the two forms never meet).
  static std::string StoredKey(const std::string& key);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace corvanta::auth
