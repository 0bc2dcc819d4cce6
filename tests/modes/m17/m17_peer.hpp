#pragma once
// M17 datagrams built byte by byte for the runtime tests (independently of the runtime's own
// parser: the CRC is computed bit by bit here), and a peer that speaks them.

#include <cstdint>
#include <string_view>

#include "modes/m17/proto.hpp"
#include "testing/udp_peer.hpp"

namespace corvanta::m17::test {

using testing::Datagram;
using testing::eventually;

inline Datagram bytes(std::string_view s) { return Datagram(s.begin(), s.end()); }

inline std::uint16_t crc(const std::uint8_t* p, std::size_t n) {
  std::uint16_t r = 0xFFFF;
  for (std::size_t k = 0; k < n; ++k) {
    r ^= static_cast<std::uint16_t>(p[k] << 8);
    for (int i = 0; i < 8; ++i) r = (r & 0x8000) ? static_cast<std::uint16_t>((r << 1) ^ 0x5935) : static_cast<std::uint16_t>(r << 1);
  }
  return r;
}
inline void put16(Datagram& d, std::size_t at, std::uint16_t v) {
  d[at] = static_cast<std::uint8_t>(v >> 8);
  d[at + 1] = static_cast<std::uint8_t>(v);
}

// Base-40, first character least significant.
inline CallsignBytes callsign(std::string_view text) {
  static constexpr std::string_view kAlphabet = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-/.";
  std::uint64_t v = 0;
  for (std::size_t i = text.size(); i-- > 0;) v = v * 40 + kAlphabet.find(text[i]);
  CallsignBytes b{};
  for (int i = 5; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

inline Datagram with_callsign(std::string_view magic, const CallsignBytes& cs) {
  Datagram d = bytes(magic);
  d.insert(d.end(), cs.begin(), cs.end());
  return d;
}
inline Datagram conn(std::string_view call, char module, std::string_view magic = "CONN") {
  Datagram d = with_callsign(magic, callsign(call));
  d.push_back(static_cast<std::uint8_t>(module));
  return d;
}
inline Datagram lstn(std::string_view call, char module) { return conn(call, module, "LSTN"); }
inline Datagram disc(std::string_view call) { return with_callsign("DISC", callsign(call)); }
inline Datagram ping(const CallsignBytes& cs) { return with_callsign("PING", cs); }
inline Datagram pong(const CallsignBytes& cs) { return with_callsign("PONG", cs); }

// A 54-byte stream frame: stream id, link setup data naming `src`, frame number, a payload
// that differs per frame, and the CRC.
inline Datagram stream_frame(std::uint16_t sid, std::uint16_t fn, std::string_view src = "N0CALL") {
  Datagram d = bytes("M17 ");
  d.resize(54, 0);
  put16(d, 4, sid);
  auto s = callsign(src);
  std::copy(s.begin(), s.end(), d.begin() + 12);
  put16(d, 34, fn);
  for (std::size_t i = 36; i < 52; ++i) d[i] = static_cast<std::uint8_t>(i * 5 + fn);
  put16(d, 52, crc(d.data(), 52));
  return d;
}
inline Datagram last_frame(std::uint16_t sid, std::uint16_t fn) {
  return stream_frame(sid, static_cast<std::uint16_t>(fn | 0x8000));
}

// A packet-mode frame with `data` as its packet data and both CRCs.
inline Datagram packet_frame(std::string_view data) {
  Datagram d = bytes("M17P");
  d.resize(34, 0);
  auto s = callsign("N0CALL");
  std::copy(s.begin(), s.end(), d.begin() + 10);
  put16(d, 32, crc(d.data() + 4, 28));
  d.insert(d.end(), data.begin(), data.end());
  d.resize(d.size() + 2);
  put16(d, d.size() - 2, crc(d.data() + 34, data.size()));
  return d;
}

inline Datagram ackn() { return bytes("ACKN"); }
inline Datagram nack() { return bytes("NACK"); }

class Peer : public testing::UdpPeer {
 public:
  using UdpPeer::UdpPeer;
  // A PING round trip: everything sent before it has been handled when it returns.
  void sync() {
    auto cs = callsign("SYNC");
    ASSERT_EQ(ask(ping(cs)), pong(cs));
  }
};

}  // namespace corvanta::m17::test
