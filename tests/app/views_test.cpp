// Instance views, client lists, counter sums and name resolution over running DMR runtimes,
// with peers that really log in and talk.

#include <gtest/gtest.h>

#include <thread>

#include "app/dmr_peer.hpp"
#include "app/fixture.hpp"

namespace corvanta::app::test {
namespace {

using namespace std::chrono_literals;

class ViewsTest : public AppFixture {
 protected:
  void SetUp() override {
    alpha_port_ = testing::FreeUDPPort();
    beta_port_ = testing::FreeUDPPort();
    Seed([&](storage::Store& s) {
      SeedDMR(s, "alpha", true, InstanceState::running, alpha_port_);
      SeedDMR(s, "Beta", true, InstanceState::running, beta_port_);
    });
    app_ = NewApp();
    ASSERT_TRUE(app_);
  }
  void TearDown() override {
    if (!app_) return;
    (void)app_->StopInstance(Soon(), "dmr", "alpha", 0, "");
    (void)app_->StopInstance(Soon(), "dmr", "Beta", 0, "");
  }

  std::uint16_t alpha_port_ = 0, beta_port_ = 0;
  std::unique_ptr<App> app_;
};

TEST_F(ViewsTest, ViewsClientsAndSums) {
  {
    auto views = app_->ListDMRInstances(Soon());
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].instance, "Beta") << "byte order: upper case first";
    EXPECT_EQ(views[1].instance, "alpha");
    EXPECT_TRUE(app_->ListDMRClients(Soon()).empty());
    auto m = app_->ModeMetrics(Soon(), "dmr");
    EXPECT_EQ(m.active_clients, 0);
    EXPECT_EQ(m.counters.packets_in, 0u);
  }

  testing::DMRPeer a1(alpha_port_, 1001), a2(alpha_port_, 1002), b1(beta_port_, 2001);
  ASSERT_TRUE(a1.login(kPeerPassword) && a1.configure("A1AAA"));
  ASSERT_TRUE(a2.login(kPeerPassword) && a2.configure("A2AAA"));
  ASSERT_TRUE(b1.login(kPeerPassword) && b1.configure("B1BBB"));
  a1.voice(7, 0);  // the default talk group
  auto relayed = a2.receive();
  ASSERT_TRUE(relayed);
  ASSERT_EQ(relayed->size(), 55u);
  EXPECT_EQ(dmr::ReadU32BE(*relayed, 11), 1002u) << "the recipient's own repeater id";
  EXPECT_FALSE(b1.receive(200ms)) << "another instance relays nothing";

  auto clients = app_->ListDMRClients(Soon());
  EXPECT_EQ(clients.size(), 3u);
  auto views = app_->ListDMRInstances(Soon());
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].clients.size(), 2u);
  EXPECT_EQ(views[1].streams.size(), 1u);
  EXPECT_EQ(views[0].clients.size(), 1u);
  EXPECT_EQ(views[0].clients[0].callsign, "B1BBB");
  // The mode-independent records carry the mode's own JSON, with every key in its order.
  EXPECT_EQ(views[0].clients[0].json["repeater_id"], 2001);
  EXPECT_EQ(views[0].clients[0].remote_addr, views[0].clients[0].json["remote_addr"].get<std::string>());
  EXPECT_EQ(views[1].streams[0].callsign, "A1AAA");
  EXPECT_EQ(views[1].streams[0].frames, 1u);
  const auto view_json = views[1].to_json();
  EXPECT_EQ(view_json["clients"][0].begin().key(), "callsign");
  EXPECT_EQ(view_json["streams"][0]["sender_addr"], views[1].streams[0].sender);
  EXPECT_EQ(view_json["runtime"]["listen_addr"], "127.0.0.1:" + std::to_string(alpha_port_));
  // A reader that masks an address changes the field; the JSON follows it.
  auto masked = views[0].clients[0];
  masked.remote_addr = "x";
  EXPECT_EQ(masked.to_json()["remote_addr"], "x");

  auto m = app_->ModeMetrics(Soon(), "dmr");
  const auto& sa = views[1].runtime.stats.counters;
  const auto& sb = views[0].runtime.stats.counters;
  EXPECT_EQ(m.active_clients, 3);
  EXPECT_EQ(m.active_streams, 1);
  EXPECT_EQ(m.counters.voice_in, 1u);
  EXPECT_EQ(m.counters.voice_out, 1u);
  EXPECT_EQ(m.counters.connects, 3u);
  EXPECT_EQ(m.counters.packets_in, sa.packets_in + sb.packets_in);
  EXPECT_EQ(m.counters.control_out, sa.control_out + sb.control_out);
  EXPECT_EQ(m.counters.stream_starts, 1u);

  // A stopped instance keeps its view (running false, its last clients) and its share.
  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "alpha", 0, ""));
  views = app_->ListDMRInstances(Soon());
  EXPECT_FALSE(views[1].runtime.running);
  EXPECT_EQ(views[1].clients.size(), 2u);
  EXPECT_EQ(app_->ModeMetrics(Soon(), "dmr").active_clients, 3);

  // Other modes have nothing; a mode key is taken as the web passes it.
  EXPECT_TRUE(app_->ListYSFInstances(Soon()).empty());
  EXPECT_EQ(app_->ListModeClients(Soon(), " DMR ").size(), 3u);
  EXPECT_EQ(app_->ModeMetrics(Soon(), "ysf").counters.packets_in, 0u);
  EXPECT_EQ(app_->ModeMetrics(Soon(), "qelb").counters.auth_rejects, 0u);
  EXPECT_EQ(app_->AuthMetrics(Soon()).failed_logins, 0u) << "no administration listener";
}

TEST_F(ViewsTest, NameResolution) {
  struct Case {
    const char* typed;
    const char* found;  // nullptr: not found
  };
  ASSERT_TRUE(storage::DMRSettingsRows().Upsert(*app_->store(), Soon(), dmrRecordFromConfig("Orphan", defaultDMRConfig())));
  const Case cases[] = {
      {"alpha", "alpha"},   {"  ALPHA ", "alpha"}, {"beta", "Beta"}, {"  ", nullptr},
      // Known only by its settings row: the exact letters only (once read, it is cached and
      // then answers in any letter case).
      {"gamma", nullptr},   {"orphan", nullptr},   {"Orphan", "Orphan"}, {"ORPHAN", "Orphan"},
  };
  for (const Case& c : cases) {
    auto got = app_->GetDMRInstanceConfig(Soon(), c.typed);
    if (c.found == nullptr) {
      EXPECT_FALSE(got) << c.typed;
    } else {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().message();
      auto want = storage::DMRSettingsRows().Get(*app_->store(), Soon(), c.found);
      ASSERT_TRUE(want);
      EXPECT_EQ((*got)["listen_addr"], want->listen_addr) << c.typed;
    }
  }
}

}  // namespace
}  // namespace corvanta::app::test
