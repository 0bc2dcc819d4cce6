// Load driver for the public listener: the application with one instance of every built-in
// mode and 1000 DMR hotspots logged in, the rate limit off, and keep-alive clients (one thread
// each) that send their next request as soon as the previous answer is complete. Prints
// requests per second and latency p50/p99 per endpoint and connection count. Loopback only.
//
//   public_load [--duration-ms N] [--conns 16,64] [--peers 1000]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "bench_app.hpp"

namespace {

using namespace std::chrono;

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// One keep-alive connection reading Content-Length framed answers.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(connect_loopback(port)) { buf_.reserve(1 << 16); }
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
        for (std::size_t i = buf_.find("\r\n"); i != std::string::npos && i < end; i = buf_.find("\r\n", i + 2)) {
          if (strncasecmp(buf_.c_str() + i + 2, "content-length:", 15) == 0) {
            length = std::strtoul(buf_.c_str() + i + 17, nullptr, 10);
          }
        }
        std::size_t total = end + 4 + length;
        if (buf_.size() >= total) {
          int status = std::atoi(buf_.c_str() + 9);
          buf_.erase(0, total);
          return status;
        }
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return -1;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

struct RunResult {
  std::uint64_t requests = 0, errors = 0;
  double seconds = 0, p50_us = 0, p99_us = 0;
};

RunResult run(std::uint16_t port, const std::string& request, int conns, milliseconds length) {
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(conns));
  std::vector<std::uint64_t> errors(static_cast<std::size_t>(conns), 0);
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  steady_clock::time_point stop_at;
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      Connection c(port);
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
  r.seconds = duration<double>(steady_clock::now() - started).count();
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

std::vector<int> parse_list(const char* s) {
  std::vector<int> out;
  for (const char* p = s; *p;) {
    out.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  milliseconds length(3000);
  std::vector<int> conn_counts = {16, 64};
  int peers = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--duration-ms") == 0) length = milliseconds(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--conns") == 0) conn_counts = parse_list(argv[i + 1]);
    if (std::strcmp(argv[i], "--peers") == 0) peers = std::atoi(argv[i + 1]);
  }
  corvanta::bench::RaiseFileLimit();
  auto app = corvanta::bench::BenchApp::Start(peers);
  if (!app) return 1;
  std::printf("instances running:");
  for (const auto& m : app->started()) std::printf(" %s", m.c_str());
  std::printf("; DMR hotspots logged in: %zu\n", app->peers());

  const char* paths[] = {"/api/public/v1/overview", "/api/public/v1/liveness", "/api/public/v1/activity"};
  std::printf("%-28s %6s %10s %10s %10s %8s\n", "GET", "conns", "req/s", "p50 (us)", "p99 (us)", "errors");
  std::uint8_t seq = 1;
  for (const char* path : paths) {
    std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int conns : conn_counts) {
      app->talk(seq++);
      RunResult r = run(app->port(), request, conns, length);
      std::printf("%-28s %6d %10.0f %10.0f %10.0f %8llu\n", path, conns, r.requests / r.seconds, r.p50_us, r.p99_us,
                  static_cast<unsigned long long>(r.errors));
      std::fflush(stdout);
    }
  }
  return 0;
}
