#pragma once
// Writers for driving a runtime without a network (handle_datagram with a writer of the
// test's own).

#include <cstdint>
#include <span>
#include <vector>

#include "net/udp_socket.hpp"

namespace corvanta::frame::test {

// Records what it is given, or fails every write.
class MemoryWriter : public net::DatagramWriter {
 public:
  bool fail_all = false;
  std::vector<std::vector<std::uint8_t>> written;
  std::size_t send_each(std::span<net::OutDatagram> batch) override {
    std::size_t n = 0;
    for (auto& d : batch) {
      d.sent = !fail_all;
      if (d.sent) {
        written.emplace_back(d.data, d.data + d.size);
        ++n;
      }
    }
    return n;
  }
};

// Counts what it is given and sends nothing: the fast way to many sessions.
class NullWriter : public net::DatagramWriter {
 public:
  std::size_t send_each(std::span<net::OutDatagram> batch) override {
    for (auto& d : batch) d.sent = true;
    return batch.size();
  }
};

}  // namespace corvanta::frame::test
