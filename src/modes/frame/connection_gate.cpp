/*
 * Holds pending connections in an id-ordered map and admitted ids in a set, with a per-host tally
 * that must match the map. enter() adds to the map, admit() moves an id to the set, and leave()
 * and take_overdue() take connections out. Pending entries are erased only through
 * drop_pending_locked(), which keeps the tally in step.
 */
#include "modes/frame/connection_gate.hpp"

#include <algorithm>

namespace corvanta::frame {

ConnectionGate::Wake ConnectionGate::drop_pending_locked(std::map<Id, Pending>::iterator it) {
  Wake wake = std::move(it->second.wake);
  auto host = pending_per_host_.find(it->second.host);
  if (host != pending_per_host_.end() && --host->second == 0) pending_per_host_.erase(host);
  pending_.erase(it);
  return wake;
}

ConnectionGate::Entry ConnectionGate::enter(const std::string& host, SteadyTime now, Wake wake) {
  Entry e;
  std::lock_guard l(mu_);
  auto count = pending_per_host_.find(host);
  if (count != pending_per_host_.end() && count->second >= limits_.max_pending_per_host) return e;
  // With max_open 3, one pending and two admitted, the newcomer replaces the pending one and the
  // total stays 3.
  if (pending_.size() + admitted_.size() >= limits_.max_open) {
    if (pending_.empty()) return e;  // every place is admitted: nothing gives way
    e.displaced = drop_pending_locked(pending_.begin());
  }
  // Acceptance order is the expiry order: the times never go back, even when two acceptors
  // read the clock in the other order.
  last_accept_ = std::max(last_accept_, now);
  e.accepted = true;
  e.id = next_id_++;
  pending_.emplace(e.id, Pending{host, last_accept_, std::move(wake)});
  ++pending_per_host_[host];
  return e;
}

void ConnectionGate::admit(Id id) {
  std::lock_guard l(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  drop_pending_locked(it);
  admitted_.insert(id);
}

void ConnectionGate::leave(Id id) {
  std::lock_guard l(mu_);
  // An id the gate has already dropped is in neither container, so its reader's later leave()
  // changes nothing.
  if (admitted_.erase(id) > 0) return;
  auto it = pending_.find(id);
  if (it != pending_.end()) drop_pending_locked(it);
}

std::vector<ConnectionGate::Wake> ConnectionGate::take_overdue(SteadyTime now) {
  std::vector<Wake> out;
  std::lock_guard l(mu_);
  // Ids and accept times rise together, so the first entry still inside its window ends the
  // search.
  while (!pending_.empty() && now - pending_.begin()->second.accepted_at >= limits_.window) {
    out.push_back(drop_pending_locked(pending_.begin()));
  }
  return out;
}

std::size_t ConnectionGate::pending() const {
  std::lock_guard l(mu_);
  return pending_.size();
}

std::size_t ConnectionGate::open() const {
  std::lock_guard l(mu_);
  return pending_.size() + admitted_.size();
}

}  // namespace corvanta::frame
