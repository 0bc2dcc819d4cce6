// Flood driver: what stream connections that never authenticate cost the server binary, and
// whether a real client still gets in while they last.
//
// Starts the given server binary as the flood tests do (e2e/flood_server.hpp: a QELB instance
// with a passphrase on UDP, TCP, TLS, WebSocket and secure WebSocket, and a DMR instance), then
// for each round:
//   - opens --connections connections of --kind from --hosts loopback addresses (127.0.0.2
//     onwards, taken in turn), each through its TLS handshake and WebSocket upgrade and then
//     silent, with --openers threads side by side;
//   - meanwhile a real client from 127.255.0.9 links every --probe-every ms (Connect and the
//     passphrase, over each transport in turn) and must have its Ack within 3 s;
//   - samples the server's threads and resident memory from /proc every 20 ms;
//   - waits until the server has closed every flood connection, then until 30 s after the
//     flood was opened, and reads the thread count and resident memory there.
// Each round prints one line: connections up, closed at once, time to open, time until the
// server had closed them all, the probes (admitted / tried, slowest), the server's threads
// (before, peak, 30 s after) and memory (resident before, peak, 30 s after, and the process's
// high-water mark). After the last round one line gives the resident memory 30 s after each
// round and the peak of each round side by side, in MiB: whether what a flood leaves behind
// grows from round to round, and whether it is given back.
//
// The open-file limit is raised to its hard limit for the driver and the server (ulimit -Hn
// must allow about twice --connections).
//
// Usage: qelb_flood --binary build/release/corvanta [--kind tcp|tls|ws|wss] [--connections 4100]
//                   [--hosts 1] [--rounds 2] [--probe-every 1000] [--openers 16]


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stream_flood.hpp"
#include "testing/loopback_port.hpp"

using namespace corvanta;
using namespace corvanta::e2e;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string binary;
  StreamKind kind = StreamKind::tcp;
  std::size_t connections = 4100;
  std::uint32_t hosts = 1;
  int rounds = 2;
  std::chrono::milliseconds probe_every{1000};
  std::size_t openers = 16;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--binary") {
      o.binary = v;
    } else if (k == "--kind") {
      if (v == "tcp") o.kind = StreamKind::tcp;
      else if (v == "tls") o.kind = StreamKind::tls;
      else if (v == "ws") o.kind = StreamKind::ws;
      else if (v == "wss") o.kind = StreamKind::wss;
      else return false;
    } else if (k == "--connections") {
      o.connections = std::strtoul(v.c_str(), nullptr, 10);
    } else if (k == "--hosts") {
      o.hosts = static_cast<std::uint32_t>(std::max(1ul, std::strtoul(v.c_str(), nullptr, 10)));
    } else if (k == "--rounds") {
      o.rounds = std::atoi(v.c_str());
    } else if (k == "--openers") {
      o.openers = std::max(1ul, std::strtoul(v.c_str(), nullptr, 10));
    } else if (k == "--probe-every") {
      o.probe_every = std::chrono::milliseconds(std::strtol(v.c_str(), nullptr, 10));
    } else {
      return false;
    }
  }
  return !o.binary.empty() && argc % 2 == 1;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: qelb_flood --binary PATH [--kind tcp|tls|ws|wss] [--connections N] [--hosts N] "
                 "[--rounds N] [--probe-every MS] [--openers N]\n");
    return 2;
  }
  const unsigned long long open_files = testing::RaiseOpenFileLimit();

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qelb-flood-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int status = 0;
  {
    testing::FloodServer server(o.binary, dir);
    if (!server.error().empty()) {
      std::fprintf(stderr, "%s\n", server.error().c_str());
      status = 1;
    }
    const pid_t pid = status == 0 ? server.pid() : 0;
    ClientTls tls;
    std::vector<long> after_kib, peak_kib;
    std::printf("kind=%s connections=%zu hosts=%u open-file limit=%llu\n", std::string(KindName(o.kind)).c_str(),
                o.connections, o.hosts, open_files);
    for (int round = 1; status == 0 && round <= o.rounds; ++round) {
      const ProcessFigures before = FiguresOf(pid).value_or(ProcessFigures{});
      PeakSampler peak(pid, before);
      Prober prober(server, LoopbackHost(0xFF0009), tls, o.probe_every);

      const auto began = std::chrono::steady_clock::now();
      std::vector<int> fds = OpenSilentFlood(o.kind, StreamPort(server, o.kind), 2, o.hosts, o.connections, tls, o.openers);
      const auto opened = std::chrono::steady_clock::now();
      std::size_t up = 0, closed_at_once = 0;
      std::this_thread::sleep_for(1s);
      for (int fd : fds) {
        if (fd < 0) continue;
        ++up;
        if (ClosedByServer(fd)) ++closed_at_once;
      }
      // Until the server has closed every one (or a minute has passed).
      std::chrono::steady_clock::time_point all_closed{};
      while (std::chrono::steady_clock::now() - opened < 60s) {
        if (std::all_of(fds.begin(), fds.end(), [](int fd) { return fd < 0 || ClosedByServer(fd); })) {
          all_closed = std::chrono::steady_clock::now();
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      std::this_thread::sleep_until(opened + 30s);
      const ProcessFigures after = FiguresOf(pid).value_or(ProcessFigures{});
      prober.stop();
      peak.stop();
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
      std::printf(
          "round %d: up %zu, closed at once %zu, opened in %.1f s, all closed by the server %s%.1f s after the "
          "opening; probes admitted within 3 s %zu/%zu (slowest %lld ms); threads %ld before, peak %ld, %ld 30 s "
          "after; RSS %ld KiB before, peak %ld KiB, %ld KiB 30 s after, high-water mark %ld KiB\n",
          round, up, closed_at_once, seconds(opened - began),
          all_closed == std::chrono::steady_clock::time_point{} ? "(not) " : "",
          all_closed == std::chrono::steady_clock::time_point{} ? 60.0 : seconds(all_closed - opened),
          prober.tried() - prober.refused().size(), prober.tried(), static_cast<long long>(prober.slowest().count()),
          before.threads, peak.threads(), after.threads, before.rss_kib, peak.rss_kib(), after.rss_kib,
          after.peak_rss_kib);
      std::fflush(stdout);
      after_kib.push_back(after.rss_kib);
      peak_kib.push_back(peak.rss_kib());
    }
    if (!after_kib.empty()) {
      std::string after_text, peak_text;
      for (std::size_t i = 0; i < after_kib.size(); ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%.1f", i == 0 ? "" : " | ", after_kib[i] / 1024.0);
        after_text += buf;
        std::snprintf(buf, sizeof buf, "%s%.1f", i == 0 ? "" : " | ", peak_kib[i] / 1024.0);
        peak_text += buf;
      }
      std::printf("%s, %u hosts: RSS 30 s after rounds 1-%zu (MiB): %s; peaks (MiB): %s\n",
                  std::string(KindName(o.kind)).c_str(), o.hosts, after_kib.size(), after_text.c_str(),
                  peak_text.c_str());
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
