#pragma once
// Which accepted stream connections a runtime keeps while their peers have not been admitted.
//
// A stream connection costs a reader thread and a place in the runtime's bound from the moment
// it is accepted, before its peer has said anything. Left alone, peers that connect and never
// authenticate (silent, a handshake or upgrade and then nothing, half a frame, pings) would hold
// every place for as long as they like. So a connection is "pending" from its accept until the
// mode says its peer is admitted, and a pending connection:
//   - is ended when its admission window has passed, whatever it sent meanwhile;
//   - counts against its address's share of pending places (one host cannot take them all);
//   - gives way to a newcomer when the bound is full: the oldest pending connection is ended
//     to make room. An admitted connection is never displaced; when every place is admitted,
//     the newcomer is refused.
// Admitted connections are bound only by the runtime's total.
//
// The gate only decides and hands out the wake callbacks of the connections to end; the caller
// runs them without holding the gate's lock (a wake shuts a socket down, its reader then ends
// the connection). A connection that was ended by the gate has left it: it no longer counts
// against the bound or its address while its reader finishes.
//
// Threads: every operation may come from any thread; one small mutex, never held while
// calling out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"

namespace corvanta::frame {

// How long an accepted connection may go without an admitted peer.
inline constexpr std::chrono::seconds kConnectionAdmissionWindow{20};
// Pending connections one client address may hold at once.
inline constexpr std::size_t kMaxPendingPerAddress = 32;

class ConnectionGate {
 public:
  using Id = std::uint64_t;
  using Wake = std::function<void()>;

  struct Limits {
    std::size_t max_open;              // pending and admitted together
    std::size_t max_pending_per_host;  // pending only
    std::chrono::nanoseconds window;   // from accept to admission
  };

  // What enter() decided.
  struct Entry {
    bool accepted = false;  // false: close the newcomer at once
    Id id = 0;              // when accepted
    Wake displaced;         // when set: the oldest pending connection, to be ended for it
  };

  explicit ConnectionGate(Limits limits) : limits_(limits) {}

  // A connection from `host` (its address without the port) accepted at `now`; `wake` ends it.
  Entry enter(const std::string& host, SteadyTime now, Wake wake);
  // Its peer is admitted: the connection stays until it ends on its own. Nothing when it has
  // left already (ended by the gate meanwhile).
  void admit(Id id);
  // The connection has ended; its place is free.
  void leave(Id id);
  // The wakes of every pending connection whose window has passed at `now`; they leave the gate.
  std::vector<Wake> take_overdue(SteadyTime now);

  std::size_t pending() const;
  std::size_t open() const;

 private:
  struct Pending {
    std::string host;
    SteadyTime accepted_at;
    Wake wake;
  };
  // Takes `it` out of pending_ and its host's count; returns its wake.
  Wake drop_pending_locked(std::map<Id, Pending>::iterator it);

  const Limits limits_;
  mutable std::mutex mu_;
  Id next_id_ = 1;
  SteadyTime last_accept_{};
  std::map<Id, Pending> pending_;  // by id, which is also the order of acceptance
  std::unordered_map<std::string, std::size_t> pending_per_host_;
  std::unordered_set<Id> admitted_;
};

}  // namespace corvanta::frame
