#pragma once
// The server binary as the flood tests and the flood drivers run it: a fresh database in a
// folder of its own with one DMR instance and one QELB instance (with a passphrase; UDP, TCP,
// TLS, WebSocket and secure WebSocket, with a certificate made for the run) on free loopback
// ports, the metrics listener, and nothing else; with `web`, also the administration listener
// (with an administrator, kAdminUser, whose password needs no rotation) and the public listener
// (rate limit off) on free loopback ports. Header-only, no test framework.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.hpp"
#include "metrics/http_client.hpp"
#include "modes/qelb/tls_files.hpp"
#include "storage/dmr_settings.hpp"
#include "storage/password.hpp"
#include "storage/qelb_settings.hpp"
#include "storage/store.hpp"
#include "testing/loopback_port.hpp"

namespace corvanta::testing {

class FloodServer {
 public:
  static constexpr const char* kBootstrapPassword = "flood-bootstrap-password";
  static constexpr const char* kDMRPassword = "flood-dmr-password";
  static constexpr const char* kQELBPassphrase = "flood-qelb-passphrase";
  static constexpr const char* kAdminUser = "flood-admin";
  static constexpr const char* kAdminPassword = "flood admin password";

  // Seeds the database in `dir` (which must exist) and starts `binary` on it. error() tells
  // what failed; empty once the metrics listener answers.
  FloodServer(const std::string& binary, const std::filesystem::path& dir, bool web = false)
      : dir_(dir), web_(web), tls_(qelb::test::WriteSelfSigned(dir.string())) {
    {
      // Ports that were free a moment ago, all different: held together, then let go.
      HeldUDPPort dmr, qelb_udp;
      HeldPort metrics(SOCK_STREAM, INADDR_LOOPBACK, 0), qelb_tcp(SOCK_STREAM, INADDR_LOOPBACK, 0),
          qelb_tls(SOCK_STREAM, INADDR_LOOPBACK, 0), qelb_ws(SOCK_STREAM, INADDR_LOOPBACK, 0),
          qelb_wss(SOCK_STREAM, INADDR_LOOPBACK, 0), admin(SOCK_STREAM, INADDR_LOOPBACK, 0),
          public_api(SOCK_STREAM, INADDR_LOOPBACK, 0);
      metrics_port_ = metrics.port();
      if (web_) {
        admin_port_ = admin.port();
        public_port_ = public_api.port();
      }
      dmr_port_ = dmr.port();
      qelb_udp_port_ = qelb_udp.port();
      qelb_tcp_port_ = qelb_tcp.port();
      qelb_tls_port_ = qelb_tls.port();
      qelb_ws_port_ = qelb_ws.port();
      qelb_wss_port_ = qelb_wss.port();
    }
    const std::filesystem::path db = dir_ / "corvanta.db";
    error_ = Seed(db);
    if (!error_.empty()) return;
    const std::filesystem::path config = dir_ / "corvanta.toml";
    std::ofstream(config) << "[logging]\nlevel = \"warn\"\nformat = \"json\"\n"
                          << "[database]\nurl = \"sqlite://" << db.string() << "\"\n"
                          << (web_ ? "[admin]\nenabled = true\nlisten = \"127.0.0.1:" + std::to_string(admin_port_) +
                                         "\"\n[public_api]\nenabled = true\nlisten = \"127.0.0.1:" +
                                         std::to_string(public_port_) +
                                         "\"\nrate_limit_per_minute = 0\nrate_limit_burst = 0\n"
                                   : std::string("[admin]\nenabled = false\n[public_api]\nenabled = false\n"))
                          << "[metrics]\nlisten = \"127.0.0.1:" << metrics_port_ << "\"\n";
    process_ = std::make_unique<ChildProcess>(
        binary, std::vector<std::string>{"-config", config.string()},
        std::vector<std::string>{std::string("COR_ADMIN_BOOTSTRAP_PASSWORD=") + kBootstrapPassword}, dir_);
    if (Metrics(std::chrono::seconds(30)).empty()) error_ = "the server did not come up: " + process_->err();
  }

