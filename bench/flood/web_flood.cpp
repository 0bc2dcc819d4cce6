// Driver against the server binary, started as the flood drivers start it (e2e/flood_server.hpp,
// here with its administration and public listeners): the throughput of the large answers, and
// what bursts of work on the HTTP listeners and linked stream clients leave in its memory.
//
//   --what answers   100 DMR hotspots linked to the DMR instance (kept alive), then for each
//                    connection count keep-alive clients (each from a loopback address of its
//                    own) on GET /api/admin/v2/dmr/instances (signed in, Bearer) and on the
//                    unauthenticated GET /api/public/v1/instances/dmr/flood: requests per
//                    second, latency p50/p99, and the server's CPU time per request.
//   --what events    per round, 2000 event streams (GET /api/public/v1/events/overview) from
//                    --hosts addresses, held 10 s and closed.
//   --what bodies    per round, 20000 requests with 1 MiB bodies over 32 keep-alive connections
//                    from 32 addresses: a login whose body is no JSON (400 "invalid request body",
//                    the body read whole).
//   --what bodies-auth  the same, signed in (Bearer): POST /api/admin/v2/users, whose body is
//                    read whole and is no JSON (400 "invalid request body").
//   --what bodies-refused  the same POST without credentials: refused (401) before its body is
//                    read; too large to drain, so the server closes each such connection and
//                    reads the body away before it does (one connection per request).
//   --what linked    per round, 4000 secure WebSocket clients from --hosts addresses that link
//                    (Connect and the passphrase) and then all reset their connections at once.
// For the floods each round prints the server's threads and resident memory before, at the
// peak and 30 s after the flood ended, and the last line the memory 30 s after each round.
//
// Usage: web_flood --binary build/release/corvanta
//                  --what answers|events|bodies|bodies-auth|bodies-refused|linked
//                  [--rounds 5] [--conns 1,4,16,64] [--duration-ms 10000] [--hotspots 100]
//                  [--hosts 200] [--requests 20000]


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dmr_peer.hpp"
#include "e2e/stream_flood.hpp"
#include "testing/loopback_port.hpp"
#include "http/keepalive_load.hpp"

using namespace corvanta;
using namespace corvanta::e2e;
using namespace std::chrono_literals;
namespace load = corvanta::bench::http_load;

namespace {

struct Options {
  std::string binary;
  std::string what;
  int rounds = 5;
  std::vector<int> conns = {1, 4, 16, 64};
  std::chrono::milliseconds duration{10000};
  int hotspots = 100;
  // The loopback addresses the event streams and the linked clients come from, taken in turn.
  int hosts = 200;
  int requests = 20000;  // per round of the large-body floods
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--binary") o.binary = v;
    else if (k == "--what") o.what = v;
    else if (k == "--rounds") o.rounds = std::atoi(v.c_str());
    else if (k == "--conns") o.conns = load::parse_list(v.c_str());
    else if (k == "--duration-ms") o.duration = std::chrono::milliseconds(std::atol(v.c_str()));
    else if (k == "--hotspots") o.hotspots = std::atoi(v.c_str());
    else if (k == "--hosts") o.hosts = std::max(1, std::atoi(v.c_str()));
    else if (k == "--requests") o.requests = std::atoi(v.c_str());
    else return false;
  }
  return !o.binary.empty() && argc % 2 == 1 &&
         (o.what == "answers" || o.what == "events" || o.what == "bodies" || o.what == "bodies-auth" ||
          o.what == "bodies-refused" || o.what == "linked");
}

// The process's user and system CPU time in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Writes all of `data`; false when the peer is gone.
bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Sends `request` and reads until `marker` has arrived (or the peer is done); what was read.
std::string SendAndReadUntil(int fd, const std::string& request, std::string_view marker) {
  std::string got;
  if (!SendAll(fd, request.data(), request.size())) return got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Signs the administrator in; its session token, or empty.
std::string SignIn(std::uint16_t port) {
  const std::string body = std::string(R"({"username":")") + testing::FloodServer::kAdminUser +
                           R"(","password":")" + testing::FloodServer::kAdminPassword + R"("})";
  const std::string login = "POST /api/admin/v2/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                            "application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = load::connect_loopback(port);
  if (fd < 0) return "";
  const std::string reply = SendAndReadUntil(fd, login, "\r\n\r\n");
  ::close(fd);
  const auto at = reply.find("cor_admin_session=");
  if (at == std::string::npos) return "";
  const auto end = reply.find(';', at);
  return reply.substr(at + 18, end == std::string::npos ? std::string::npos : end - at - 18);
}

