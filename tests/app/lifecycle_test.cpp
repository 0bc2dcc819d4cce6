// The lifecycle actions against a real database file and real DMR runtimes on 127.0.0.1:
// supervisor transitions, stored state, audit rows, and the settings update.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "app/dmr_peer.hpp"
#include "app/fixture.hpp"

namespace corvanta::app::test {
namespace {

using namespace std::chrono_literals;

// Drives the application through create, start, stop, restart, enable, disable, delete and
// settings updates, each test on a new database. An action leaves traces in several places, and
// the tests compare them: the snapshot it returns, the supervisor's entry, the stored row, the
// audit trail and the runtime's view. Row and Audit read the store afresh, and View asks the
// application for its runtimes. CreateConfigured has to come before a start, since it moves the
// instance to a loopback port while it is still stopped.
class LifecycleTest : public AppFixture {
 protected:
  // The admin user exists without any seeding: the fixture's constructor sets the bootstrap
  // password in the environment before the application starts. Its id lets the tests check that
  // audit rows name the actor.
  void SetUp() override {
    app_ = NewApp();
    ASSERT_TRUE(app_);
    auto admin = app_->store()->GetAdminUserByUsername(Soon(), "admin");
    ASSERT_TRUE(admin);
    actor_ = admin->id;
  }

  // Compares the name exactly, with letter case. A missing row is reported without ending the
  // test, because a function that returns a value cannot use ASSERT, and an empty record is
  // returned.
  storage::InstanceRecord Row(const std::string& name) {
    auto rows = app_->store()->ListInstances(Soon());
    EXPECT_TRUE(rows);
    for (const auto& r : *rows)
      if (r.mode == "dmr" && r.instance == name) return r;
    ADD_FAILURE() << "no stored row for " << name;
    return {};
  }

  // Newest first, up to 100 events. A failed read marks the test as failed and gives an empty
  // list.
  std::vector<storage::AuditEventListRecord> Audit() {
    auto events = app_->store()->ListAuditEvents(Soon(), 100, 0);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<storage::AuditEventListRecord>{};
  }

  // A created instance configured for 127.0.0.1:<port>.
  void CreateConfigured(const std::string& name, std::uint16_t port, std::uint32_t talk_tg = 91) {
    // Creation writes the default settings, which the update then replaces; the update is accepted
    // because a new instance is not running. Each of the two calls writes an audit row, so tests
    // that compare audit counts take theirs after this helper.
    ASSERT_TRUE(app_->CreateInstance(Soon(), "dmr", name, true, actor_, "10.0.0.1"));
    auto st = app_->UpdateDMRInstanceConfig(Soon(), name, DMRSettings(port, talk_tg), actor_, "10.0.0.1");
    ASSERT_TRUE(st) << st.error().message();
  }

  // Empty until the first start creates a runtime object. A stopped or disabled instance stays
  // listed, so tests tell these states apart by runtime.running.
  std::optional<frame::ModeInstanceView> View(const std::string& name) {
    for (auto& v : app_->ListDMRInstances(Soon()))
      if (v.instance == name) return v;
    return std::nullopt;
  }

  // A member of the derived class, so it is destroyed before the fixture's temporary folder and
  // log, which the application uses.
  std::unique_ptr<App> app_;
  // An id of 0 means no actor, and the audit row then has an empty user name.
  std::int64_t actor_ = 0;
};

TEST_F(LifecycleTest, CreateStartStopRestartWithStoreAndAudit) {
  auto created = app_->CreateInstance(Soon(), "dmr", "alpha", true, actor_, "10.0.0.1");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->state, InstanceState::stopped);
  EXPECT_EQ(created->reason, "");
  EXPECT_TRUE(created->changed_at.has_value());
  EXPECT_EQ(Row("alpha").state, InstanceState::stopped);
  EXPECT_TRUE(Row("alpha").enabled);
  auto row = storage::DMRSettingsRows().Get(*app_->store(), Soon(), "alpha");
  ASSERT_TRUE(row) << "the default settings row is written at creation";
  EXPECT_EQ(dmrConfigFromRecord(*row), defaultDMRConfig());
  EXPECT_FALSE(View("alpha")) << "created, never started: no runtime object";

  const std::uint16_t port = testing::FreeUDPPort();
  ASSERT_TRUE(app_->UpdateDMRInstanceConfig(Soon(), "alpha", DMRSettings(port), actor_, "10.0.0.1"));

