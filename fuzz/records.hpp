#pragma once
// What the runtime targets share: the record form of their input and its four senders, the
// run of the records on a single-socket runtime, and the checks of its read models.
//
// The input is a list of records: one op byte, one length byte, then that many bytes (fewer
// when the input ends first). The low two bits of the op pick the sender; the next two bits
// pick what happens:
//   0: the bytes as one datagram;
//   1: the mode's way in for the sender (a link, a login), so the relay paths are reachable;
//   2: the clock moves on by length x 100 ms, then the cleanup runs (and the keepalives, where
//      the mode sends them);
//   3: the bytes laid over a frame of the mode.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

#include "check.hpp"
#include "core/clock.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace corvanta::fuzzing {

// Calls `each(op, body, from)` for every record. The senders are two loopback addresses and
// 10.0.0.1 and 10.0.0.2 at `port`, the mode's usual port.
template <class Each>
void ForEachRecord(const std::uint8_t* data, std::size_t size, std::uint16_t port, Each each) {
  const net::Endpoint senders[4] = {net::Endpoint::loopback_v4(40001), net::Endpoint::loopback_v4(40002),
                                    net::Endpoint::ipv4(0x0A000001, port), net::Endpoint::ipv4(0x0A000002, port)};
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::uint8_t op = data[i];
    std::size_t len = data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    const std::span<const std::uint8_t> body(data + i, len);
    i += len;
    each(op, body, senders[op & 3]);
  }
}

using Body = std::span<const std::uint8_t>;

// Takes every datagram, each of a size the mode may send.
class SizeCheckedWriter : public net::DatagramWriter {
 public:
  SizeCheckedWriter(std::size_t min, std::size_t max) : min_(min), max_(max) {}
  std::size_t send_each(std::span<net::OutDatagram> batch) override {
    for (auto& d : batch) {
      check(d.size >= min_ && d.size <= max_);
      d.sent = true;
    }
    return batch.size();
  }

 private:
  std::size_t min_;
  std::size_t max_;
};

// Runs the records on `rt` (a mode's UDP runtime handle) as the header says: ops 0 and 2 here,
// 1 and 3 through `way_in(op, body, from)` and `frame(op, body, from)`; `after()` follows
// every record.
template <class Runtime, class WayIn, class Frame, class After>
void RunRecords(const std::uint8_t* data, std::size_t size, std::uint16_t port, ManualClock& clock, Runtime& rt,
                net::DatagramWriter& out, WayIn way_in, Frame frame, After after) {
  ForEachRecord(data, size, port, [&](std::uint8_t op, Body body, const net::Endpoint& from) {
    switch ((op >> 2) & 3) {
      case 0: rt.handle_datagram(body, from, out); break;
      case 1: way_in(op, body, from); break;
      case 2:
        clock.advance(std::chrono::milliseconds(100) * body.size());
        rt.run_cleanup();
        if constexpr (requires { rt.send_keepalives(out); }) rt.send_keepalives(out);
        break;
      case 3: frame(op, body, from); break;
    }
    after();
  });
}

// The three reads of a runtime, taken one after the other.
template <class Runtime>
struct Reads {
  decltype(std::declval<const Runtime&>().snapshot()) snapshot;
  decltype(std::declval<const Runtime&>().clients()) clients;
  decltype(std::declval<const Runtime&>().streams()) streams;
};

// Reads `rt` and checks what every mode's reads share: the snapshot counts the lists, there is
// at most one client per sender and at most `max_streams` streams.
template <class Runtime>
Reads<Runtime> ReadChecked(const Runtime& rt, std::size_t max_streams) {
  Reads<Runtime> r{rt.snapshot(), rt.clients(), rt.streams()};
  check(r.snapshot.client_count == r.clients.size() && r.clients.size() <= 4);
  check(r.snapshot.stats.active_streams == r.streams.size() && r.streams.size() <= max_streams);
  return r;
}

}  // namespace corvanta::fuzzing
