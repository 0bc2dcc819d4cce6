#pragma once
// The send discipline. A handler decides every target and builds every datagram while it holds
// the runtime's lock, into an Outbox; it releases the lock; then Transmit writes them and
// counts the successful writes. A runtime never holds its lock while writing to the network.
// An outbox may gather the datagrams of several handlers (a whole read) before it is written;
// they go out in the order they were added.
//
// An Outbox belongs to one thread (the worker keeps one for its whole run) and keeps its
// storage between writes, so a relay fan-out allocates nothing once it has reached its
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
  std::vector<net::OutDatagram> out_;  // Transmit's view of entries_, kept for its storage
  std::size_t used_ = 0;
};

// Writes every datagram of `outbox` with `writer` in one go (the socket splits them into the
// runs the kernel takes), then takes `mu` once for writing to add the successful writes to
// `counters` (packets_out and the datagram's traffic counter). A failed write is skipped and
// counted nowhere. Call without holding `mu`. Leaves the outbox empty.
void Transmit(Outbox& outbox, net::DatagramWriter& writer, std::shared_mutex& mu, Counters& counters);

// How a reader serves one read of `count` datagrams: `handle(datagram, from)` for each, in
// arrival order, adding its replies and copies to `outbox`; then `write()` (a Transmit of the
// outbox) once after the last, so the whole read's datagrams go out together, in the order they
// were produced. An outbox already a full send run long is written before the next datagram, so
// its storage stays bounded however many peers a datagram reaches.
template <class Handle, class Write>
void ServeRead(const net::ReceiveBatch& batch, std::size_t count, const Outbox& outbox, Handle&& handle,
               Write&& write) {
  for (std::size_t i = 0; i < count; ++i) {
    if (outbox.size() >= net::kSendBatch) write();
    handle(batch.datagram(i), batch.from(i));
  }
  write();
}

}  // namespace corvanta::frame