  auto started = app_->StartInstance(Soon(), "dmr", "alpha", actor_, "10.0.0.1");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->state, InstanceState::running);
  EXPECT_EQ(started->reason, "started");
  EXPECT_EQ(Row("alpha").state, InstanceState::running);
  ASSERT_TRUE(View("alpha"));
  EXPECT_TRUE(View("alpha")->runtime.running);

  // Starting twice is no error, and the second call is audited as well: the list of actions below
  // holds two starts.
  auto again = app_->StartInstance(Soon(), "dmr", "alpha", actor_, "10.0.0.1");
  ASSERT_TRUE(again) << "starting a running instance succeeds";
  EXPECT_EQ(again->reason, "started");

  auto stopped = app_->StopInstance(Soon(), "dmr", "alpha", actor_, "10.0.0.1");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->state, InstanceState::stopped);
  EXPECT_EQ(stopped->reason, "stopped");
  EXPECT_EQ(Row("alpha").state, InstanceState::stopped);
  EXPECT_FALSE(View("alpha")->runtime.running) << "stopped, still listed";

  auto restarted = app_->RestartInstance(Soon(), "dmr", "alpha", actor_, "10.0.0.1");
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(restarted->state, InstanceState::running);
  EXPECT_EQ(restarted->reason, "started");
  EXPECT_EQ(Row("alpha").state, InstanceState::running);

  auto events = Audit();  // newest first
  std::vector<std::string> actions;
  // Walked backwards to get the order in which things happened. The restart appears as one action,
  // not as a stop and a start.
  for (auto it = events.rbegin(); it != events.rend(); ++it) actions.push_back(it->action);
  EXPECT_EQ(actions, (std::vector<std::string>{"admin.instance.create", "admin.instance.update_config",
                                               "admin.instance.start", "admin.instance.start",
                                               "admin.instance.stop", "admin.instance.restart"}));
  for (const auto& e : events) {
    EXPECT_EQ(e.actor_username, "admin");
    EXPECT_EQ(e.resource_type, "dmr");
    EXPECT_EQ(e.resource_id, "alpha");
    EXPECT_EQ(e.result, "success");
    EXPECT_EQ(e.source_ip, "10.0.0.1");
    if (e.action != "admin.instance.update_config") {
      EXPECT_EQ(e.details, "");
    }
  }
  // Six events, newest first: restart 0, stop 1, the two starts 2 and 3, update 4, create 5. The
  // details give the names of the changed fields without their values, so the password itself does
  // not appear.
  EXPECT_EQ(events[4].details, "changed_fields=listen_addr,password,talk_tg");
  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "alpha", 0, ""));
}

// The mode is trimmed and lower-cased, the name is only trimmed and keeps its case. Creating with
// enabled set to false gives the state disabled, where true gives stopped.
TEST_F(LifecycleTest, CreateNormalisesAndRefuses) {
  auto created = app_->CreateInstance(Soon(), "  DMR ", "  Beta  ", false, 0, "");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->mode, "dmr");
  EXPECT_EQ(created->instance, "Beta");
  EXPECT_EQ(created->state, InstanceState::disabled);
  EXPECT_EQ(Row("Beta").state, InstanceState::disabled);
  EXPECT_FALSE(Row("Beta").enabled);
  auto events = Audit();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].resource_type, "dmr");
  EXPECT_EQ(events[0].resource_id, "Beta");
  EXPECT_EQ(events[0].actor_username, "") << "actor 0 is stored as no actor";

  struct Case {
    const char* mode;
    const char* name;
    const char* error;
  };
  // A name of blanks counts as missing, and names are unique without regard to case: " bETA "
  // collides with "Beta".
  for (const Case& c : {Case{"", "x", "mode and instance are required"}, Case{"dmr", "  ", "mode and instance are required"},
                        Case{"bogus", "x", "unsupported mode \"bogus\""},
                        Case{"dmr", "Beta", "instance already exists"},
                        Case{"dmr", " bETA ", "instance already exists"}}) {
    auto r = app_->CreateInstance(Soon(), c.mode, c.name, true, 0, "");
    ASSERT_FALSE(r) << c.mode << "/" << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(Audit().size(), 1u) << "refusals are not audited";
  // Only "Beta" is registered, so a refused creation leaves no entry behind in the supervisor.
  EXPECT_EQ(app_->supervisor().List().size(), 1u);
}

