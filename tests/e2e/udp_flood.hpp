#pragma once
// UDP floods of a running server on the loopback network, the probes that check whether a real
// client still gets in meanwhile, and the server process's thread count and memory. Used by the
// end-to-end flood tests and by the flood driver (bench/flood), which runs the same floods at
// full size against a release build.
//
// Every address here is on 127.0.0.0/8, which Linux delivers locally as a whole:
//   - 127.0.0.1: the server, and the flood's sockets of one host;
//   - 127.0.0.9: the probing client, a host of its own;
//   - 127.1.x.y: forged sources, written from one socket with the source address set per
//     datagram (IP_PKTINFO); their answers go to addresses no socket holds, as a forging
//     attacker's would;
//   - 127.2.x.y: sources that are real sockets, one host each.
//
// Header-only, no test framework: the driver links it without one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modes/dmr/proto.hpp"
#include "modes/qelb/proto.hpp"
#include "testing/loopback_source.hpp"

namespace corvanta::testing {

using Datagram = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kServerHost = 0x7F000001u;  // 127.0.0.1
inline constexpr std::uint32_t kProbeHost = 0x7F000009u;   // 127.0.0.9
inline constexpr std::uint32_t kForgedHosts = 0x7F010001u;  // 127.1.0.1 onwards
inline constexpr std::uint32_t kSocketHosts = 0x7F020001u;  // 127.2.0.1 onwards

// What a flood sends and from where. Each source re-sends its own datagram at a random
// interval between the two periods, for as long as the flood runs; the first datagrams are
// spread over `ramp`.
struct FloodPlan {
  std::uint16_t server_port = 0;  // on 127.0.0.1
  std::size_t sockets = 0;        // sources that are sockets of their own
  bool socket_per_host = false;   // each of them on a host of its own (127.2.x.y), else all on 127.0.0.1
  std::size_t forged = 0;         // further sources, forged from one socket (127.1.x.y)
  std::chrono::milliseconds min_period{2000};
  std::chrono::milliseconds max_period{5000};
  std::chrono::milliseconds ramp{1000};
  // The datagram of source i (0 .. sockets + forged - 1).
  std::function<Datagram(std::size_t)> datagram;
};

// Runs a FloodPlan on a thread of its own from start() to stop(). Answers to the real sockets
// are read and dropped, so that their queues do not fill.
class UdpFlood {
 public:
  explicit UdpFlood(FloodPlan plan) : plan_(std::move(plan)), server_(V4(kServerHost, plan_.server_port)) {
    for (std::size_t i = 0; i < plan_.sockets; ++i) {
      const int fd = SocketFrom(SOCK_DGRAM, plan_.socket_per_host ? kSocketHosts + static_cast<std::uint32_t>(i) : kServerHost);
      if (fd < 0) {
        error_ = "socket " + std::to_string(i) + ": " + std::strerror(errno);
        return;
      }
      fds_.push_back(fd);
    }
    if (plan_.forged > 0) {
      forging_fd_ = SocketFrom(SOCK_DGRAM, kServerHost);
      if (forging_fd_ < 0) error_ = std::string("forging socket: ") + std::strerror(errno);
    }
    for (std::size_t i = 0; i < plan_.sockets + plan_.forged; ++i) datagrams_.push_back(plan_.datagram(i));
  }
  ~UdpFlood() {
    stop();
    for (int fd : fds_) ::close(fd);
    if (forging_fd_ >= 0) ::close(forging_fd_);
  }
  UdpFlood(const UdpFlood&) = delete;
  UdpFlood& operator=(const UdpFlood&) = delete;

  // Empty when every socket opened.
  const std::string& error() const { return error_; }

