#pragma once
// The send discipline. A handler decides every target and builds every datagram while it holds
// the runtime's lock, into an Outbox; it releases the lock; then Transmit writes them and
// counts the successful writes. A runtime never holds its lock while writing to the network.
//
// An Outbox belongs to one thread (the worker keeps one for its whole run) and keeps its
// storage between datagrams, so a relay fan-out allocates nothing once it has reached its
// largest size.

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

#include "modes/frame/counters.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace corvanta::frame {

class Outbox {
 public:
  // Appends a datagram of `size` bytes for `to`, to be counted as `traffic` once written, and
  // returns its bytes to fill. The span is valid until the next add() or clear().
  std::span<std::uint8_t> add(const net::Endpoint& to, std::size_t size, Traffic traffic);
  // Appends a copy of `bytes`.
  void add_copy(const net::Endpoint& to, std::span<const std::uint8_t> bytes, Traffic traffic);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    used_ = 0;
  }

 private:
  friend void Transmit(Outbox&, net::DatagramWriter&, std::shared_mutex&, Counters&);
  struct Entry {
    net::Endpoint to;
    std::size_t offset;
    std::size_t size;
    Traffic traffic;
  };
  std::vector<Entry> entries_;
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
};

// Writes every datagram of `outbox` with `writer`, net::kSendBatch at a time, and after each
// batch takes `mu` once for writing to add the batch's successful writes to `counters`
// (packets_out and the datagram's traffic counter). A failed write is skipped and counted
// nowhere. Call without holding `mu`. Leaves the outbox empty.
void Transmit(Outbox& outbox, net::DatagramWriter& writer, std::shared_mutex& mu, Counters& counters);

}  // namespace corvanta::frame