// Enabling does not start anything: it leads from disabled to stopped, and a start is a separate
// action.
TEST_F(LifecycleTest, DisabledInstanceRefusesStartAndStopUntilEnabled) {
  ASSERT_TRUE(app_->CreateInstance(Soon(), "dmr", "gamma", false, 0, ""));
  auto start = app_->StartInstance(Soon(), "dmr", "gamma", 0, "");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "cannot start disabled instance");
  auto stop = app_->StopInstance(Soon(), "dmr", "gamma", 0, "");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "instance is disabled");
  EXPECT_EQ(Row("gamma").state, InstanceState::disabled);

  auto enabled = app_->EnableInstance(Soon(), "dmr", "gamma", 0, "");
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->state, InstanceState::stopped);
  EXPECT_EQ(enabled->reason, "enabled");
  EXPECT_EQ(Row("gamma").state, InstanceState::stopped);
  EXPECT_TRUE(Row("gamma").enabled);

  // Enabling an enabled instance succeeds and keeps the old time of change, but is still audited.
  // That makes three audit rows with the creation; the refused start and stop add none.
  auto unchanged = app_->EnableInstance(Soon(), "dmr", "gamma", 0, "");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->reason, "enabled");
  EXPECT_EQ(unchanged->changed_at, enabled->changed_at) << "not stamped again";
  EXPECT_EQ(Audit().size(), 3u) << "create and both enables";
}

// Disabling a running instance needs no stop beforehand. Afterwards a stop is refused, so this
// test has none at its end.
TEST_F(LifecycleTest, DisableStopsTheRuntime) {
  const std::uint16_t port = testing::FreeUDPPort();
  CreateConfigured("delta", port);
  ASSERT_TRUE(app_->StartInstance(Soon(), "dmr", "delta", 0, ""));
  auto disabled = app_->DisableInstance(Soon(), "dmr", "delta", 0, "");
  ASSERT_TRUE(disabled) << disabled.error().message();
  EXPECT_EQ(disabled->state, InstanceState::disabled);
  EXPECT_EQ(disabled->reason, "disabled");
  EXPECT_FALSE(View("delta")->runtime.running);
  EXPECT_EQ(Row("delta").state, InstanceState::disabled);
  EXPECT_FALSE(Row("delta").enabled);
  EXPECT_EQ(app_->StopInstance(Soon(), "dmr", "delta", 0, "").error().message(), "instance is disabled");
}

TEST_F(LifecycleTest, StartOnATakenPortFailsTheInstanceWithoutAudit) {
  // Hold the port with a socket of our own.
  std::optional<testing::HeldUDPPort> taken(std::in_place);
  ASSERT_TRUE(taken->held());
  const std::uint16_t port = taken->port();

  // Saving settings with a port in use succeeds, because the port is only bound when the instance
  // starts.
  CreateConfigured("eps", port);
  const std::size_t audited = Audit().size();
  auto start = app_->StartInstance(Soon(), "dmr", "eps", 0, "");
  ASSERT_FALSE(start);
  const std::string listen_error = start.error().message();
  // Only the beginning is compared, since the rest is the system's own error text. The same full
  // message is then expected as the supervisor's reason, and the failed state must have reached
  // the stored row.
  EXPECT_TRUE(listen_error.starts_with("listen dmr udp \"127.0.0.1:" + std::to_string(port) + "\": ")) << listen_error;
  auto snap = app_->supervisor().Get("dmr", "eps");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->state, InstanceState::failed);
  EXPECT_EQ(snap->reason, listen_error);
  EXPECT_EQ(Row("eps").state, InstanceState::failed);
  EXPECT_EQ(Audit().size(), audited);

  // With the port released, the same call works from the failed state, with no stop or settings
  // update in between.
  taken.reset();
  auto retry = app_->StartInstance(Soon(), "dmr", "eps", 0, "");
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_EQ(retry->state, InstanceState::running);
  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "eps", 0, ""));
}