  void start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t sent() const { return sent_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point at;
    std::size_t source;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  void run() {
    std::mt19937_64 rng(0x5eed);
    std::uniform_int_distribution<std::int64_t> ramp(0, std::max<std::int64_t>(1, plan_.ramp.count()));
    std::uniform_int_distribution<std::int64_t> period(plan_.min_period.count(), plan_.max_period.count());
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < datagrams_.size(); ++i) due.push({start + std::chrono::milliseconds(ramp(rng)), i});
    std::uint8_t sink[2048];
    while (!stop_) {
      const auto now = Clock::now();
      while (!due.empty() && due.top().at <= now) {
        const std::size_t i = due.top().source;
        due.pop();
        send(i);
        if (i < fds_.size()) {
          while (::recv(fds_[i], sink, sizeof sink, MSG_DONTWAIT) > 0) {
          }
        }
        due.push({now + std::chrono::milliseconds(period(rng)), i});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void send(std::size_t i) {
    const Datagram& d = datagrams_[i];
    if (i < fds_.size()) {
      sent_ += ::sendto(fds_[i], d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) > 0;
      return;
    }
    // A forged source: the same socket, another source address for this one datagram.
    const std::uint32_t host = kForgedHosts + static_cast<std::uint32_t>(i - fds_.size());
    iovec part{const_cast<std::uint8_t*>(d.data()), d.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m{};
    m.msg_name = &server_;
    m.msg_namelen = sizeof server_;
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(host);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    sent_ += ::sendmsg(forging_fd_, &m, 0) > 0;
  }

  FloodPlan plan_;
  sockaddr_in server_;
  std::vector<int> fds_;
  int forging_fd_ = -1;
  std::vector<Datagram> datagrams_;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// ---- what the floods send ----

inline Datagram WithId(std::string_view tag, std::uint32_t id) {
  Datagram d(tag.begin(), tag.end());
  for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(id >> s));
  return d;
}

// A DMR login request that will never be followed by its key.
inline Datagram DMRLoginRequest(std::uint32_t repeater_id) { return WithId("RPTL", repeater_id); }

inline Datagram QELBPacket(qelb::PacketType type, std::string_view callsign, std::string_view payload = "") {
  const qelb::Bytes p(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  return *qelb::BuildPacket(1, type, 0, 0, 0, 0, 0, qelb::CallsignFromString(callsign), p);
}

// ---- the probing client ----

// One client socket on the probe host, talking to the server on 127.0.0.1.
class ProbeSocket {
 public:
  explicit ProbeSocket(std::uint16_t server_port) : fd_(SocketFrom(SOCK_DGRAM, kProbeHost)), server_(V4(kServerHost, server_port)) {}
  ~ProbeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(const Datagram& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  // The next datagram for which `wanted` holds, waiting until `until` at most.
  std::optional<Datagram> await(std::chrono::steady_clock::time_point until,
                                const std::function<bool(const Datagram&)>& wanted) {
    Datagram b(2048);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n <= 0) continue;
      Datagram d(b.begin(), b.begin() + n);
      if (wanted(d)) return d;
    }
  }
  // Sends `d` and waits for an answer `wanted` holds for, sending again every `retry` (as a
  // client does when its datagram or the answer is lost), until `until` at most.
  std::optional<Datagram> ask(const Datagram& d, std::chrono::steady_clock::time_point until,
                              const std::function<bool(const Datagram&)>& wanted,
                              std::chrono::milliseconds retry = std::chrono::milliseconds(1000)) {
    while (std::chrono::steady_clock::now() < until) {
      send(d);
      if (auto r = await(std::min(until, std::chrono::steady_clock::now() + retry), wanted)) return r;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  sockaddr_in server_;
};

inline bool HasPrefix(const Datagram& d, std::string_view prefix) {
  return d.size() >= prefix.size() && std::memcmp(d.data(), prefix.data(), prefix.size()) == 0;
}

// How long a probe took to be admitted; nothing when it was not admitted in time.
using ProbeResult = std::optional<std::chrono::milliseconds>;

// A hotspot on the probe host logs in to a DMR instance as hotspots do (RPTL again every
// second until answered, then its key, then its configuration) and leaves again. Admitted =
// its key accepted; the configuration must be accepted too.
inline ProbeResult ProbeDMRLogin(std::uint16_t port, std::string_view password, std::uint32_t repeater_id,
                                 std::chrono::milliseconds limit) {
  ProbeSocket s(port);
  if (!s.ok()) return std::nullopt;
  const auto begin = std::chrono::steady_clock::now();
  const auto until = begin + limit;
  const Datagram ack_id = WithId("RPTACK", repeater_id);
  auto salt_reply = s.ask(DMRLoginRequest(repeater_id), until,
                          [](const Datagram& d) { return d.size() == 10 && HasPrefix(d, "RPTACK"); });
  if (!salt_reply) return std::nullopt;
  dmr::Salt salt;
  std::memcpy(salt.data(), salt_reply->data() + 6, salt.size());
  Datagram key = WithId("RPTK", repeater_id);
  const auto digest = dmr::AuthDigest(password, salt);
  if (!digest) return std::nullopt;
  key.insert(key.end(), digest->begin(), digest->end());
  s.send(key);
  auto key_reply = s.await(until, [&](const Datagram& d) { return d == ack_id || HasPrefix(d, "MSTNAK"); });
  if (key_reply != ack_id) return std::nullopt;
  const auto admitted = std::chrono::steady_clock::now() - begin;
  Datagram config = WithId("RPTC", repeater_id);
  config.resize(dmr::kRPTCLen, ' ');
  std::memcpy(config.data() + 8, "N0PROBE", 7);
  s.send(config);
  if (!s.await(until + std::chrono::seconds(2), [&](const Datagram& d) { return d == ack_id; })) return std::nullopt;
  Datagram close = WithId("RPTCL", repeater_id);
  s.send(close);
  return std::chrono::duration_cast<std::chrono::milliseconds>(admitted);
}

// A client on the probe host joins a QELB room over UDP (Connect again every second until
// acknowledged, then the passphrase) and leaves again. Admitted = the passphrase acknowledged.
inline ProbeResult ProbeQELBAdmission(std::uint16_t port, std::string_view passphrase, std::chrono::milliseconds limit) {
  ProbeSocket s(port);
  if (!s.ok()) return std::nullopt;
  const auto begin = std::chrono::steady_clock::now();
  const auto until = begin + limit;
  auto is = [](qelb::PacketType t) {
    return [t](const Datagram& d) {
      auto p = qelb::ParsePacketView(qelb::Bytes(d.data(), d.size()));
      return p && (p->type == t || p->type == qelb::PacketType::Error);
    };
  };
  auto ok = [](const std::optional<Datagram>& d) {
    if (!d) return false;
    auto p = qelb::ParsePacketView(qelb::Bytes(d->data(), d->size()));
    return p && p->type == qelb::PacketType::Ack;
  };
  if (!ok(s.ask(QELBPacket(qelb::PacketType::Connect, "N0PROBE"), until, is(qelb::PacketType::Ack)))) return std::nullopt;
  s.send(QELBPacket(qelb::PacketType::Auth, "", passphrase));
  if (!ok(s.await(until, is(qelb::PacketType::Ack)))) return std::nullopt;
  const auto admitted = std::chrono::steady_clock::now() - begin;
  s.send(QELBPacket(qelb::PacketType::Disconnect, "N0PROBE"));
  return std::chrono::duration_cast<std::chrono::milliseconds>(admitted);
}

// ---- the server process ----

struct ProcessFigures {
  std::size_t threads = 0;
  std::size_t rss_kib = 0;       // resident now
  std::size_t rss_peak_kib = 0;  // the most it has been resident since it started
};

// The figures of process `pid` from /proc; all zero when it cannot be read.
inline ProcessFigures ReadProcessFigures(int pid) {
  ProcessFigures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto number = [&](std::string_view prefix) -> std::optional<std::size_t> {
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    return std::stoull(line.substr(prefix.size()));
  };
  while (std::getline(in, line)) {
    if (auto v = number("Threads:")) f.threads = *v;
    if (auto v = number("VmRSS:")) f.rss_kib = *v;
    if (auto v = number("VmHWM:")) f.rss_peak_kib = *v;
  }
  return f;
}

}  // namespace corvanta::testing
