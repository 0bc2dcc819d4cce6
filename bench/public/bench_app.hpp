#pragma once
// The application as the public benchmarks run it: a database in a temporary folder, the public
// listener on an ephemeral loopback port with the rate limit off, one instance of every mode
// that is built in (started with its defaults; DMR on a free loopback port), and `peers` DMR
// hotspots logged in to the DMR instance.


#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/dmr_peer.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "testing/loopback_port.hpp"

namespace corvanta::bench {

using namespace std::chrono_literals;

class BenchApp {
 public:
  static constexpr const char* kPassword = "bench-hotspot-key";

  // Returns nothing (after printing why) when the application cannot be built.
  static std::unique_ptr<BenchApp> Start(int peers) {
    auto b = std::unique_ptr<BenchApp>(new BenchApp());
    char tmpl[] = "/tmp/corvanta-public-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return nullptr;
    b->dir_ = tmpl;
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", "bench-bootstrap-secret", 1);
    config::Config cfg = config::defaultConfig();
    cfg.database.url = "sqlite://" + (b->dir_ / "bench.db").string();
    cfg.admin.enabled = false;
    cfg.metrics.enabled = false;
    cfg.public_api.enabled = true;
    cfg.public_api.listen = "127.0.0.1:0";
    cfg.public_api.rate_limit_per_minute = 0;
    cfg.public_api.rate_limit_burst = 0;
    cfg.logging.level = "error";
    auto app = app::App::New(logging::Logger::New("error", "text"), "bench", cfg);
    if (!app) {
      std::fprintf(stderr, "app: %s\n", app.error().message().c_str());
      return nullptr;
    }
    b->app_ = std::move(*app);
    b->run_ = std::async(std::launch::async, [p = b.get()] { return p->app_->Run(p->stop_.get_token()); });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!b->app_->public_port() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!b->app_->public_port()) return nullptr;

    const Deadline d = Deadline::after(10s);
    for (const std::string& mode : b->app_->RegisteredModes()) {
      std::string name = "bench-" + std::string(mode);
      if (!b->app_->CreateInstance(d, mode, name, true, 0, "")) continue;
      if (mode == "dmr") {
        b->dmr_port_ = testing::FreeUDPPort();
        auto settings = b->app_->GetDMRInstanceConfig(d, name);
        if (!settings) continue;
        (*settings)["listen_addr"] = "127.0.0.1:" + std::to_string(b->dmr_port_);
        (*settings)["password"] = kPassword;
        if (!b->app_->UpdateDMRInstanceConfig(d, name, *settings, 0, "")) continue;
      }
      if (b->app_->StartInstance(d, mode, name, 0, "")) b->started_.push_back(mode);
    }
    if (b->dmr_port_ != 0) {
      for (int i = 0; i < peers; ++i) {
        auto p = std::make_unique<testing::DMRPeer>(b->dmr_port_, 100000 + i);
        if (p->login(kPassword) && p->configure("B" + std::to_string(100000 + i))) b->peers_.push_back(std::move(p));
      }
      // One hotspot talks, so the views carry a current call and a last-heard entry.
      if (!b->peers_.empty()) b->peers_[0]->voice(7, 0);
    }
    return b;
  }

  ~BenchApp() {
    stop_.request_stop();
    if (run_.valid()) (void)run_.get();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return *app_->public_port(); }
  const std::vector<std::string>& started() const { return started_; }
  std::size_t peers() const { return peers_.size(); }
  // Keeps the talking hotspot's stream current (a stream ends after 3 s of silence).
  void talk(std::uint8_t seq) {
    if (!peers_.empty()) peers_[0]->voice(7, seq);
  }

 private:
  BenchApp() = default;
  std::filesystem::path dir_;
  std::unique_ptr<app::App> app_;
  std::stop_source stop_;
  std::future<Status> run_;
  std::uint16_t dmr_port_ = 0;
  std::vector<std::string> started_;
  std::vector<std::unique_ptr<testing::DMRPeer>> peers_;
};

}  // namespace corvanta::bench