// One call takes a running instance apart: runtime, supervisor entry, instance row and settings
// row. The snapshot it returns was taken beforehand, which is why it still says running.
TEST_F(LifecycleTest, DeleteStopsFirstAndRemovesEverything) {
  const std::uint16_t port = testing::FreeUDPPort();
  CreateConfigured("zeta", port);
  ASSERT_TRUE(app_->StartInstance(Soon(), "dmr", "zeta", 0, ""));
  auto deleted = app_->DeleteInstance(Soon(), "dmr", "zeta", actor_, "10.0.0.2");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->state, InstanceState::running) << "the snapshot it had before the deletion";
  EXPECT_FALSE(app_->supervisor().Get("dmr", "zeta"));
  EXPECT_FALSE(View("zeta"));
  EXPECT_TRUE(app_->ListInstances(Soon()).empty());
  auto row = storage::DMRSettingsRows().Get(*app_->store(), Soon(), "zeta");
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().is(ErrorKind::not_found));
  EXPECT_EQ(Audit().front().action, "admin.instance.delete");

  // The runtime was stopped: its port is free again.
  EXPECT_TRUE(testing::HeldUDPPort(INADDR_LOOPBACK, port).held());

  // Deleting twice is an error of kind not_found, not a silent success.
  auto again = app_->DeleteInstance(Soon(), "dmr", "zeta", 0, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "instance not found");
  EXPECT_TRUE(again.error().is(ErrorKind::not_found));
}

// The deletion stops the runtime and takes out the registry entry before it reaches the store.
// When the store refuses, the entry is put back but the runtime is not started again, so the
// instance that was running ends up stopped. The same call with time left then completes.
TEST_F(LifecycleTest, FailedDeleteLeavesTheInstanceDeletable) {
  const std::uint16_t port = testing::FreeUDPPort();
  CreateConfigured("eta", port);
  ASSERT_TRUE(app_->StartInstance(Soon(), "dmr", "eta", 0, ""));
  const std::size_t audited = Audit().size();

  // A deadline that has passed makes the store refuse the deletion after the registry entry
  // was taken out.
  auto failed = app_->DeleteInstance(Deadline::after(0ns), "dmr", "eta", 0, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrorKind::deadline)) << failed.error().message();
  auto snap = app_->supervisor().Get("dmr", "eta");
  ASSERT_TRUE(snap) << "registration restored";
  EXPECT_EQ(snap->state, InstanceState::stopped) << "its runtime was stopped before the failure";
  EXPECT_EQ(Audit().size(), audited);

  auto deleted = app_->DeleteInstance(Soon(), "dmr", "eta", 0, "");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(app_->ListInstances(Soon()).empty());
}

// Every mode is built in: a key without an adapter is an unknown one.
TEST_F(LifecycleTest, ModesWithoutAnAdapterAreRefused) {
  using Action = std::function<Result<InstanceSnapshot>()>;
  // No instance "x" exists, yet each of these answers with the unknown mode, so the mode is
  // checked before the instance is looked up.
  const std::vector<std::pair<std::string, Action>> actions = {
      {"start", [&] { return app_->StartInstance(Soon(), "bogus", "x", 0, ""); }},
      {"stop", [&] { return app_->StopInstance(Soon(), "bogus", "x", 0, ""); }},
      {"restart", [&] { return app_->RestartInstance(Soon(), "bogus", "x", 0, ""); }},
      {"disable", [&] { return app_->DisableInstance(Soon(), "bogus", "x", 0, ""); }},
      {"delete", [&] { return app_->DeleteInstance(Soon(), "bogus", "x", 0, ""); }},
      {"create", [&] { return app_->CreateInstance(Soon(), "bogus", "x", true, 0, ""); }},
  };
  for (const auto& [what, act] : actions) {
    auto r = act();
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().message(), "unsupported mode \"bogus\"") << what;
  }
  // Enabling differs: for an unknown mode it reports a missing instance.
  EXPECT_EQ(app_->EnableInstance(Soon(), "bogus", "x", 0, "").error().message(), "instance not found");
  EXPECT_EQ(app_->GetInstanceConfig(Soon(), "bogus", "x").error().message(), "unsupported mode \"bogus\"");
  EXPECT_EQ(app_->GetYSFInstanceConfig(Soon(), " ").error().message(), "instance is required");
}

