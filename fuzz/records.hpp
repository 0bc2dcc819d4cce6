#pragma once
// What the runtime targets share: the record form of their input and its four senders.
//
// The input is a list of records: one op byte, one length byte, then that many bytes (fewer
// when the input ends first). The low two bits of the op pick the sender; the next two bits
// pick what happens, which each target states.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/endpoint.hpp"

namespace corvanta::fuzzing {

inline void check(bool ok) {
  if (!ok) std::abort();
}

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

}  // namespace corvanta::fuzzing
