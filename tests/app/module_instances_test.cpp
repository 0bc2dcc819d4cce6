// D-STAR and M17 instances through the controller, by mode key as the web side reaches them:
// create, settings under a typed name (the m17- alias included), start, a station linking over
// real UDP, the views, client lists and counters, restart, stop and delete.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app/fixture.hpp"
#include "modes/m17/proto.hpp"
#include "storage/dstar_settings.hpp"
#include "storage/m17_settings.hpp"
#include "testing/loopback_port.hpp"
#include "testing/udp_peer.hpp"

namespace corvanta::app::test {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;

// Drives two reflector modes through one scripted life cycle on a real app object and a real UDP
// socket. A table of ModeCase rows holds what differs between the modes, and Exercise takes a row
// through the same steps. The steps depend on their order: each builds on the state the one before
// left, from the stored defaults to the running listener to the linked session. Both rows share
// the fixture's app, so a row ends by deleting its instance. Answer and View are the two
// observers, one on the wire and one on the controller's listing.
Datagram Bytes(std::string_view s) { return Datagram(s.begin(), s.end()); }

// Expected texts and packets are plain data. What depends on the port is a callback, because
// Exercise picks the port at run time.
struct ModeCase {
  const char* mode = "";
  const char* name = "";   // as created
  // It differs from the created name in case and blanks (" ECHO " for "Echo") or in its prefix
  // ("north" for "M17-North"), so a lookup by exact match would fail.
  const char* typed = "";  // another form of the name that finds it
  const char* default_callsign = "";
  std::function<SettingsJSON(std::uint16_t port)> settings;
  const char* callsign = "";  // "reflector_callsign" after the update
  const char* listen_key = "";
  std::function<std::string(std::uint16_t port)> listen;
  // Sent three times: after the start, after the restart and after the stop, where no answer may
  // come.
  Datagram link;    // a station's link on module A
  Datagram linked;  // the reflector's answer
  // Must not match the linked answer, or Answer would drop the packet it waits for.
  std::function<bool(const Datagram&)> keepalive;  // sent by the reflector on its own timer
  // Reads the settings row straight from the store, so it checks persistence independently of the
  // controller.
  std::function<bool()> row_exists;
};

class ModuleInstancesTest : public AppFixture {
 protected:
  void SetUp() override {
    app_ = NewApp();
    // A fatal failure in SetUp makes the test framework skip the test body, so Exercise can use
    // app_ without checking it.
    ASSERT_TRUE(app_);
  }

  std::optional<frame::ModeInstanceView> View(const ModeCase& c) {
    // Compares with the name exactly as created, so a listing that changed its case would not be
    // found. An empty result is what the check after deletion expects.
    for (auto& v : app_->ListModeInstances(Soon(), c.mode))
      if (v.instance == c.name) return v;
    return std::nullopt;
  }

  // The reflector's next datagram that is not one of its keepalives.
  static std::optional<Datagram> Answer(testing::UdpPeer& peer, const ModeCase& c, const Datagram& ask) {
    peer.send(ask);
    for (;;) {
      // The one-second wait starts afresh after a skipped keepalive. A timeout gives an empty
      // result, which is returned as it is and lets the caller assert silence.
      auto d = peer.recv(1s);
      if (!d || !c.keepalive(*d)) return d;
    }
  }

  void Exercise(const ModeCase& c);

