#pragma once
// A hotspot for the DMR runtime tests: a real UDP socket on 127.0.0.1 that builds the
// protocol's datagrams byte by byte (independently of the runtime's own builders) and reads
// the answers; and the reflector settings those tests start the runtime with.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "modes/dmr/config.hpp"
#include "modes/dmr/proto.hpp"
#include "modes/frame/test_writers.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "testing/eventually.hpp"

namespace corvanta::dmr::test {

using Packet = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A reflector on `listen` with the command numbers of the default settings (module base and
// unlink 64000, status 65000), user control on and module A; the rest as given.
inline Config reflector_config(std::string listen, std::string name, std::uint32_t talk_tg, std::string_view password) {
  Config c;
  c.listen_addr = std::move(listen);
  c.name = std::move(name);
  c.talk_tg = talk_tg;
  c.module_command_base = 64000;
  c.unlink_command = 64000;
  c.status_command = 65000;
  c.user_control = true;
  c.password = std::string(password);
  c.default_module = 'A';
  return c;
}

// Replies go nowhere: recorded, or every write fails.
using frame::test::MemoryWriter;

inline Packet bytes(std::string_view s) { return Packet(s.begin(), s.end()); }
inline void put32(Packet& p, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(v >> s));
}
inline Packet with_id(std::string_view tag, std::uint32_t id) {
  Packet p = bytes(tag);
  put32(p, id);
  return p;
}
inline Packet ack(std::uint32_t id) { return with_id("RPTACK", id); }
inline Packet nak() { return bytes("MSTNAK"); }
inline Packet pong(std::uint32_t id) { return with_id("MSTPONG", id); }

inline Packet rptl(std::uint32_t id) { return with_id("RPTL", id); }
inline Packet rptk(std::uint32_t id, const Digest& d) {
  Packet p = with_id("RPTK", id);
  p.insert(p.end(), d.begin(), d.end());
  return p;
}
// A configuration with the callsign and a few fields filled, blanks elsewhere.
inline Packet rptc(std::uint32_t id, std::string_view callsign) {
  Packet p = with_id("RPTC", id);
  p.resize(302, ' ');
  std::memcpy(p.data() + 8, callsign.data(), std::min<std::size_t>(callsign.size(), 8));
  std::memcpy(p.data() + 16, "438800000", 9);
  std::memcpy(p.data() + 25, "431200000", 9);
  std::memcpy(p.data() + 58, "Test Site", 9);
  p[97] = '4';
  std::memcpy(p.data() + 222, "TestSoft", 8);
  return p;
}
inline Packet rpto(std::uint32_t id, std::string_view options) {
  Packet p = with_id("RPTO", id);
  p.insert(p.end(), options.begin(), options.end());
  return p;
}
inline Packet ping(std::uint32_t id) { return with_id("RPTPING", id); }
inline Packet rptcl(std::uint32_t id, bool long_form = false) {
  Packet p = with_id("RPTCL", id);
  if (long_form) put32(p, 0xCAFEBABE);
  return p;
}

inline constexpr std::uint8_t kVoice = 0x81;       // slot 2, group, voice
inline constexpr std::uint8_t kTerminator = 0xA2;  // slot 2, group, frame type 2, data type 2
inline constexpr std::uint8_t kPrivate = 0xC1;     // slot 2, private
inline constexpr std::uint8_t kSlot1 = 0x01;

// A 55-byte voice frame: sequence, source, destination, repeater id, flags, stream id and a
// payload that differs per frame.
inline Packet dmrd(std::uint32_t repeater_id, std::uint32_t dst, std::uint8_t flags, std::uint8_t seq = 0) {
  Packet p = bytes("DMRD");
  p.push_back(seq);
  p.push_back(0x31), p.push_back(0x41), p.push_back(0x59);  // source id
  p.push_back(static_cast<std::uint8_t>(dst >> 16)), p.push_back(static_cast<std::uint8_t>(dst >> 8)),
      p.push_back(static_cast<std::uint8_t>(dst));
  put32(p, repeater_id);
  p.push_back(flags);
  put32(p, 0x5EED0001);
  for (std::uint8_t i = 0; p.size() < 55; ++i) p.push_back(static_cast<std::uint8_t>(i * 7 + seq));
  return p;
}

// What a recipient must receive for `frame`: destination = talk group, repeater id = its own.
inline Packet relayed(Packet frame, std::uint32_t talk_tg, std::uint32_t recipient_id) {
  frame[8] = static_cast<std::uint8_t>(talk_tg >> 16);
  frame[9] = static_cast<std::uint8_t>(talk_tg >> 8);
  frame[10] = static_cast<std::uint8_t>(talk_tg);
  for (int i = 0; i < 4; ++i) frame[11 + i] = static_cast<std::uint8_t>(recipient_id >> (24 - 8 * i));
  return frame;
}

// Replies and copies are counted after their write, so a peer can see a datagram a moment
// before its counter moves: counter checks wait for the value.
using corvanta::testing::eventually;

class TestPeer {
 public:
  TestPeer(net::Endpoint server, std::uint32_t id) : server_(server), id_(id) {
    auto s = net::UdpSocket::bind("127.0.0.1:0");
    EXPECT_TRUE(s) << s.error().message();
    sock_ = std::move(*s);
  }

  std::uint32_t id() const { return id_; }
  std::string key() const { return net::to_text(sock_.local_endpoint()); }
  net::Endpoint endpoint() const { return sock_.local_endpoint(); }
  void retarget(net::Endpoint server) { server_ = server; }

  void send(const Packet& p) { ASSERT_TRUE(sock_.send_to(p, server_)); }

  std::optional<Packet> recv(std::chrono::milliseconds wait = 2000ms) {
    pollfd pfd{sock_.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Packet buf(2048);
    net::Endpoint from;
    auto n = sock_.receive(buf, from);
    if (!n) return std::nullopt;
    buf.resize(*n);
    return buf;
  }

  // True when nothing arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait = 150ms) { return !recv(wait).has_value(); }

  // Sends and returns the one answer.
  std::optional<Packet> ask(const Packet& p) {
    send(p);
    return recv();
  }

  // A keepalive round trip: every datagram sent before it has been handled when it returns.
  void sync() { ASSERT_EQ(ask(ping(id_)), pong(id_)); }

  // RPTL: returns the salt of the answer.
  Salt request_login() {
    auto r = ask(rptl(id_));
    Salt salt{};
    EXPECT_TRUE(r.has_value());
    if (!r) return salt;
    EXPECT_EQ(r->size(), 10u);
    EXPECT_EQ(std::string(r->begin(), r->begin() + 6), "RPTACK");
    if (r->size() == 10) std::memcpy(salt.data(), r->data() + 6, 4);
    return salt;
  }

  Digest key_for(const Salt& salt, std::string_view password) { return *AuthDigest(password, salt); }

  // The whole login: challenge, key, configuration, each answered with the exact bytes.
  void login(std::string_view password, std::string_view callsign) {
    Salt salt = request_login();
    ASSERT_EQ(ask(rptk(id_, key_for(salt, password))), ack(id_));
    ASSERT_EQ(ask(rptc(id_, callsign)), ack(id_));
  }

 private:
  net::UdpSocket sock_;
  net::Endpoint server_;
  std::uint32_t id_;
};

}  // namespace corvanta::dmr::test
