#pragma once
// The keep-alive HTTP load client of the loopback load drivers: connections of our own (one
// thread each, from 127.0.0.1 or each from a loopback host of its own) that send their next
// request as soon as the previous answer is complete, and the run that gives requests per
// second and latency percentiles.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/loopback_source.hpp"

namespace corvanta::bench::http_load {

using namespace std::chrono;

// A connection to `port` on 127.0.0.1 from `source` (a loopback host; 0: 127.0.0.1 as well).
inline int connect_loopback(std::uint16_t port, std::uint32_t source = 0) {
  int fd = source != 0 ? testing::SocketFrom(SOCK_STREAM, source) : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive connection: sends the fixed request, reads one whole answer (Content-Length
// framing, which every answer of these endpoints has), returns its status or -1.
class Connection {
 public:
  explicit Connection(std::uint16_t port, std::uint32_t source = 0) : fd_(connect_loopback(port, source)) {
    buf_.reserve(1 << 16);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  int exchange(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto cl = find_header(end, "content-length:");
        if (cl != std::string::npos) length = std::strtoul(buf_.c_str() + cl, nullptr, 10);
        std::size_t total = end + 4 + length;
        if (buf_.size() >= total) {
          int status = std::atoi(buf_.c_str() + 9);
          buf_.erase(0, total);
          return status;
        }
      }
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return -1;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::size_t find_header(std::size_t end, std::string_view name) const {
    for (std::size_t i = buf_.find("\r\n"); i != std::string::npos && i < end; i = buf_.find("\r\n", i + 2)) {
      if (buf_.size() >= i + 2 + name.size() && strncasecmp(buf_.c_str() + i + 2, name.data(), name.size()) == 0) {
        return i + 2 + name.size();
      }
    }
    return std::string::npos;
  }

  int fd_;
  std::string buf_;
};

struct RunResult {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  double seconds = 0;
  double p50_us = 0, p99_us = 0;
};

// `conns` connections, all from 127.0.0.1, or with `first_source` set each from a loopback host
// of its own, `first_source` onwards (for a listener that bounds connections per address).
inline RunResult run(std::uint16_t port, const std::string& request, int conns, milliseconds length,
                     std::uint32_t first_source = 0) {
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(conns));
  std::vector<std::uint64_t> errors(static_cast<std::size_t>(conns), 0);
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  steady_clock::time_point stop_at;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      Connection c(port, first_source != 0 ? first_source + static_cast<std::uint32_t>(i) : 0);
      auto& lat = latencies[static_cast<std::size_t>(i)];
      lat.reserve(1 << 18);
      ++ready;
      while (!go) std::this_thread::yield();
      if (!c.ok()) {
        ++errors[static_cast<std::size_t>(i)];
        return;
      }
      while (steady_clock::now() < stop_at) {
        auto t0 = steady_clock::now();
        int status = c.exchange(request);
        auto t1 = steady_clock::now();
        if (status != 200) {
          ++errors[static_cast<std::size_t>(i)];
          return;
        }
        lat.push_back(static_cast<std::uint32_t>(duration_cast<microseconds>(t1 - t0).count()));
      }
    });
  }
  while (ready < conns) std::this_thread::yield();
  auto started = steady_clock::now();
  stop_at = started + length;
  go = true;
  for (auto& t : threads) t.join();
  RunResult r;
  r.seconds = duration_cast<duration<double>>(steady_clock::now() - started).count();
  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  for (auto e : errors) r.errors += e;
  r.requests = all.size();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

inline std::vector<int> parse_list(const char* s) {
  std::vector<int> out;
  for (const char* p = s; *p;) {
    out.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace corvanta::bench::http_load