// The instance is created as "Theta" and addressed in other spellings throughout. It is not
// started, so port 1 in these settings is never bound.
TEST_F(LifecycleTest, SettingsUpdateRules) {
  ASSERT_TRUE(app_->CreateInstance(Soon(), "dmr", "Theta", true, 0, ""));
  struct Case {
    const char* instance;
    SettingsJSON body;
    const char* error;
  };
  // The rows fail at different stages: a blank name, an unknown instance, a missing value, a wrong
  // JSON type, and a weak password that is recognised although it is written with a capital
  // letter.
  const Case cases[] = {
      {"  ", DMRSettings(1), "instance is required"},
      {"nope", DMRSettings(1), "instance not found"},
      {"theta", SettingsJSON::object(), "listen_addr is required"},
      {"theta", SettingsJSON::parse(R"({"talk_tg":"x"})"), "invalid config JSON"},
      {"theta", [] { auto j = DMRSettings(1); j["password"] = "Password"; return j; }(),
       "password must not use the known weak default value \"password\""},
  };
  for (const Case& c : cases) {
    auto st = app_->UpdateDMRInstanceConfig(Soon(), c.instance, c.body, 0, "");
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  auto stored = app_->GetDMRInstanceConfig(Soon(), " THETA ");
  ASSERT_TRUE(stored) << "found without regard to letter case";
  EXPECT_EQ((*stored)["listen_addr"], "0.0.0.0:62031") << "refused updates change nothing";
  EXPECT_EQ(app_->GetDMRInstanceConfig(Soon(), "  ").error().message(), "instance is required");
  EXPECT_EQ(app_->GetDMRInstanceConfig(Soon(), "iota").error().message(), "instance not found");
  // Lowering only ASCII letters would leave the two forms of the first letter different, and the
  // lookup would miss.
  ASSERT_TRUE(app_->CreateInstance(Soon(), "dmr", "Øst", true, 0, ""));
  EXPECT_TRUE(app_->GetDMRInstanceConfig(Soon(), "øST")) << "letter case beyond ASCII";

  // Repeating the read view key for key changes nothing, and says so in the audit trail.
  ASSERT_TRUE(app_->UpdateDMRInstanceConfig(Soon(), "theta", DMRSettings(1), 0, ""));
  ASSERT_TRUE(app_->UpdateDMRInstanceConfig(Soon(), "theta", *app_->GetDMRInstanceConfig(Soon(), "theta"), 0, ""));
  auto events = app_->store()->ListAuditEvents(Soon(), 10, 0);
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)[0].details, "no fields changed");
  // The audit row keeps the spelling of the request, although the instance is stored as "Theta".
  EXPECT_EQ((*events)[0].resource_id, "theta") << "the name as passed";
}

// A running instance keeps its settings until it is stopped. An update after that builds a new
// runtime object, which has to be able to take over the port of the old one.
TEST_F(LifecycleTest, UpdateOfARunningInstanceIsRefusedThenReplacesTheRuntime) {
  const std::uint16_t port = testing::FreeUDPPort();
  CreateConfigured("iota", port, 91);
  ASSERT_TRUE(app_->StartInstance(Soon(), "dmr", "iota", 0, ""));
  {
    // The login sends two datagrams and waits for both answers, so the reflector has counted
    // packets by the time it returns. The block closes the peer's socket before the update is
    // tried.
    testing::DMRPeer peer(port, 310001);
    ASSERT_TRUE(peer.login(kPeerPassword));
  }
  EXPECT_GT(View("iota")->runtime.stats.counters.packets_in, 0u);

  auto refused = app_->UpdateDMRInstanceConfig(Soon(), "iota", DMRSettings(port, 92), 0, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "instance must be stopped before updating config");
  EXPECT_EQ((*app_->GetDMRInstanceConfig(Soon(), "iota"))["talk_tg"], 91);

  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "iota", 0, ""));
  ASSERT_TRUE(app_->UpdateDMRInstanceConfig(Soon(), "iota", DMRSettings(port, 92), 0, ""));
  auto view = View("iota");
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->runtime.running);
  // The login had raised this counter above zero, so zero here shows that the earlier object is
  // gone.
  EXPECT_EQ(view->runtime.stats.counters.packets_in, 0u) << "a fresh runtime object";
  EXPECT_TRUE(view->clients.empty());
  EXPECT_EQ(storage::DMRSettingsRows().Get(*app_->store(), Soon(), "iota")->talk_tg, 92u);
  ASSERT_TRUE(app_->StartInstance(Soon(), "dmr", "iota", 0, ""));
  EXPECT_TRUE(View("iota")->runtime.running);
  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "iota", 0, ""));
}

