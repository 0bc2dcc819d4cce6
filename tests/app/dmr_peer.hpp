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
  // `local_host` is the last byte of the 127.0.0.x address the hotspot sends from (peers on
  // distinct addresses are listed in a known order).
  DMRPeer(std::uint16_t reflector_port, std::uint32_t repeater_id, std::uint8_t local_host = 1) : id_(repeater_id) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | local_host);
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

  // RPTC with `callsign` and the given texts at their byte offsets in the datagram (each cut
  // to the datagram's end): true when accepted.
  bool configure(std::string_view callsign, const std::vector<std::pair<std::size_t, std::string>>& texts = {}) {
    std::vector<std::uint8_t> rptc = tagged("RPTC", 302);
    dmr::WriteU32BE(rptc, 4, id_);
    for (std::size_t i = 8; i < 16; ++i) rptc[i] = ' ';
    std::memcpy(rptc.data() + 8, callsign.data(), std::min<std::size_t>(callsign.size(), 8));
    for (const auto& [offset, text] : texts) {
      if (offset < rptc.size()) std::memcpy(rptc.data() + offset, text.data(), std::min(text.size(), rptc.size() - offset));
    }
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

  // DMRA with the alias type and 7 alias bytes; DMRG with 7 position bytes. Neither is answered.
  void talker_alias(std::uint8_t type, std::string_view bytes) {
    std::vector<std::uint8_t> f = tagged("DMRA", 15);
    f[7] = type;
    std::memcpy(f.data() + 8, bytes.data(), std::min<std::size_t>(bytes.size(), 7));
    send(f);
  }
  void position(std::string_view bytes) {
    std::vector<std::uint8_t> f = tagged("DMRG", 14);
    std::memcpy(f.data() + 7, bytes.data(), std::min<std::size_t>(bytes.size(), 7));
    send(f);
  }

  // The local UDP port the hotspot sends from.
  std::uint16_t port() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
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
