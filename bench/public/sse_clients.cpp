// Event-stream driver: the application (one instance of every built-in mode, 1000 DMR
// hotspots) runs in a child process; this process opens N overview streams on its public
// listener, each from a loopback address of its own (127.0.1.1 onwards, so the listener's bound
// on connections per address counts each as the client it stands for), and reads them all from
// one epoll loop for the run's length. It prints the child's resident memory over time, its CPU
// seconds per second, the gaps between a client's snapshots (which should all be 2 s +- 0.5 s)
// and how many streams ended early.
//
//   public_sse_clients [--clients 1000] [--seconds 60] [--peers 1000] [--path /api/public/v1/events/overview]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/allocator.hpp"
#include "bench_app.hpp"
#include "testing/loopback_source.hpp"

namespace {

using namespace std::chrono;

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long threads_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

struct Stream {
  int fd = -1;
  std::string pending;  // bytes not yet scanned for a whole event
  steady_clock::time_point last{};
  bool open = false;
  bool answered = false;  // the answer's status line has come
  std::uint64_t events = 0;
};

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  corvanta::ArrangeAllocator();  // the binary's own arrangement (src/main.cpp)
  int clients = 1000, secs = 60, peers = 1000;
  std::string path = "/api/public/v1/events/overview";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) secs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--peers") == 0) peers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--path") == 0) path = argv[i + 1];
  }
  corvanta::testing::RaiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);

  int to_parent[2], to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    auto app = corvanta::bench::BenchApp::Start(peers);
    std::uint16_t port = app ? app->port() : 0;
    std::string hello = std::to_string(port) + " " + std::to_string(app ? app->peers() : 0);
    for (const auto& m : app ? app->started() : std::vector<std::string>{}) hello += " " + m;
    hello += "\n";
    [[maybe_unused]] auto n = ::write(to_parent[1], hello.data(), hello.size());
    // Keep one call current while the parent measures; end when it closes the pipe.
    std::uint8_t seq = 1;
    for (;;) {
      pollfd p{to_child[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) != 0) break;
      if (app) app->talk(seq++);
    }
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char buf[512] = {};
  ssize_t got = ::read(to_parent[0], buf, sizeof buf - 1);
  int port = got > 0 ? std::atoi(buf) : 0;
  if (port == 0) {
    std::fprintf(stderr, "the application did not start\n");
    return 1;
  }
  std::printf("server pid %d; port, hotspots, modes: %s", child, buf);
  long rss_idle = rss_kib(child);
  long threads_idle = threads_of(child);

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Stream> streams(static_cast<std::size_t>(clients));
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> gaps_ms;
  gaps_ms.reserve(static_cast<std::size_t>(clients) * static_cast<std::size_t>(secs) / 2 + 16);
  std::uint64_t heartbeats = 0;
  int answered = 0, refused = 0;
  std::vector<char> rbuf(1 << 16);
  epoll_event evs[256];
  // One wait for what the streams have sent, taken in.
  auto pump = [&] {
    int n = ::epoll_wait(ep, evs, 256, 100);
    auto now = steady_clock::now();
    for (int k = 0; k < n; ++k) {
      Stream& s = streams[evs[k].data.u32];
      ssize_t r = ::recv(s.fd, rbuf.data(), rbuf.size(), MSG_DONTWAIT);
      if (r <= 0) {
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
          s.open = false;
        }
        continue;
      }
      s.pending.append(rbuf.data(), static_cast<std::size_t>(r));
      if (!s.answered && s.pending.size() >= 12) {
        s.answered = true;
        ++answered;
        if (!s.pending.starts_with("HTTP/1.1 200")) ++refused;
      }
      for (;;) {
        auto ev = s.pending.find("event: snapshot\n");
        auto hb = s.pending.find(": heartbeat\n\n");
        if (hb != std::string::npos && (ev == std::string::npos || hb < ev)) {
          ++heartbeats;
          s.pending.erase(0, hb + 13);
          continue;
        }
        if (ev == std::string::npos) break;
        auto stop = s.pending.find("\n\n", ev);
        if (stop == std::string::npos) break;
        if (s.events > 0) gaps_ms.push_back(duration<double, std::milli>(now - s.last).count());
        s.last = now;
        ++s.events;
        s.pending.erase(0, stop + 2);
      }
    }
  };
  // The streams are opened in batches, each answered before the next is opened, as clients
  // that come over time would be: a burst of a thousand requests at once would meet the
  // listener's bound on connections still waiting for their answer.
  constexpr int kBatch = 100;
  for (int first = 0; first < clients; first += kBatch) {
    const int last = std::min(clients, first + kBatch);
    int opened = 0;
    for (int i = first; i < last; ++i) {
      Stream& s = streams[static_cast<std::size_t>(i)];
      // Each stream from an address of its own, as each would be from a client of its own.
      s.fd = corvanta::testing::SocketFrom(SOCK_STREAM, corvanta::testing::LoopbackHost(0x0101 + static_cast<std::uint32_t>(i)));
      const sockaddr_in a = corvanta::testing::V4(INADDR_LOOPBACK, static_cast<std::uint16_t>(port));
      if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
          ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        continue;
      }
      s.open = true;
      ++opened;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    }
    const int want = answered + opened;
    const auto until = steady_clock::now() + seconds(10);
    while (answered < want && steady_clock::now() < until) pump();
  }
  // What came while opening is not measured.
  gaps_ms.clear();
  heartbeats = 0;

  auto start = steady_clock::now();
  auto end = start + seconds(secs);
  auto next_sample = start + seconds(10);
  double cpu0 = cpu_seconds(child);
  std::printf("%8s %12s %8s\n", "t (s)", "RSS (MiB)", "threads");
  std::printf("%8s %12.1f %8ld   (before the streams)\n", "-", rss_idle / 1024.0, threads_idle);
  std::printf("%8s %12.1f %8ld   (the streams open)\n", "0", rss_kib(child) / 1024.0, threads_of(child));
  while (steady_clock::now() < end) {
    pump();
    auto now = steady_clock::now();
    if (now >= next_sample) {
      std::printf("%8.0f %12.1f %8ld\n", duration<double>(now - start).count(), rss_kib(child) / 1024.0,
                  threads_of(child));
      std::fflush(stdout);
      next_sample += seconds(10);
    }
  }
  double elapsed = duration<double>(steady_clock::now() - start).count();
  double cpu = cpu_seconds(child) - cpu0;
  int open = 0;
  std::uint64_t events = 0;
  for (const auto& s : streams) {
    open += s.open;
    events += s.events;
  }
  std::size_t within = static_cast<std::size_t>(
      std::count_if(gaps_ms.begin(), gaps_ms.end(), [](double g) { return g >= 1500 && g <= 2500; }));
  std::printf("clients %d, answered %d, refused %d, still open %d, snapshots %llu, heartbeats %llu\n", clients,
              answered, refused, open, static_cast<unsigned long long>(events),
              static_cast<unsigned long long>(heartbeats));
  std::printf("server CPU %.3f s per second (%.1f%% of one core)\n", cpu / elapsed, 100 * cpu / elapsed);
  std::size_t count = gaps_ms.size();
  std::printf("gap between a client's snapshots (ms): min %.0f p1 %.0f p50 %.0f p99 %.0f max %.0f; within 2 s +- 0.5 s: "
              "%zu of %zu\n",
              pct(gaps_ms, 0), pct(gaps_ms, 0.01), pct(gaps_ms, 0.5), pct(gaps_ms, 0.99), pct(gaps_ms, 1.0), within,
              count);
  for (auto& s : streams) {
    if (s.fd >= 0) ::close(s.fd);
  }
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