// The store write has to come before any change in memory. If it fails, the cached settings, the
// stored row, the audit trail and the runtime object must all stay as they were.
TEST_F(LifecycleTest, FailedSettingsWriteChangesNothingInMemory) {
  const std::uint16_t port = testing::FreeUDPPort();
  CreateConfigured("kappa", port, 91);
  // Started and stopped once so that a runtime object built on talk group 91 exists; without it
  // there would be none for the failed update to replace.
  ASSERT_TRUE(app_->StartInstance(Soon(), "dmr", "kappa", 0, ""));
  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "kappa", 0, ""));
  const std::size_t audited = app_->store()->ListAuditEvents(Soon(), 100, 0)->size();

  auto failed = app_->UpdateDMRInstanceConfig(Deadline::after(0ns), "kappa", DMRSettings(port, 93), 0, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrorKind::deadline)) << failed.error().message();

  EXPECT_EQ((*app_->GetDMRInstanceConfig(Soon(), "kappa"))["talk_tg"], 91) << "cache untouched";
  EXPECT_EQ(storage::DMRSettingsRows().Get(*app_->store(), Soon(), "kappa")->talk_tg, 91u);
  EXPECT_EQ(app_->store()->ListAuditEvents(Soon(), 100, 0)->size(), audited);
  ASSERT_TRUE(app_->StartInstance(Soon(), "dmr", "kappa", 0, ""));
  {
    // The runtime that runs is the one built on the old settings: a frame to the new talk
    // group is not relayed, one to the old one is.
    testing::DMRPeer a(port, 1001), b(port, 1002);
    // Both hotspots log in and send their configuration before any voice. The configuration is
    // sent only if the login succeeded.
    ASSERT_TRUE(a.login(kPeerPassword) && a.configure("A1AAA"));
    ASSERT_TRUE(b.login(kPeerPassword) && b.configure("B1BBB"));
    // Silence is the expected result, so this waits the full 300 ms. The frame to 91 that follows
    // shows that relaying between the two works, which gives the silence its meaning.
    a.voice(93, 0);
    EXPECT_FALSE(b.receive(300ms));
    a.voice(91, 1);
    EXPECT_TRUE(b.receive(2000ms));
  }
  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "kappa", 0, ""));
}

// Four threads make 15 calls each, 60 in all, on one instance. If a start and an update crossed, a
// runtime could be replaced in the map while it still ran, and nothing could stop it any more.
// Such a runtime would keep the port, which is what the end of the test looks for.
TEST_F(LifecycleTest, ConcurrentActionsAndUpdatesNeverOrphanARuntime) {
  const std::uint16_t port = testing::FreeUDPPort();
  CreateConfigured("lambda", port);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 15; ++i) {
        // The shift by t gives the threads different actions in the same round: in round 0 they
        // start, stop, update and restart. Results are ignored, since a refusal is a proper answer
        // here, such as an update that meets a running instance.
        switch ((t + i) % 4) {
          case 0: (void)app_->StartInstance(Soon(), "dmr", "lambda", 0, ""); break;
          case 1: (void)app_->StopInstance(Soon(), "dmr", "lambda", 0, ""); break;
          // Another letter case on purpose: it has to reach the same instance as the other
          // actions. The talk group changes with i, for thread 0 it is 92, 96, 100 and 104, so
          // each of its updates carries new settings.
          case 2: (void)app_->UpdateDMRInstanceConfig(Soon(), "LAMBDA", DMRSettings(port, 90 + i), 0, ""); break;
          case 3: (void)app_->RestartInstance(Soon(), "dmr", "lambda", 0, ""); break;
        }
      }
    });
  }
  // Released only after all four threads exist, so that their calls overlap.
  go = true;
  for (auto& t : threads) t.join();

  // Has to succeed from whatever state the threads left behind, running or not.
  ASSERT_TRUE(app_->StopInstance(Soon(), "dmr", "lambda", 0, ""));
  // Every runtime that ever ran is stopped now: nothing holds the port.
  EXPECT_TRUE(testing::HeldUDPPort(INADDR_LOOPBACK, port).held()) << "a runtime outside the map still runs";
  auto view = View("lambda");
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->runtime.running);
}

}  // namespace
}  // namespace corvanta::app::test
