// Start-up against a database file seeded beforehand: which instances start, which fail and
// why, what is written back, and the instance list that merges registry and store.

#include <gtest/gtest.h>

#include "app/dmr_peer.hpp"
#include "app/fixture.hpp"

namespace corvanta::app::test {
namespace {

using testing::HeldUDPPort;

class StartupTest : public AppFixture {
 protected:
  std::optional<InstanceSnapshot> State(const std::string& mode, const std::string& name) {
    return app_->supervisor().Get(mode, name);
  }
  InstanceState Stored(const std::string& mode, const std::string& name) {
    auto rows = app_->store()->ListInstances(Soon());
    EXPECT_TRUE(rows);
    for (const auto& r : *rows)
      if (r.mode == mode && r.instance == name) return r.state;
    ADD_FAILURE() << "no row " << mode << "/" << name;
    return InstanceState::stopped;
  }
  std::unique_ptr<App> app_;
};

TEST_F(StartupTest, EnabledDisabledAndFailingInstances) {
  const std::uint16_t free_port = testing::FreeUDPPort();
  HeldUDPPort taken;
  ASSERT_TRUE(taken.held());
  Seed([&](storage::Store& s) {
    SeedDMR(s, "alpha", true, InstanceState::stopped, free_port);
    SeedDMR(s, "beta", false, InstanceState::stopped, testing::FreeUDPPort());
    SeedDMR(s, "delta", true, InstanceState::running, free_port);  // same address as alpha
    SeedDMR(s, "gamma", true, InstanceState::running, taken.port());
    SeedDMR(s, "foxtrot", true, InstanceState::disabled, testing::FreeUDPPort());
    ASSERT_TRUE(s.CreateInstance(Soon(), "bogus", "echo", true, InstanceState::running));
  });
  app_ = NewApp();
  ASSERT_TRUE(app_);

  auto alpha = State("dmr", "alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->state, InstanceState::running);
  EXPECT_EQ(alpha->reason, "started");
  EXPECT_EQ(Stored("dmr", "alpha"), InstanceState::running) << "stored state was stopped; started anyway";

  EXPECT_EQ(State("dmr", "beta")->state, InstanceState::disabled);
  EXPECT_EQ(State("dmr", "beta")->reason, "");
  EXPECT_EQ(Stored("dmr", "beta"), InstanceState::stopped) << "a disabled instance's row is not touched";

  const std::string in_use = "listen dmr udp \"127.0.0.1:";
  for (const char* name : {"delta", "gamma"}) {
    auto s = State("dmr", name);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, InstanceState::failed) << name;
    EXPECT_TRUE(s->reason.starts_with(in_use)) << name << ": " << s->reason;
    EXPECT_NE(s->reason.find("address already in use"), std::string::npos) << s->reason;
    EXPECT_EQ(Stored("dmr", name), InstanceState::failed) << name;
  }
  EXPECT_EQ(State("dmr", "foxtrot")->state, InstanceState::failed);
  EXPECT_EQ(State("dmr", "foxtrot")->reason, "cannot start disabled instance");
  EXPECT_EQ(State("bogus", "echo")->state, InstanceState::failed);
  EXPECT_EQ(State("bogus", "echo")->reason, "unsupported mode \"bogus\"");
  EXPECT_EQ(Stored("bogus", "echo"), InstanceState::failed);

  // Only the instance that runs has a runtime object.
  auto views = app_->ListDMRInstances(Soon());
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].instance, "alpha");
  EXPECT_TRUE(views[0].runtime.running);
  EXPECT_EQ(views[0].runtime.listen_address(), "127.0.0.1:" + std::to_string(free_port));
  // A failed instance starts once its address is free.
  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "alpha", 0, ""));
  auto delta = app_->StartInstance(Soon(), "dmr", "delta", 0, "");
  ASSERT_TRUE(delta) << delta.error().message();
  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "delta", 0, ""));
}