int Answers(testing::FloodServer& server, const Options& o) {
  // The hotspots, each a socket of its own, pinged every 5 s so that none expires.
  std::vector<std::unique_ptr<testing::DMRPeer>> peers;
  for (int i = 0; i < o.hotspots; ++i) {
    auto p = std::make_unique<testing::DMRPeer>(server.dmr_port(), 310000 + static_cast<std::uint32_t>(i));
    if (p->login(testing::FloodServer::kDMRPassword) && p->configure("F" + std::to_string(310000 + i))) {
      peers.push_back(std::move(p));
    }
  }
  std::atomic<bool> pinging{true};
  std::thread pinger([&] {
    while (pinging) {
      for (auto& p : peers) {
        std::vector<std::uint8_t> ping = {'R', 'P', 'T', 'P', 'I', 'N', 'G'};
        const std::uint32_t id = p->id();
        ping.insert(ping.end(), {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                 static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
        p->send(ping);
      }
      for (int i = 0; i < 50 && pinging; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  const std::string token = SignIn(server.admin_port());
  std::printf("hotspots linked: %zu; signed in: %s\n", peers.size(), token.empty() ? "no" : "yes");
  int status = token.empty() ? 1 : 0;
  struct Endpoint {
    const char* name;
    std::uint16_t port;
    std::string request;
  };
  const Endpoint endpoints[] = {
      {"admin GET dmr/instances", server.admin_port(),
       "GET /api/admin/v2/dmr/instances HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n"},
      {"public GET instances/dmr/flood", server.public_port(),
       "GET /api/public/v1/instances/dmr/flood HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  std::printf("%-32s %6s %10s %10s %10s %14s %8s\n", "endpoint", "conns", "req/s", "p50 (us)", "p99 (us)",
              "CPU/req (ms)", "errors");
  for (const Endpoint& e : endpoints) {
    for (int conns : o.conns) {
      if (status != 0) break;
      const double cpu0 = CpuSeconds(server.pid());
      const load::RunResult r = load::run(e.port, e.request, conns, o.duration, testing::LoopbackHost(0x0201));
      const double cpu = CpuSeconds(server.pid()) - cpu0;
      std::printf("%-32s %6d %10.0f %10.0f %10.0f %14.2f %8llu\n", e.name, conns, r.requests / r.seconds, r.p50_us,
                  r.p99_us, r.requests == 0 ? 0.0 : cpu * 1000.0 / static_cast<double>(r.requests),
                  static_cast<unsigned long long>(r.errors));
      std::fflush(stdout);
    }
  }
  pinging = false;
  pinger.join();
  return status;
}

// 2000 event streams from `hosts` addresses, each through its answer's header and first event;
// held 10 s, then closed. What came up.
std::string EventStreams(testing::FloodServer& server, int hosts) {
  constexpr int kStreams = 2000, kOpeners = 16;
  std::vector<int> fds(kStreams, -1);
  std::atomic<int> up{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < kOpeners; ++t) {
    openers.emplace_back([&, t] {
      const std::string get = "GET /api/public/v1/events/overview HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: "
                              "text/event-stream\r\n\r\n";
      for (int i = t; i < kStreams; i += kOpeners) {
        const int fd = load::connect_loopback(server.public_port(), testing::LoopbackHost(0x0301 + i % hosts));
        if (fd < 0) continue;
        const std::string got = SendAndReadUntil(fd, get, "event: snapshot");
        if (got.starts_with("HTTP/1.1 200") && got.find("event: snapshot") != std::string::npos) ++up;
        fds[static_cast<std::size_t>(i)] = fd;
      }
    });
  }
  for (auto& t : openers) t.join();
  std::this_thread::sleep_for(10s);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return std::to_string(up.load()) + "/" + std::to_string(kStreams) + " streams up";
}

// `requests` (20000) requests with a 1 MiB body that is no JSON over 32 keep-alive connections (reopened
// when the server closes one): `head` without its Content-Length, and the status expected
// ("400", "401"). What they got.
std::string LargeBodies(testing::FloodServer& server, int requests, const std::string& request_head,
                        std::string_view expected) {
  constexpr int kConns = 32;
  const std::string body(1 << 20, 'x');
  const std::string head = request_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string status_line = "HTTP/1.1 " + std::string(expected);
  std::atomic<int> answered{0}, refused{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConns; ++c) {
    clients.emplace_back([&, c] {
      int fd = -1;
      std::string buf;
      for (int i = c; i < requests; i += kConns) {
        if (fd < 0) {
          fd = load::connect_loopback(server.admin_port(), testing::LoopbackHost(0x0401 + c));
          buf.clear();
        }
        if (fd < 0 || !SendAll(fd, head.data(), head.size()) || !SendAll(fd, body.data(), body.size())) {
          ++failed;
          if (fd >= 0) ::close(fd);
          fd = -1;
          continue;
        }
        // One answer: header, then its Content-Length of body.
        bool ok = false;
        for (;;) {
          const auto end = buf.find("\r\n\r\n");
          if (end != std::string::npos) {
            std::size_t length = 0;
            const auto cl = buf.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
            if (buf.size() >= end + 4 + length) {
              (buf.starts_with(status_line) ? answered : refused)++;
              const bool close = buf.substr(0, end).find("Connection: close") != std::string::npos;
              buf.erase(0, end + 4 + length);
              ok = !close;
              break;
            }
          }
          char chunk[16384];
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) {
            ++failed;
            break;
          }
          buf.append(chunk, static_cast<std::size_t>(n));
        }
        if (!ok) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  return std::to_string(answered.load()) + " answered " + std::string(expected) + ", " +
         std::to_string(refused.load()) + " other, " +
         std::to_string(failed.load()) + " failed";
}

// 4000 secure WebSocket clients from `hosts` addresses that link, then all reset at once.
std::string LinkedReset(testing::FloodServer& server, const ClientTls& tls, int hosts) {
  constexpr int kClients = 4000, kOpeners = 16;
  std::vector<int> fds(kClients, -1);
  std::vector<std::thread> openers;
  for (int t = 0; t < kOpeners; ++t) {
    openers.emplace_back([&, t] {
      const qelb::Bytes phrase(reinterpret_cast<const std::uint8_t*>(testing::FloodServer::kQELBPassphrase),
                               std::strlen(testing::FloodServer::kQELBPassphrase));
      for (int i = t; i < kClients; i += kOpeners) {
        StreamLink l(StreamKind::wss, server.qelb_wss_port(), testing::LoopbackHost(0x0501 + i % hosts), tls, 5000ms);
        if (!l.up()) continue;
        const qelb::Callsign call = qelb::CallsignFromString("F" + std::to_string(i));
        auto connect = qelb::BuildPacket(1, qelb::PacketType::Connect, 0, 0, 0, 0, 0, call, {});
        auto auth = qelb::BuildPacket(1, qelb::PacketType::Auth, 0, 0, 0, 0, 0, call, phrase);
        if (!connect || !auth || !l.send(*connect) || !l.receive() || !l.send(*auth)) continue;
        auto ack = l.receive();
        if (!ack || ack->size() < 6 || (*ack)[5] != static_cast<std::uint8_t>(qelb::PacketType::Ack)) continue;
        fds[static_cast<std::size_t>(i)] = l.release();
      }
    });
  }
  for (auto& t : openers) t.join();
  int linked = 0;
  for (int fd : fds) {
    if (fd < 0) continue;
    ++linked;
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return std::to_string(linked) + "/" + std::to_string(kClients) + " linked, then reset";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: web_flood --binary PATH --what answers|events|bodies|bodies-auth|bodies-refused|linked [--rounds N] [--conns 1,4,16,64] "
                 "[--duration-ms MS] [--hotspots N] [--hosts N] [--requests N]\n");
    return 2;
  }
  testing::RaiseOpenFileLimit();

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("web-flood-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int status = 0;
  {
    testing::FloodServer server(o.binary, dir, true);
    if (!server.error().empty()) {
      std::fprintf(stderr, "%s\n", server.error().c_str());
      status = 1;
    } else if (o.what == "answers") {
      status = Answers(server, o);
    } else {
      const pid_t pid = server.pid();
      ClientTls tls;
      // The large-body forms: a login (no credentials needed), the same signed in, and refused.
      const std::string token = o.what == "bodies-auth" ? SignIn(server.admin_port()) : std::string();
      const std::string json_post = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
      const std::string login = "POST /api/admin/v2/auth/login HTTP/1.1\r\n" + json_post;
      const std::string create_user = "POST /api/admin/v2/users HTTP/1.1\r\n" + json_post;
      if (o.what == "bodies-auth" && token.empty()) {
        std::fprintf(stderr, "could not sign in\n");
        status = 1;
      }
      auto flood = [&]() -> std::string {
        if (o.what == "events") return EventStreams(server, o.hosts);
        if (o.what == "bodies") return LargeBodies(server, o.requests, login, "400");
        if (o.what == "bodies-auth") {
          return LargeBodies(server, o.requests, create_user + "Authorization: Bearer " + token + "\r\n", "400");
        }
        if (o.what == "bodies-refused") return LargeBodies(server, o.requests, create_user, "401");
        return LinkedReset(server, tls, o.hosts);
      };
      std::vector<long> after_kib;
      for (int round = 1; status == 0 && round <= o.rounds; ++round) {
        const ProcessFigures before = FiguresOf(pid).value_or(ProcessFigures{});
        PeakSampler peak(pid, before);
        const auto began = std::chrono::steady_clock::now();
        const std::string what = flood();
        const auto ended = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(ended + 30s);
        const ProcessFigures after = FiguresOf(pid).value_or(ProcessFigures{});
        peak.stop();
        std::printf("round %d: %s in %.1f s; threads %ld before, peak %ld, %ld 30 s after; RSS %ld KiB before, "
                    "peak %ld KiB, %ld KiB 30 s after\n",
                    round, what.c_str(), std::chrono::duration<double>(ended - began).count(), before.threads,
                    peak.threads(), after.threads, before.rss_kib, peak.rss_kib(), after.rss_kib);
        std::fflush(stdout);
        after_kib.push_back(after.rss_kib);
      }
      std::string text;
      for (std::size_t i = 0; i < after_kib.size(); ++i) {
        char b[32];
        std::snprintf(b, sizeof b, "%s%.1f", i == 0 ? "" : " | ", after_kib[i] / 1024.0);
        text += b;
      }
      std::printf("%s: RSS 30 s after rounds 1-%zu (MiB): %s\n", o.what.c_str(), after_kib.size(), text.c_str());
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
