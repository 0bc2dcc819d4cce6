// Load driver for the public listener: the application with one instance of every built-in
// mode and 1000 DMR hotspots logged in, the rate limit off, and keep-alive clients (one thread
// each) that send their next request as soon as the previous answer is complete. Prints
// requests per second and latency p50/p99 per endpoint and connection count. Loopback only:
// each connection comes from an address of its own (127.0.1.1 onwards), as many clients would,
// so the listener's bound on connections per address does not turn them away.
//
//   public_load [--duration-ms N] [--conns 16,64] [--peers 1000]

#include <cstring>

#include "core/allocator.hpp"
#include "bench_app.hpp"
#include "http/keepalive_load.hpp"

using namespace std::chrono;
using namespace corvanta::bench::http_load;

int main(int argc, char** argv) {
  corvanta::ArrangeAllocator();  // the binary's own arrangement (src/main.cpp)
  milliseconds length(3000);
  std::vector<int> conn_counts = {16, 64};
  int peers = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--duration-ms") == 0) length = milliseconds(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--conns") == 0) conn_counts = parse_list(argv[i + 1]);
    if (std::strcmp(argv[i], "--peers") == 0) peers = std::atoi(argv[i + 1]);
  }
  corvanta::testing::RaiseOpenFileLimit();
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
      RunResult r = run(app->port(), request, conns, length, corvanta::testing::LoopbackHost(0x0101));
      std::printf("%-28s %6d %10.0f %10.0f %10.0f %8llu\n", path, conns, r.requests / r.seconds, r.p50_us, r.p99_us,
                  static_cast<unsigned long long>(r.errors));
      std::fflush(stdout);
    }
  }
  return 0;
}
