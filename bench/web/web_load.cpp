// Load driver for the web server. Starts the application in this process with its
// administration listener on an ephemeral loopback port over a store in a temporary folder
// (50 running DMR instances, and 50 stored instances of each other mode for the dashboard, and
// one running YSF instance with 100 connected peers for the instance page and its view),
// signs one account in, and then,
// for each endpoint and connection count, runs that many keep-alive client connections (one
// thread each) for a fixed time, each sending its next request as soon as the previous answer
// is complete. Prints requests per second and latency p50/p99 per run. Traffic stays on
// 127.0.0.1; every run is bounded by its duration. The store holds 100 000 audit events, so
// the audit list is measured at its newest page and at a deep offset.
//
//   web_load [--duration-ms N] [--conns 1,16,64]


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

#include <sqlite3.h>

#include "core/allocator.hpp"
#include "app/app.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "storage/password.hpp"
#include "storage/store.hpp"
#include "web/server.hpp"
#include "http/keepalive_load.hpp"

namespace {

using namespace std::chrono;
using namespace corvanta::bench::http_load;
using corvanta::Deadline;

constexpr int kAuditEvents = 100000;

// Fills the audit trail straight through SQLite in one transaction: a hundred thousand
// single-row commits through the store would take minutes and measure nothing of interest.
bool fill_audit_trail(const std::filesystem::path& db) {
  sqlite3* conn = nullptr;
  if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) return false;
  sqlite3_busy_timeout(conn, 5000);
  bool ok = sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(conn,
                                "INSERT INTO audit_events (actor_user_id, action, resource_type, resource_id, result, "
                                "source_ip, details) VALUES (1, 'admin.instance.start', 'instance', ?1, 'success', "
                                "'192.0.2.1', 'mode=dmr')",
                                -1, &st, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < kAuditEvents; ++i) {
    std::string id = "instance-" + std::to_string(i % 500);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(conn);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  corvanta::ArrangeAllocator();  // the binary's own arrangement (src/main.cpp)
  milliseconds duration(2000);
  std::vector<int> conn_counts = {1, 16, 64};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--duration-ms") == 0) duration = milliseconds(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--conns") == 0) conn_counts = parse_list(argv[i + 1]);
  }

  char tmpl[] = "/tmp/corvanta-web-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path dir(tmpl);
  ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", "bench-bootstrap-secret", 1);
  int rc = 0;
  {
    auto store = corvanta::storage::Store::Open(Deadline::after(seconds(10)), "sqlite://" + (dir / "bench.db").string());
    if (!store) {
      std::fprintf(stderr, "open store: %s\n", store.error().message().c_str());
      return 1;
    }
    if (!fill_audit_trail(dir / "bench.db")) {
      std::fprintf(stderr, "fill audit trail failed\n");
      return 1;
    }
    auto hash = corvanta::storage::HashPassword("bench password 123");
    (void)(*store)->CreateAdminUser(Deadline::after(seconds(10)), "bench", *hash, true, false);
    (void)(*store)->GrantUserRole(Deadline::after(seconds(10)), "bench", "superadmin");
    // The dashboard counts 7 modes x 50 instances; the modes other than DMR only as stored rows.
    for (const char* mode : {"dstar", "m17", "nxdn", "p25", "ysf", "qelb"}) {
      for (int i = 0; i < 50; ++i) {
        (void)(*store)->CreateInstance(Deadline::after(seconds(10)), mode, std::string(mode) + "-" + std::to_string(i),
                                       false, corvanta::InstanceState::disabled);
      }
    }
    (void)(*store)->Close();

    corvanta::config::Config cfg = corvanta::config::defaultConfig();
    cfg.database.url = "sqlite://" + (dir / "bench.db").string();
    cfg.admin.listen = "127.0.0.1:0";
    cfg.public_api.enabled = false;
    cfg.metrics.enabled = false;
    // Every load connection comes from 127.0.0.1: lift the cap per client address.
    corvanta::app::AppOptions options;
    options.web.limits.max_connections_per_address = options.web.limits.max_connections;
    auto app = corvanta::app::App::New(corvanta::logging::Logger(), "bench", cfg, options);
    if (!app) {
      std::fprintf(stderr, "app: %s\n", app.error().message().c_str());
      return 1;
    }
    std::stop_source stop;
    std::thread serving([&] { (void)(*app)->Run(stop.get_token()); });
    while (!(*app)->admin_port()) std::this_thread::sleep_for(milliseconds(10));
    std::uint16_t port = *(*app)->admin_port();
    for (int i = 0; i < 50; ++i) {
      std::string name = "dmr-" + std::to_string(i);
      auto d = Deadline::after(seconds(10));
      (void)(*app)->CreateInstance(d, "dmr", name, true, 0, "");
      nlohmann::ordered_json settings = {{"listen_addr", "127.0.0.1:0"}, {"public_endpoint", ""},
                                         {"name", "BENCH"}, {"talk_tg", 91},
                                         {"module_command_base", 64000}, {"unlink_command", 64000},
                                         {"status_command", 65000}, {"user_control", true},
                                         {"password", "bench-hotspot-key"}, {"default_module", "A"}};
      (void)(*app)->UpdateDMRInstanceConfig(d, name, settings, 0, "");
      if (!(*app)->StartInstance(d, "dmr", name, 0, "")) std::fprintf(stderr, "start %s failed\n", name.c_str());
    }

    // One YSF instance with 100 peers, each a socket of its own that polls every few seconds so
    // that none expires while the runs last.
    std::uint16_t ysf_port = 0;
    {
      int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
      ysf_port = ntohs(a.sin_port);
      ::close(probe);
    }
    {
      auto d = Deadline::after(seconds(10));
      (void)(*app)->CreateInstance(d, "ysf", "ysf-100", true, 0, "");
      nlohmann::ordered_json settings = {{"designator", "54321"}, {"room_name", "BENCH"}, {"description", "web bench"},
                                         {"listen_addr", "127.0.0.1:" + std::to_string(ysf_port)},
                                         {"public_endpoint", ""}};
      if (!(*app)->UpdateInstanceConfig(d, "ysf", "ysf-100", settings, 0, "") ||
          !(*app)->StartInstance(d, "ysf", "ysf-100", 0, "")) {
        std::fprintf(stderr, "ysf instance failed to start\n");
      }
    }
    std::vector<int> peers;
    for (int i = 0; i < 100; ++i) peers.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto poll_peers = [&] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(ysf_port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        char poll[32];
        std::snprintf(poll, sizeof poll, "YSFPB%-9u", static_cast<unsigned>(i % 1000));
        ::sendto(peers[i], poll, 14, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    };
    poll_peers();
    std::atomic<bool> polling{true};
    std::thread poller([&] {
      while (polling) {
        for (int i = 0; i < 50 && polling; ++i) std::this_thread::sleep_for(milliseconds(100));
        poll_peers();
      }
    });
    std::this_thread::sleep_for(milliseconds(300));
    std::printf("ysf-100 peers connected: %zu\n",
                (*app)->ListModeClients(Deadline::after(seconds(5)), "ysf").size());

    // Sign in once over HTTP to get a session token for the authenticated endpoint.
    std::string body = R"({"username":"bench","password":"bench password 123"})";
    std::string login = "POST /api/admin/v2/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string token;
    {
      int fd = connect_loopback(port);
      ::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      std::string reply(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      auto at = reply.find("cor_admin_session=");
      if (at != std::string::npos) token = reply.substr(at + 18, 43);
      ::close(fd);
    }
    if (token.size() != 43) {
      std::fprintf(stderr, "login failed\n");
      rc = 1;
    } else {
      auto authed_get = [&](const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
      };
      struct Endpoint {
        const char* name;
        std::string request;
      } endpoints[] = {
          {"GET /healthz", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
          {"GET /api/admin/v2/account/profile (Bearer)", authed_get("/api/admin/v2/account/profile")},
          {"GET audit/events (newest 100 of 100k)", authed_get("/api/admin/v2/audit/events")},
          {"GET audit/events?offset=99900 (100 of 100k)", authed_get("/api/admin/v2/audit/events?offset=99900")},
          {"GET audit/events?limit=500&offset=50000", authed_get("/api/admin/v2/audit/events?limit=500&offset=50000")},
          {"GET /admin/ (start page)", authed_get("/admin/")},
          {"GET /admin/users (users page)", authed_get("/admin/users")},
          {"GET dmr/instances (50 running)", authed_get("/api/admin/v2/dmr/instances")},
          {"GET dmr/instances/dmr-25", authed_get("/api/admin/v2/dmr/instances/dmr-25")},
          {"GET dashboard/summary (7 x 50 instances)", authed_get("/api/admin/v2/dashboard/summary")},
          {"GET /admin/dmr (list page)", authed_get("/admin/dmr")},
          {"GET /admin/ysf/ysf-100 (instance page)", authed_get("/admin/ysf/ysf-100")},
          {"GET ysf/instances/ysf-100 (100 clients)", authed_get("/api/admin/v2/ysf/instances/ysf-100")},
      };
      std::printf("%-46s %6s %10s %10s %10s %8s\n", "endpoint", "conns", "req/s", "p50 (us)", "p99 (us)", "errors");
      for (const auto& e : endpoints) {
        for (int conns : conn_counts) {
          RunResult r = run(port, e.request, conns, duration);
          std::printf("%-46s %6d %10.0f %10.0f %10.0f %8llu\n", e.name, conns, r.requests / r.seconds, r.p50_us,
                      r.p99_us, static_cast<unsigned long long>(r.errors));
          std::fflush(stdout);
        }
      }
    }
    polling = false;
    poller.join();
    for (int fd : peers) ::close(fd);
    stop.request_stop();
    serving.join();
  }
  std::filesystem::remove_all(dir);
  return rc;
}
