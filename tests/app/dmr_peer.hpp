#pragma once
// A DMR hotspot for the tests: one UDP socket on 127.0.0.1 that logs in to a reflector, sends
// its configuration and voice frames, and reads what the reflector sends back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modes/dmr/proto.hpp"
#include "testing/loopback_port.hpp"

namespace corvanta::testing {

class DMRPeer {
 public:
  DMRPeer(std::uint16_t reflector_port, std::uint32_t repeater_id) : id_(repeater_id) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(reflector_port);
  }
  ~DMRPeer() { ::close(fd_); }
  DMRPeer(const DMRPeer&) = delete;
  DMRPeer& operator=(const DMRPeer&) = delete;

  void send(std::span<const std::uint8_t> bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

  // The next datagram within `wait`, or nothing.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(wait.count() / 1000);
    tv.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf(2048);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  // RPTL, then RPTK with the digest of `password`: true when the key is accepted.
  bool login(std::string_view password) {
    std::vector<std::uint8_t> rptl = tagged("RPTL", 8);
    dmr::WriteU32BE(rptl, 4, id_);
    send(rptl);
    auto ack = receive();
    if (!ack || ack->size() != 10 || std::memcmp(ack->data(), "RPTACK", 6) != 0) return false;
    dmr::Salt salt{};
    std::memcpy(salt.data(), ack->data() + 6, 4);
    auto digest = dmr::AuthDigest(password, salt);
    std::vector<std::uint8_t> rptk = tagged("RPTK", 40);
    dmr::WriteU32BE(rptk, 4, id_);
    std::memcpy(rptk.data() + 8, digest->data(), 32);
    send(rptk);
    auto reply = receive();
    return reply && reply->size() == 10 && std::memcmp(reply->data(), "RPTACK", 6) == 0;
  }

  // RPTC with `callsign`: true when accepted.
  bool configure(std::string_view callsign) {
    std::vector<std::uint8_t> rptc = tagged("RPTC", 302);
    dmr::WriteU32BE(rptc, 4, id_);
    for (std::size_t i = 8; i < 16; ++i) rptc[i] = ' ';
    std::memcpy(rptc.data() + 8, callsign.data(), std::min<std::size_t>(callsign.size(), 8));
    send(rptc);
    auto reply = receive();
    return reply && reply->size() == 10 && std::memcmp(reply->data(), "RPTACK", 6) == 0;
  }

  // A group-call voice frame on slot 2 to `talk_tg` (a terminator when `end`).
  void voice(std::uint32_t talk_tg, std::uint8_t sequence, bool end = false) {
    std::vector<std::uint8_t> f = tagged("DMRD", 55);
    f[4] = sequence;
    dmr::WriteU24BE(f, 5, 3120001);  // source id
    dmr::WriteU24BE(f, 8, talk_tg);
    dmr::WriteU32BE(f, 11, id_);
    f[15] = end ? 0xA2 : 0x80;
    for (std::size_t i = 20; i < 55; ++i) f[i] = static_cast<std::uint8_t>(i);
    send(f);
  }

  std::uint32_t id() const { return id_; }

 private:
  static std::vector<std::uint8_t> tagged(std::string_view tag, std::size_t size) {
    std::vector<std::uint8_t> b(size, 0);
    std::memcpy(b.data(), tag.data(), tag.size());
    return b;
  }

  int fd_ = -1;
  sockaddr_in to_{};
  std::uint32_t id_;
};

}  // namespace corvanta::testing