  std::unique_ptr<App> app_;
};

// A failed ASSERT leaves only this function, so the caller's loop still goes on to the next mode.
// The trace names the mode in failure output.
void ModuleInstancesTest::Exercise(const ModeCase& c) {
  SCOPED_TRACE(c.mode);
  auto created = app_->CreateInstance(Soon(), c.mode, c.name, true, 0, "");
  ASSERT_TRUE(created) << created.error().message();
  // Creating does not start the instance, and the settings update below relies on that, since a
  // running instance refuses one.
  EXPECT_EQ(created->state, InstanceState::stopped);
  ASSERT_TRUE(c.row_exists()) << "the defaults are stored at creation";
  auto defaults = app_->GetInstanceConfig(Soon(), c.mode, c.typed);
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ((*defaults)["reflector_callsign"], c.default_callsign);

  const std::uint16_t port = testing::FreeUDPPort();
  // Updates by the typed name and reads back by the created one, proving that both reach the same
  // instance.
  auto updated = app_->UpdateInstanceConfig(Soon(), c.mode, c.typed, c.settings(port), 0, "");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ((*app_->GetInstanceConfig(Soon(), c.mode, c.name))["reflector_callsign"], c.callsign);

  auto started = app_->StartInstance(Soon(), c.mode, c.name, 0, "");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->state, InstanceState::running);
  auto view = View(c);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->runtime.running);
  EXPECT_EQ(view->runtime.listen_address(c.listen_key), c.listen(port));

  // One socket serves the whole scenario, so the station keeps its address across the restart and
  // its second link can be matched to the first session.
  testing::UdpPeer station(net::Endpoint::loopback_v4(port));
  EXPECT_EQ(Answer(station, c, c.link), c.linked);
  auto clients = app_->ListModeClients(Soon(), c.mode);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].callsign, "N0AAA");
  EXPECT_EQ(clients[0].module, "A");
  EXPECT_EQ(clients[0].remote_addr, station.address());
  EXPECT_EQ(clients[0].json["callsign"], "N0AAA");
  auto metrics = app_->ModeMetrics(Soon(), c.mode);
  EXPECT_EQ(metrics.active_clients, 1);
  EXPECT_EQ(metrics.counters.connects, 1u);

  // These are the settings accepted earlier, so the running state is the only thing left to refuse
  // them.
  auto refused = app_->UpdateInstanceConfig(Soon(), c.mode, c.typed, c.settings(port), 0, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "instance must be stopped before updating config");

  // A restart keeps the runtime object, its sessions and counters, and listens again.
  auto restarted = app_->RestartInstance(Soon(), c.mode, c.name, 0, "");
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(restarted->state, InstanceState::running);
  EXPECT_EQ(Answer(station, c, c.link), c.linked);
  view = View(c);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->runtime.running);
  // Linking again from the same address must not add a second client.
  ASSERT_EQ(view->clients.size(), 1u);
  // Two control packets came in, one link before the restart and one after it. A counter reset by
  // the restart would read 1.
  EXPECT_EQ(app_->ModeMetrics(Soon(), c.mode).counters.control_in, 2u);

  auto stopped = app_->StopInstance(Soon(), c.mode, c.name, 0, "");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->state, InstanceState::stopped);
  view = View(c);
  ASSERT_TRUE(view) << "a stopped instance keeps its view";
  EXPECT_FALSE(view->runtime.running);
  EXPECT_EQ(view->clients.size(), 1u);
  // Sends the link once more and waits out the timeout, so this step takes about a second when it
  // passes.
  EXPECT_FALSE(Answer(station, c, c.link)) << "nothing listens";

  auto deleted = app_->DeleteInstance(Soon(), c.mode, c.name, 0, "");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(View(c));
  EXPECT_TRUE(app_->ListModeClients(Soon(), c.mode).empty());
  EXPECT_EQ(app_->GetInstanceConfig(Soon(), c.mode, c.typed).error().message(), "instance not found");
  // Deletion must remove the settings row too, not just the instance.
  EXPECT_FALSE(c.row_exists());
}

TEST_F(ModuleInstancesTest, DStarAndM17ThroughTheController) {
  // Builds magic, encoded callsign and module letter. An M17 callsign encodes to six bytes, so
  // "CONN" gives 4 + 6 + 1 = 11 bytes.
  auto with_callsign = [](std::string_view magic, std::string_view call, char module) {
    Datagram d = Bytes(magic);
    auto cs = m17::EncodeCallsign(call);
    d.insert(d.end(), cs.begin(), cs.end());
    d.push_back(static_cast<std::uint8_t>(module));
    return d;
  };
  // Keepalives are told apart by shape: the D-STAR one has 9 bytes against a 15-byte link answer,
  // the M17 one has 10 bytes starting with "PING" against the 4-byte "ACKN".
  const ModeCase cases[] = {
      {"dstar", "Echo", " ECHO ", "CORKA",
       [](std::uint16_t port) {
         // " e2 " is trimmed and upper-cased, giving the callsign "CORE2". Module "a" is enabled
         // in lower case, yet the station links to "A".
         return SettingsJSON{{"reflector_designator", " e2 "},
                             {"dextra_listen", "127.0.0.1:" + std::to_string(port)},
                             {"dextra_public_endpoint", ""},
                             {"modules_enabled", {"a", "B"}}};
       },
       "CORE2", "dextra_listen", [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); },
       Bytes("DEXPN0AAA     A"), Bytes("DEXOCORE2     A"), [](const Datagram& d) { return d.size() == 9; },
       [&] { return storage::DStarSettingsRows().Get(*app_->store(), Soon(), "Echo").has_value(); }},
      // Found by its name without the "m17-" prefix; its designator comes from the name.
      {"m17", "M17-North", "north", "CORM17-N",
       [](std::uint16_t port) {
         // This mode takes a bare port number instead of an address, hence the expected listener
         // on 0.0.0.0.
         return SettingsJSON{{"reflector_designator", "e2e"},
                             {"listen_port", port},
                             {"public_endpoint", ""},
                             {"modules_enabled", {"a"}}};
       },
       "CORE2E", "listen_addr", [](std::uint16_t port) { return "0.0.0.0:" + std::to_string(port); },
       with_callsign("CONN", "N0AAA", 'A'), Bytes("ACKN"),
       [](const Datagram& d) { return d.size() == 10 && Datagram(d.begin(), d.begin() + 4) == Bytes("PING"); },
       [&] { return storage::M17SettingsRows().Get(*app_->store(), Soon(), "M17-North").has_value(); }},
  };
  for (const ModeCase& c : cases) Exercise(c);
}

}  // namespace
}  // namespace corvanta::app::test