TEST_F(StartupTest, AnInstanceWithoutSettingsGetsTheDefaultsWritten) {
  // The defaults listen on every interface at the standard port; hold it so the outcome does
  // not depend on what else runs on this machine.
  HeldUDPPort standard(INADDR_ANY, 62031);
  Seed([&](storage::Store& s) { ASSERT_TRUE(s.CreateInstance(Soon(), "dmr", "hotel", true, InstanceState::stopped)); });
  app_ = NewApp();
  ASSERT_TRUE(app_);
  auto row = storage::DMRSettingsRows().Get(*app_->store(), Soon(), "hotel");
  ASSERT_TRUE(row) << "the defaults are written as the row";
  EXPECT_EQ(dmrConfigFromRecord(*row), defaultDMRConfig());
  if (standard.held()) {
    EXPECT_EQ(State("dmr", "hotel")->state, InstanceState::failed);
    EXPECT_NE(State("dmr", "hotel")->reason.find("0.0.0.0:62031"), std::string::npos);
  }
  auto settings = app_->GetDMRInstanceConfig(Soon(), "hotel");
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["password"], "") << "the defaults show an empty password";
}

TEST_F(StartupTest, AnInstanceWithAnEmptyPasswordAdmitsNoPeer) {
  const std::uint16_t port = testing::FreeUDPPort();
  Seed([&](storage::Store& s) { SeedDMR(s, "india", true, InstanceState::running, port, ""); });
  app_ = NewApp();
  ASSERT_TRUE(app_);
  ASSERT_EQ(State("dmr", "india")->state, InstanceState::running);
  testing::DMRPeer peer(port, 2301);
  EXPECT_FALSE(peer.login("")) << "the digest of the salt alone must not log in";
  EXPECT_FALSE(peer.login("anything"));
  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "india", 0, ""));
}

TEST_F(StartupTest, InstanceListMergesRegistryAndStore) {
  app_ = NewApp();
  ASSERT_TRUE(app_);
  EXPECT_TRUE(app_->ListInstances(Soon()).empty());

  ASSERT_TRUE(app_->CreateInstance(Soon(), "dmr", "b", false, 0, ""));
  ASSERT_TRUE(app_->CreateInstance(Soon(), "dmr", "A", true, 0, ""));
  // Rows the registry does not hold: shown from the store, once per name as stored, trimmed.
  // Names that differ in letter case alone are two instances (a database from before the rule
  // of instance names may hold such a pair), so both are shown.
  ASSERT_TRUE(app_->store()->CreateInstance(Soon(), "ysf", "Zulu", false, InstanceState::running));
  ASSERT_TRUE(app_->store()->CreateInstance(Soon(), "ysf", "zulu ", true, InstanceState::running));
  ASSERT_TRUE(app_->store()->CreateInstance(Soon(), "dmr", " a", true, InstanceState::failed));
  ASSERT_TRUE(app_->store()->CreateInstance(Soon(), "dmr", " b ", true, InstanceState::failed));
  ASSERT_TRUE(app_->store()->CreateInstance(Soon(), "p25", "yankee", true, InstanceState::failed));

  auto list = app_->ListInstances(Soon());
  std::vector<std::string> got;
  for (const auto& s : list) got.push_back(s.mode + "/" + s.instance + "/" + std::string(to_string(s.state)));
  EXPECT_EQ(got, (std::vector<std::string>{"dmr/A/stopped", "dmr/b/disabled", "dmr/a/failed", "p25/yankee/failed",
                                           "ysf/Zulu/disabled", "ysf/zulu/running"}));
  EXPECT_TRUE(list.back().reason.empty());
  EXPECT_FALSE(list.back().changed_at.has_value());
}

TEST_F(StartupTest, NoBootstrapPasswordFailsOnANewDatabase) {
  ::unsetenv("COR_ADMIN_BOOTSTRAP_PASSWORD");
  ::unsetenv("COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD");
  auto app = App::New(log_.logger(), "test", cfg_);
  ASSERT_FALSE(app);
}

}  // namespace
}  // namespace corvanta::app::test
