#pragma once
// Floods of QELB stream connections against the server binary (as e2e/flood_server.hpp starts
// it), for the end-to-end test and the flood driver (bench/qelb/qelb_flood.cpp): connections of
// each kind (TCP, TLS, WebSocket, secure WebSocket) opened from chosen
// loopback addresses (127.0.0.x), taken through their TLS handshake and WebSocket upgrade and
// then left silent; a real client that links (Connect and the passphrase) and says how long
// that took; and the server process's thread count and memory from /proc.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/flood_server.hpp"
#include "modes/qelb/proto.hpp"
#include "testing/loopback_source.hpp"

namespace corvanta::e2e {

enum class StreamKind { tcp, tls, ws, wss };

inline std::string_view KindName(StreamKind k) {
  switch (k) {
    case StreamKind::tcp: return "tcp";
    case StreamKind::tls: return "tls";
    case StreamKind::ws: return "ws";
    case StreamKind::wss: return "wss";
  }
  return "tcp";
}

using testing::LoopbackHost;

// Where the flood server's QELB instance listens for `k`.
inline std::uint16_t StreamPort(const testing::FloodServer& server, StreamKind k) {
  switch (k) {
    case StreamKind::tcp: return server.qelb_tcp_port();
    case StreamKind::tls: return server.qelb_tls_port();
    case StreamKind::ws: return server.qelb_ws_port();
    case StreamKind::wss: return server.qelb_wss_port();
  }
  return server.qelb_tcp_port();
}

// A client TLS configuration that trusts anything (the server's certificate is the run's own).
// A handshake or write to a connection the server has refused must fail, not end the process:
// SIGPIPE is ignored from here on, as the tests' TLS client does.
class ClientTls {
 public:
  ClientTls() : ctx_(SSL_CTX_new(TLS_client_method())) {
    qelb::test::ignore_sigpipe();
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  }
  ~ClientTls() { SSL_CTX_free(ctx_); }
  ClientTls(const ClientTls&) = delete;
  ClientTls& operator=(const ClientTls&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

// One client connection of any stream kind, from a chosen address: the socket and, for TLS and
// secure WebSocket, the TLS session over it. Every read and write waits at most `wait`.
class StreamLink {
 public:
  StreamLink(StreamKind kind, std::uint16_t port, std::uint32_t source, const ClientTls& tls,
             std::chrono::milliseconds wait)
      : kind_(kind) {
    fd_ = testing::SocketFrom(SOCK_STREAM, source);
    if (fd_ < 0) return;
    const sockaddr_in to = testing::V4(INADDR_LOOPBACK, port);
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    if (kind == StreamKind::tls || kind == StreamKind::wss) {
      ssl_ = SSL_new(tls.get());
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) return;
    }
    if (kind == StreamKind::ws || kind == StreamKind::wss) {
      static constexpr std::string_view kUpgrade =
          "GET /qelb HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      if (!write(reinterpret_cast<const std::uint8_t*>(kUpgrade.data()), kUpgrade.size())) return;
      std::string answer;
      while (answer.find("\r\n\r\n") == std::string::npos) {
        std::uint8_t b;  // byte by byte: nothing after the answer may be taken from the stream
        if (!read_exact(&b, 1)) return;
        answer.push_back(static_cast<char>(b));
      }
      if (!answer.starts_with("HTTP/1.1 101")) return;
    }
    up_ = true;
  }
  ~StreamLink() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  // Connected, and through the handshake and upgrade of its kind.
  bool up() const { return up_; }

  // One packet, framed as the kind frames it (a client's WebSocket frames are masked).
  bool send(const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> f;
    if (kind_ == StreamKind::tcp || kind_ == StreamKind::tls) {
      f = *qelb::EncodeTCPFrame(packet);
    } else {
      const std::uint8_t mask[4] = {0x5A, 0xA5, 0x3C, 0xC3};
      f = {0x82};
      if (packet.size() < 126) {
        f.push_back(static_cast<std::uint8_t>(0x80 | packet.size()));
      } else {
        f.insert(f.end(), {0x80 | 126, static_cast<std::uint8_t>(packet.size() >> 8),
                           static_cast<std::uint8_t>(packet.size())});
      }
      f.insert(f.end(), mask, mask + 4);
      for (std::size_t i = 0; i < packet.size(); ++i) f.push_back(packet[i] ^ mask[i & 3]);
    }
    return write(f.data(), f.size());
  }
  // The next packet the server sends; none at the end, on an error or after the wait.
  std::optional<std::vector<std::uint8_t>> receive() {
    std::uint8_t head[2];
    if (!read_exact(head, 2)) return std::nullopt;
    std::size_t len = 0;
    if (kind_ == StreamKind::tcp || kind_ == StreamKind::tls) {
      len = static_cast<std::size_t>(head[0] << 8 | head[1]);
    } else {
      len = head[1] & 0x7F;
      if (len == 126) {
        std::uint8_t ext[2];
        if (!read_exact(ext, 2)) return std::nullopt;
        len = static_cast<std::size_t>(ext[0] << 8 | ext[1]);
      }
    }
    std::vector<std::uint8_t> p(len);
    if (!read_exact(p.data(), len)) return std::nullopt;
    return p;
  }

  // Leaves the connection to the server: the socket stays open and silent, the client's TLS
  // state goes (it is not needed to hold the connection). The descriptor is the caller's.
  int release() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  bool write(const std::uint8_t* data, std::size_t n) {
    if (ssl_ != nullptr) return SSL_write(ssl_, data, static_cast<int>(n)) == static_cast<int>(n);
    while (n > 0) {
      const ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      const long r = ssl_ != nullptr ? SSL_read(ssl_, out, static_cast<int>(n)) : ::recv(fd_, out, n, 0);
      if (r <= 0) return false;
      out += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  StreamKind kind_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool up_ = false;
};

// A connection that its peer should have ended: true when the server has closed it (what it
// sent before is read and dropped). Does not wait.
inline bool ClosedByServer(int fd) {
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// Silent connections from 127.0.0.`first_host` onwards, `hosts` addresses taken in turn; each
// is through its handshake and upgrade, or -1 when the server refused it on the way. With more
// than one `opener` thread they are opened side by side (connection i by opener i % openers),
// so the order of acceptance is no longer the order of the list. The caller closes the
// descriptors.
inline std::vector<int> OpenSilentFlood(StreamKind kind, std::uint16_t port, std::uint32_t first_host,
                                        std::uint32_t hosts, std::size_t count, const ClientTls& tls,
                                        std::size_t openers = 1) {
  std::vector<int> fds(count, -1);
  const auto open = [&](std::size_t from) {
    for (std::size_t i = from; i < count; i += openers) {
      StreamLink l(kind, port, LoopbackHost(first_host + static_cast<std::uint32_t>(i % hosts)), tls,
                   std::chrono::milliseconds(5000));
      if (l.up()) fds[i] = l.release();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < openers; ++t) threads.emplace_back(open, t);
  open(0);
  for (std::thread& t : threads) t.join();
  return fds;
}

// A real client from `source`: connects over `kind`, sends Connect and the passphrase and waits
// for the Ack of the passphrase. How long from the connect to that Ack; none when it was refused
// or did not come within `limit`.
inline std::optional<std::chrono::milliseconds> LinkAndAuthenticate(StreamKind kind, std::uint16_t port,
                                                                    std::uint32_t source, const ClientTls& tls,
                                                                    const std::string& passphrase,
                                                                    std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  StreamLink l(kind, port, source, tls, limit);
  if (!l.up()) return std::nullopt;
  const qelb::Callsign call = qelb::CallsignFromString("N0PROBE");
  const qelb::Bytes phrase(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size());
  auto connect = qelb::BuildPacket(1, qelb::PacketType::Connect, 0, 0, 0, 0, 0, call, {});
  auto auth = qelb::BuildPacket(1, qelb::PacketType::Auth, 0, 0, 0, 0, 0, call, phrase);
  if (!connect || !auth || !l.send(*connect)) return std::nullopt;
  auto first = l.receive();
  if (!first || !l.send(*auth)) return std::nullopt;
  auto second = l.receive();
  if (!second || second->size() < 6 || (*second)[5] != static_cast<std::uint8_t>(qelb::PacketType::Ack)) {
    return std::nullopt;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (took > limit) return std::nullopt;
  return took;
}

// A real client that links from `source` over each stream kind in turn, again and again until
// stopped, `pause` after each try, each within 3 s; what it saw.
class Prober {
 public:
  Prober(const testing::FloodServer& server, std::uint32_t source, const ClientTls& tls,
         std::chrono::milliseconds pause)
      : thread_([this, &server, source, &tls, pause] {
          const StreamKind kinds[] = {StreamKind::tcp, StreamKind::tls, StreamKind::ws, StreamKind::wss};
          for (std::size_t i = 0; running_; ++i) {
            const StreamKind k = kinds[i % 4];
            const auto took = LinkAndAuthenticate(k, StreamPort(server, k), source, tls,
                                                  testing::FloodServer::kQELBPassphrase, kLimit);
            {
              std::lock_guard l(mu_);
              ++tried_;
              if (took) {
                slowest_ = std::max(slowest_, *took);
              } else {
                refused_.push_back(std::string(KindName(k)) + " try " + std::to_string(i));
              }
            }
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~Prober() { stop(); }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // After stop(): how many tries, the ones that were not admitted within 3 s, the slowest
  // admission.
  std::size_t tried() const { return tried_; }
  const std::vector<std::string>& refused() const { return refused_; }
  std::chrono::milliseconds slowest() const { return slowest_; }

 private:
  static constexpr std::chrono::milliseconds kLimit{3000};
  std::atomic<bool> running_{true};
  std::mutex mu_;
  std::size_t tried_ = 0;
  std::vector<std::string> refused_;
  std::chrono::milliseconds slowest_{0};
  std::thread thread_;  // last: starts when everything above is ready
};

// What /proc says of a process: threads, resident memory and its peak (KiB).
struct ProcessFigures {
  long threads = 0;
  long rss_kib = 0;
  long peak_rss_kib = 0;
};

inline std::optional<ProcessFigures> FiguresOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcessFigures f;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    words >> key >> value;
    if (key == "Threads:") f.threads = value;
    if (key == "VmRSS:") f.rss_kib = value;
    if (key == "VmHWM:") f.peak_rss_kib = value;
  }
  return f;
}

// The highest thread count and resident memory of a process while a flood runs: polled every
// 20 ms from `from` (the figures before the flood) until stop() or destruction.
class PeakSampler {
 public:
  PeakSampler(pid_t pid, const ProcessFigures& from)
      : threads_(from.threads), rss_kib_(from.rss_kib), thread_([this, pid] {
          while (running_) {
            if (auto f = FiguresOf(pid)) {
              threads_ = std::max(threads_.load(), f->threads);
              rss_kib_ = std::max(rss_kib_.load(), f->rss_kib);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~PeakSampler() { stop(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  long threads() const { return threads_.load(); }
  long rss_kib() const { return rss_kib_.load(); }

 private:
  std::atomic<bool> running_{true};
  std::atomic<long> threads_;
  std::atomic<long> rss_kib_;
  std::thread thread_;  // last: starts when everything above is ready
};

}  // namespace corvanta::e2e
