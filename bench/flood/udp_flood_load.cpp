// UDP flood driver: how the server binary holds up against peers that never authenticate.
//
// It starts the binary (--binary, default the one built beside this tool) on a fresh database
// with one DMR and one QELB instance, then runs --floods identical floods of --seconds each,
// --settle seconds apart. A flood is --sockets UDP sockets (all on 127.0.0.1, or with
// --per-host each on an address of its own, 127.2.x.y) plus --forged sources written from one
// socket with forged source addresses (127.1.x.y), each source re-sending every 2 to 5 s:
//   --mode dmr:  "RPTL" + a repeater id of its own, never followed by the key;
//   --mode qelb: a Connect, never followed by the passphrase.
// Meanwhile a real client on 127.0.0.9 links every --probe-every seconds (a DMR hotspot's
// login, or a QELB client's Connect and passphrase) and must be admitted within 3 s.
//
// Reported per flood: the probes admitted within 3 s (N of M, slowest, median), the server's
// peak thread count and resident memory during the flood (sampled every 100 ms from /proc), its
// resident peak since start (VmHWM); and after each settle, its thread count and resident memory
// against those before the first flood.
//
// Usage: udp_flood_load [--binary PATH] [--mode dmr|qelb] [--sockets 4200] [--per-host]
//                       [--forged 0] [--seconds 45] [--probe-every 5] [--settle 30] [--floods 2]

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/flood_server.hpp"
#include "e2e/udp_flood.hpp"

using namespace corvanta;
using namespace corvanta::testing;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string binary = CORVANTA_BINARY;
  std::string mode = "dmr";
  std::size_t sockets = 4200;
  bool per_host = false;
  std::size_t forged = 0;
  int seconds = 45;
  int probe_every = 5;
  int settle = 30;
  int floods = 2;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--per-host") {
      o.per_host = true;
      continue;
    }
    if ((v = value()) == nullptr) return false;
    if (a == "--binary") o.binary = v;
    else if (a == "--mode") o.mode = v;
    else if (a == "--sockets") o.sockets = std::stoul(v);
    else if (a == "--forged") o.forged = std::stoul(v);
    else if (a == "--seconds") o.seconds = std::stoi(v);
    else if (a == "--probe-every") o.probe_every = std::stoi(v);
    else if (a == "--settle") o.settle = std::stoi(v);
    else if (a == "--floods") o.floods = std::stoi(v);
    else return false;
  }
  return o.mode == "dmr" || o.mode == "qelb";
}

// The highest thread count and resident memory of a process, sampled every 100 ms while it runs.
class PeakSampler {
 public:
  explicit PeakSampler(int pid) : pid_(pid), thread_([this] { run(); }) {}
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  std::size_t threads() const { return threads_; }
  std::size_t rss_kib() const { return rss_; }

 private:
  void run() {
    while (!stop_) {
      const ProcessFigures f = ReadProcessFigures(pid_);
      threads_ = std::max<std::size_t>(threads_, f.threads);
      rss_ = std::max<std::size_t>(rss_, f.rss_kib);
      std::this_thread::sleep_for(100ms);
    }
  }
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> threads_{0};
  std::atomic<std::size_t> rss_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: udp_flood_load [--binary PATH] [--mode dmr|qelb] [--sockets N] [--per-host] [--forged N]\n"
                 "                      [--seconds S] [--probe-every S] [--settle S] [--floods N]\n");
    return 2;
  }
  char dir_template[] = "/tmp/corvanta-flood-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  int rc = 0;
  {
    FloodServer server(o.binary, dir);
    if (!server.error().empty()) {
      std::fprintf(stderr, "server: %s\n", server.error().c_str());
      return 1;
    }
    const bool dmr = o.mode == "dmr";
    const std::uint16_t port = dmr ? server.dmr_port() : server.qelb_udp_port();
    std::this_thread::sleep_for(2s);
    const ProcessFigures before = ReadProcessFigures(server.pid());
    std::printf("mode %s: %zu sockets%s, %zu forged sources, each every 2-5 s; %d s per flood, %d s apart\n",
                o.mode.c_str(), o.sockets, o.per_host ? " (one address each)" : " (one host)", o.forged, o.seconds,
                o.settle);
    std::printf("before: threads %zu, rss %zu KiB\n", before.threads, before.rss_kib);

    std::uint32_t probe_id = 900;
    for (int round = 1; round <= o.floods; ++round) {
      FloodPlan plan;
      plan.server_port = port;
      plan.sockets = o.sockets;
      plan.socket_per_host = o.per_host;
      plan.forged = o.forged;
      plan.datagram = [dmr](std::size_t i) {
        return dmr ? DMRLoginRequest(static_cast<std::uint32_t>(100000 + i))
                   : QELBPacket(qelb::PacketType::Connect, "F" + std::to_string(i));
      };
      UdpFlood flood(std::move(plan));
      if (!flood.error().empty()) {
        std::fprintf(stderr, "flood: %s\n", flood.error().c_str());
        return 1;
      }
      std::vector<long long> took;  // ms; -1: not admitted within 3 s
      {
        PeakSampler peak(server.pid());
        flood.start();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
        std::this_thread::sleep_for(std::chrono::seconds(o.probe_every));
        while (std::chrono::steady_clock::now() < end) {
          const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(o.probe_every);
          const ProbeResult r = dmr ? ProbeDMRLogin(port, FloodServer::kDMRPassword, probe_id++, 3000ms)
                                    : ProbeQELBAdmission(port, FloodServer::kQELBPassphrase, 3000ms);
          took.push_back(r ? r->count() : -1);
          std::printf("  probe %zu: %s\n", took.size(),
                      r ? ("admitted in " + std::to_string(r->count()) + " ms").c_str() : "NOT admitted within 3 s");
          std::fflush(stdout);
          std::this_thread::sleep_until(std::min(next, end));
        }
        const std::string clients = dmr ? "corvanta_dmr_active_clients" : "corvanta_qelb_active_clients";
        const long long held = server.Sample(clients);
        flood.stop();
        const ProcessFigures now = ReadProcessFigures(server.pid());
        const std::size_t admitted = std::count_if(took.begin(), took.end(), [](long long t) { return t >= 0; });
        std::vector<long long> sorted = took;
        std::sort(sorted.begin(), sorted.end());
        std::printf(
            "flood %d: %llu datagrams sent; sessions at its end %lld; probes admitted within 3 s: %zu of %zu "
            "(slowest %lld ms, median %lld ms); peak threads %zu; peak rss %zu KiB; rss high-water mark %zu KiB\n",
            round, static_cast<unsigned long long>(flood.sent()), held, admitted, took.size(),
            sorted.empty() ? -1 : sorted.back(), sorted.empty() ? -1 : sorted[sorted.size() / 2], peak.threads(),
            peak.rss_kib(), now.rss_peak_kib);
        if (admitted != took.size()) rc = 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(o.settle));
      const ProcessFigures after = ReadProcessFigures(server.pid());
      std::printf("%d s after flood %d: threads %zu (before the first flood %zu), rss %zu KiB, high-water mark %zu KiB\n",
                  o.settle, round, after.threads, before.threads, after.rss_kib, after.rss_peak_kib);
      std::fflush(stdout);
    }
    server.process().signal(SIGTERM);
    server.process().wait(10s);
  }
  std::filesystem::remove_all(dir);
  return rc;
}