  const std::string& error() const { return error_; }
  ChildProcess& process() { return *process_; }
  int pid() const { return process_->pid(); }
  std::uint16_t dmr_port() const { return dmr_port_; }
  std::uint16_t qelb_udp_port() const { return qelb_udp_port_; }
  std::uint16_t qelb_tcp_port() const { return qelb_tcp_port_; }
  std::uint16_t qelb_tls_port() const { return qelb_tls_port_; }
  std::uint16_t qelb_ws_port() const { return qelb_ws_port_; }  // path "/qelb"
  std::uint16_t qelb_wss_port() const { return qelb_wss_port_; }
  // With `web` only.
  std::uint16_t admin_port() const { return admin_port_; }
  std::uint16_t public_port() const { return public_port_; }

  // The /metrics text, waiting up to `wait` for the listener; empty when it never answered.
  std::string Metrics(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      auto reply = HttpGet(metrics_port_, "/metrics");
      if (reply && reply->status == 200) return reply->body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until && process_->running());
    return "";
  }

  // The value of one metrics line (its name and labels as written), or -1.
  long long Sample(std::string_view series) {
    const std::string body = Metrics();
    const std::string head = std::string(series) + " ";
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t end = body.find('\n', at);
      const std::string_view line(body.data() + at, (end == std::string::npos ? body.size() : end) - at);
      if (line.substr(0, head.size()) == head) return std::stoll(std::string(line.substr(head.size())));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return -1;
  }

 private:
  std::string Seed(const std::filesystem::path& db) {
    using namespace std::chrono_literals;
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", kBootstrapPassword, 1);
    auto store = storage::Store::Open(Deadline::after(10s), "sqlite://" + db.string());
    if (!store) return store.error().message();
    storage::DMRInstanceConfigRecord d;
    d.instance = "flood";
    d.listen_addr = "127.0.0.1:" + std::to_string(dmr_port_);
    d.name = "FLOOD";
    d.talk_tg = 9;
    d.module_command_base = 64000;
    d.unlink_command = 64000;
    d.status_command = 65000;
    d.password = kDMRPassword;
    d.default_module = "A";
    storage::QELBInstanceConfigRecord q;
    q.instance = "flood";
    q.udp_listen_addr = "127.0.0.1:" + std::to_string(qelb_udp_port_);
    q.tcp_listen_addr = "127.0.0.1:" + std::to_string(qelb_tcp_port_);
    q.tls_listen_addr = "127.0.0.1:" + std::to_string(qelb_tls_port_);
    q.ws_listen_addr = "127.0.0.1:" + std::to_string(qelb_ws_port_);
    q.wss_listen_addr = "127.0.0.1:" + std::to_string(qelb_wss_port_);
    q.cert_file = tls_.cert;
    q.key_file = tls_.key;
    q.name = "FLOOD";
    q.shared_passphrase = kQELBPassphrase;
    for (const char* mode : {"dmr", "qelb"}) {
      if (auto r = (*store)->CreateInstance(Deadline::after(5s), mode, "flood", true, InstanceState::stopped); !r) {
        return r.error().message();
      }
    }
    if (auto r = storage::DMRSettingsRows().Upsert(**store, Deadline::after(5s), d); !r) return r.error().message();
    if (auto r = storage::QELBSettingsRows().Upsert(**store, Deadline::after(5s), q); !r) return r.error().message();
    if (web_) {
      auto hash = storage::HashPassword(kAdminPassword);
      if (!hash) return hash.error().message();
      if (auto r = (*store)->CreateAdminUser(Deadline::after(5s), kAdminUser, *hash, true, false); !r) {
        return r.error().message();
      }
      if (auto r = (*store)->GrantUserRole(Deadline::after(5s), kAdminUser, "superadmin"); !r) {
        return r.error().message();
      }
    }
    if (auto r = (*store)->Close(); !r) return r.error().message();
    return "";
  }

  std::filesystem::path dir_;
  bool web_ = false;
  qelb::test::TlsFiles tls_;
  std::uint16_t metrics_port_ = 0;
  std::uint16_t dmr_port_ = 0;
  std::uint16_t qelb_udp_port_ = 0;
  std::uint16_t qelb_tcp_port_ = 0;
  std::uint16_t qelb_tls_port_ = 0;
  std::uint16_t qelb_ws_port_ = 0;
  std::uint16_t qelb_wss_port_ = 0;
  std::uint16_t admin_port_ = 0;
  std::uint16_t public_port_ = 0;
  std::string error_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace corvanta::testing
