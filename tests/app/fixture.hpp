#pragma once
// Shared by the application tests: a database file in a temporary folder (seeded through the
// store before the application opens it), a configuration with every listener off unless a
// test turns one on, and a captured log.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/modes/dmr.hpp"
#include "config/config.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::app::test {

inline constexpr const char* kBootstrapPassword = "bootstrap-pass-for-tests";
inline constexpr const char* kPeerPassword = "s3cret-hotspot-key";

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() {
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", kBootstrapPassword, 1);
    cfg_ = config::defaultConfig();
    cfg_.database.url = "sqlite://" + dir_.file("corvanta.db").string();
    cfg_.admin.enabled = false;
    cfg_.public_api.enabled = false;
    cfg_.metrics.enabled = false;
    cfg_.metrics.listen = "127.0.0.1:0";
    cfg_.admin.listen = "127.0.0.1:0";
    cfg_.public_api.listen = "127.0.0.1:0";
  }

  // Runs `body` on the database with a store of its own, closed afterwards.
  void Seed(const std::function<void(storage::Store&)>& body) {
    auto store = storage::Store::Open(Deadline::after(std::chrono::seconds(10)), cfg_.database.url);
    ASSERT_TRUE(store) << store.error().message();
    body(**store);
    ASSERT_TRUE((*store)->Close());
  }

  // A stored DMR instance with a settings row that listens on 127.0.0.1:<port>.
  static void SeedDMR(storage::Store& s, const std::string& name, bool enabled, InstanceState state,
                      std::uint16_t port, const std::string& password = kPeerPassword) {
    const Deadline d = Deadline::after(std::chrono::seconds(5));
    ASSERT_TRUE(s.CreateInstance(d, "dmr", name, enabled, state));
    DMRInstanceConfig c = defaultDMRConfig();
    c.listen_addr = "127.0.0.1:" + std::to_string(port);
    c.password = password;
    ASSERT_TRUE(storage::DMRSettingsRows().Upsert(s, d, dmrRecordFromConfig(name, c)));
  }

  std::unique_ptr<App> NewApp() {
    auto app = App::New(log_.logger(), "test", cfg_, options_);
    EXPECT_TRUE(app) << (app ? "" : app.error().message());
    return app ? std::move(*app) : nullptr;
  }

  // A valid settings document for an update.
  static SettingsJSON DMRSettings(std::uint16_t port, std::uint32_t talk_tg = 91) {
    DMRInstanceConfig c = defaultDMRConfig();
    c.listen_addr = "127.0.0.1:" + std::to_string(port);
    c.password = kPeerPassword;
    c.talk_tg = talk_tg;
    return encodeDMRConfig(c);
  }

  static Deadline Soon() { return Deadline::after(std::chrono::seconds(10)); }

  testing::TempDir dir_;
  testing::CapturedLog log_;
  config::Config cfg_;
  AppOptions options_;
};

}  // namespace corvanta::app::test
