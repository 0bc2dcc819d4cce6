#pragma once
// D-STAR datagrams built byte by byte for the runtime tests (independently of the runtime's
// own builders), and a station that speaks them.

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/udp_peer.hpp"

namespace corvanta::dstar::test {

using testing::Datagram;
using testing::eventually;
using namespace std::chrono_literals;

inline Datagram bytes(std::string_view s) { return Datagram(s.begin(), s.end()); }
inline std::string text(const Datagram& d) { return std::string(d.begin(), d.end()); }

// "N0CALL" padded with blanks to `n` bytes.
inline std::string padded(std::string_view s, std::size_t n) {
  std::string out(s);
  out.resize(n, ' ');
  return out;
}

// DExtra link request: 8-byte callsign, station module, reflector module, revision byte.
inline Datagram link(std::string_view call, char station, char reflector, std::uint8_t rev = 0x0B) {
  Datagram d = bytes(padded(call, 8));
  d.push_back(static_cast<std::uint8_t>(station));
  d.push_back(static_cast<std::uint8_t>(reflector));
  d.push_back(rev);
  return d;
}
inline Datagram dextra_unlink(std::string_view call, char station) {
  Datagram d = bytes(padded(call, 8));
  d.push_back(static_cast<std::uint8_t>(station));
  d.push_back(' ');
  d.push_back(0);
  return d;
}
inline Datagram keepalive(std::string_view call) {
  Datagram d = bytes(padded(call, 8));
  d.push_back(0);
  return d;
}
// "DEXP"/"DEXU": tag, 10-byte callsign field, module.
inline Datagram own_control(std::string_view tag, std::string_view call, char module) {
  Datagram d = bytes(std::string(tag) + padded(call, 10));
  d.push_back(static_cast<std::uint8_t>(module));
  return d;
}
inline Datagram poll(std::string_view call, char module) { return own_control("DEXP", call, module); }
inline Datagram own_unlink(std::string_view call, char module) { return own_control("DEXU", call, module); }
inline Datagram data(char module, std::string_view payload) {
  Datagram d = bytes("DEXD");
  d.push_back(static_cast<std::uint8_t>(module));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}
// A 56-byte "DSVT" header naming `module` in byte 25.
inline Datagram header(char module, std::uint16_t sid, std::uint8_t seq = 0) {
  Datagram d(56, 0);
  std::copy_n("DSVT", 4, d.begin());
  d[4] = 0x10;
  d[5] = 0x00, d[6] = 0x00, d[7] = 0x01;
  d[8] = 0x20;
  d[12] = static_cast<std::uint8_t>(sid), d[13] = static_cast<std::uint8_t>(sid >> 8);
  d[14] = seq;
  d[25] = static_cast<std::uint8_t>(module);
  for (std::size_t i = 27; i < 56; ++i) d[i] = static_cast<std::uint8_t>('A' + i % 26);
  return d;
}
// A 27-byte "DSVT" voice frame; bit 0x40 of `seq` marks the last one.
inline Datagram voice(std::uint16_t sid, std::uint8_t seq) {
  Datagram d(27, 0);
  std::copy_n("DSVT", 4, d.begin());
  d[4] = 0x20;
  d[5] = 0x00, d[6] = 0x00, d[7] = 0x01;
  d[8] = 0x20;
  d[12] = static_cast<std::uint8_t>(sid), d[13] = static_cast<std::uint8_t>(sid >> 8);
  d[14] = seq;
  for (std::size_t i = 15; i < 27; ++i) d[i] = static_cast<std::uint8_t>(seq * 3 + i);
  return d;
}

// A station. recv() passes over the reflector's 9-byte keepalives, which arrive whenever a test
// moves the clock 3 s on; recv_any() does not.
class Station : public testing::UdpPeer {
 public:
  using UdpPeer::UdpPeer;
  std::string key() const { return "dextra:" + address(); }

  std::optional<Datagram> recv(std::chrono::milliseconds wait = 2000ms) {
    for (;;) {
      auto d = recv_any(wait);
      if (!d || d->size() != 9) return d;
    }
  }
  std::optional<Datagram> recv_any(std::chrono::milliseconds wait = 2000ms) { return UdpPeer::recv(wait); }
  bool quiet(std::chrono::milliseconds wait = 150ms) { return !recv(wait).has_value(); }
  std::optional<Datagram> ask(const Datagram& d) {
    send(d);
    return recv();
  }
  // An unlink of our own framing from this address is always answered and changes nothing
  // when the address has no session: used from a station that never linked, it shows that
  // everything sent before it has been handled.
  void sync() { ASSERT_TRUE(ask(own_unlink("SYNC", 'A')).has_value()); }
};

}  // namespace corvanta::dstar::test
