/*
 * Maps each host to the time of its next permitted try, which record_failure() sets and allows()
 * compares with the current time.
 */
#include "modes/frame/guess_backoff.hpp"

#include <algorithm>

namespace corvanta::frame {

std::string_view GuessBackoff::host_of(std::string_view address_text) {
  // Cutting at the last colon keeps those inside an IPv6 address: "[2001:db8::1]:62031" gives
  // "[2001:db8::1]".
  const std::size_t colon = address_text.rfind(':');
  if (colon == std::string_view::npos) return address_text;
  return address_text.substr(0, colon);
}

bool GuessBackoff::allows(std::string_view host, SteadyTime now) const {
  auto it = until_.find(host);
  return it == until_.end() || now >= it->second;
}

void GuessBackoff::record_failure(std::string_view host, SteadyTime now) {
  auto it = until_.find(host);
  if (it != until_.end()) {
    // A host already listed needs no new place, so its wait restarts without evicting another.
    it->second = now + backoff_;
    return;
  }
  if (until_.size() >= max_hosts_) {
    // Finished waits go first, so a host still waiting is evicted only if none had ended.
    sweep(now);
    if (until_.size() >= max_hosts_) {
      // Still full of hosts inside their back-off: the one whose back-off ends first gives way.
      auto oldest = std::min_element(until_.begin(), until_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      until_.erase(oldest);
    }
  }
  until_.emplace(std::string(host), now + backoff_);
}

void GuessBackoff::sweep(SteadyTime now) {
  std::erase_if(until_, [now](const auto& e) { return now >= e.second; });
}

}  // namespace corvanta::frame
