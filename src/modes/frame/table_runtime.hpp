#pragma once
// A UdpRuntime whose peers live in a SessionTable and whose transmissions live in a
// StreamTable: the state of every single-socket mode (DMR, D-STAR, M17, and the single-room
// modes through RoomRuntime). It holds the two tables, reports the frame snapshot from their
// sizes and sends a datagram to every session; the mode states its own Session and Stream
// types (derived from PeerCore and StreamCore) and what it does with them.
//
// Threads and locks: as UdpRuntime. Both tables are guarded by mu_.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "modes/frame/session_table.hpp"
#include "modes/frame/stream_table.hpp"
#include "modes/frame/udp_runtime.hpp"

namespace corvanta::frame {

template <class Session, class Stream>
class TableRuntime : public UdpRuntime {
 public:
  using UdpRuntime::UdpRuntime;

  RuntimeSnapshot snapshot() const {
    std::shared_lock l(mu_);
    return snapshot_locked(sessions_.size(), streams_.size());
  }

 protected:
  // Queues `bytes` for every session as control traffic (a keepalive). Call without holding mu_.
  void send_to_all(std::span<const std::uint8_t> bytes, Outbox& outbox) {
    std::shared_lock l(mu_);
    for (const auto& [key, s] : sessions_.entries()) outbox.add_copy(s.endpoint, bytes, Traffic::control);
  }

  SessionTable<Session> sessions_;  // guarded by mu_
  StreamTable<Stream> streams_;     // guarded by mu_
};

}  // namespace corvanta::frame
