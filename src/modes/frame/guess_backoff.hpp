#pragma once
// The brake on guessing a mode's secret (a login password, a passphrase): after a wrong answer
// from a host, that host gets its next try only once `backoff` has passed. Keyed by the host
// alone, not host and port, so opening more sockets does not buy more guesses; a peer that
// knows the secret never answers wrongly and is never delayed.
//
// Not thread-safe: the runtime's lock guards it like the rest of its state. The table is
// bounded: hosts whose back-off is over are dropped at every sweep, and when it is full the
// oldest entries give way (a host dropped early only gets its next try sooner).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "modes/frame/session_table.hpp"

namespace corvanta::frame {

class GuessBackoff {
 public:
  explicit GuessBackoff(std::chrono::nanoseconds backoff = std::chrono::seconds(1), std::size_t max_hosts = 65536)
      : backoff_(backoff), max_hosts_(max_hosts) {}

  // The host of a session key ("192.0.2.1:62031" or "[2001:db8::1]:62031").
  static std::string_view host_of(std::string_view address_text);

  // Whether `host` may try now.
  bool allows(std::string_view host, SteadyTime now) const;
  // A wrong answer from `host` at `now`.
  void record_failure(std::string_view host, SteadyTime now);
  // Drops the hosts whose back-off is over.
  void sweep(SteadyTime now);
  std::size_t size() const { return until_.size(); }

 private:
  const std::chrono::nanoseconds backoff_;
  const std::size_t max_hosts_;
  std::unordered_map<std::string, SteadyTime, TextHash, std::equal_to<>> until_;
};

}  // namespace corvanta::frame
