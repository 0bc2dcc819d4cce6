/*
 * Packs datagrams back to back in one byte buffer, then sends them in one call and counts the ones
 * marked sent.
 */
#include "modes/frame/outbox.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace corvanta::frame {

std::span<std::uint8_t> Outbox::add(const net::Endpoint& to, std::size_t size, Traffic traffic) {
  // At least doubles: with 100 bytes held, 90 used and 20 asked for, the buffer becomes 200.
  if (bytes_.size() < used_ + size) bytes_.resize(std::max(bytes_.size() * 2, used_ + size));
  // Stores an offset, not a pointer, because a later add() may move bytes_.
  entries_.push_back(Entry{to, used_, size, traffic});
  std::span<std::uint8_t> out(bytes_.data() + used_, size);
  used_ += size;
  return out;
}

void Outbox::add_copy(const net::Endpoint& to, std::span<const std::uint8_t> bytes, Traffic traffic) {
  auto out = add(to, bytes.size(), traffic);
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
}

void Transmit(Outbox& outbox, net::DatagramWriter& writer, std::shared_mutex& mu, Counters& counters) {
  if (outbox.empty()) return;
  std::vector<net::OutDatagram>& out = outbox.out_;
  out.clear();
  for (const Outbox::Entry& e : outbox.entries_) {
    // Pointers are taken only here, once no further add() can move the storage before the write.
    out.push_back(net::OutDatagram{&e.to, outbox.bytes_.data() + e.offset, e.size, false});
  }
  if (writer.send_each(out) > 0) {
    std::unique_lock lock(mu);
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (out[k].sent) counters.count_sent(outbox.entries_[k].traffic);
    }
  }
  outbox.clear();
}

}  // namespace corvanta::frame
