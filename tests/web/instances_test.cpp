// The instance endpoints over HTTP against the running application and a real database: per
// mode create -> read -> update -> action -> delete with exact answers, port and designator
// conflicts across modes, permission scopes, audit rows and blanked secrets. A mode's table
// runs when the mode is registered in this build.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/dmr_peer.hpp"
#include "auth/permission.hpp"
#include "auth_fixture.hpp"
#include "config/config.hpp"
#include "http_client.hpp"
#include "storage/store.hpp"
#include "testing/loopback_port.hpp"
#include "web/public/public_naming.hpp"

namespace corvanta::web {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::Headers;
using test::kPassword;
using test::Reply;
using Json = nlohmann::ordered_json;

// Builds the expected error body by joining text, so the member order is fixed: "error" first,
// then "status", with no spaces. Dumping the text as JSON adds the quotes and escapes inner ones,
// so a message holding "passw0rd" in quotes comes out with backslashes. For example, 404 and
// "instance not found" give {"error":"instance not found","status":404}.
std::string err(int status, std::string_view text) {
  return R"({"error":)" + Json(std::string(text)).dump() + R"(,"status":)" + std::to_string(status) + "}";
}

// A free UDP or TCP port number on 127.0.0.1 at the time of the call.
std::uint16_t freeUDP() { return testing::FreeUDPPort(); }

// Runs each test against its own temporary database and its own application object, which works on
// a background thread while the test talks to it over HTTP. Helpers that look past the HTTP
// answers, such as audit() and exec(), open the same database file on a connection of their own.
class InstanceAPI : public ::testing::Test {
 protected:
  // Works in a fixed order: base configuration, accounts and roles written straight into the
  // store, the store closed, Configure() for derived fixtures, then launch(). The accounts have to
  // exist before launch(), because launch() signs root in.
  void SetUp() override {
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", std::string(test::kBootstrapPassword).c_str(), 1);
    cfg_ = config::defaultConfig();
    // The file name is repeated in exec() and in the tests that read raw rows, so a change here
    // has to be made there too.
    cfg_.database.url = "sqlite://" + dir_.file("corvanta.db").string();
    cfg_.admin.enabled = true;
    // Port 0 lets the system pick a free port. The real one is known only once the listener is up,
    // which is why the callers read app_->admin_port() and not this setting.
    cfg_.admin.listen = "127.0.0.1:0";
    // Only the administration listener runs by default. InstanceAPIAndPublic turns the public one
    // on again in Configure().
    cfg_.public_api.enabled = false;
    cfg_.metrics.enabled = false;
    {
      // The store is opened directly, without the application, and the block ends with Close(), so
      // the application is not yet running while the accounts are written.
      auto store = storage::Store::Open(test::D(), cfg_.database.url);
      ASSERT_TRUE(store) << store.error().message();
      auto& s = **store;
      // One hash serves every account, because login() sends the same password for whichever user
      // it is given.
      auto hash = test::PasswordHash();
      // Creates an account, gives it one role and, when a scope type is given, narrows that role
      // for this user. With an empty type the role's own global policy applies unchanged, as for
      // "root" and "watch".
      auto user = [&](const std::string& name, const std::string& role, const std::string& type,
                      const std::string& value) {
        ASSERT_TRUE(s.CreateAdminUser(test::D(), name, hash, true, false));
        ASSERT_TRUE(s.GrantUserRole(test::D(), name, role));
        if (!type.empty()) {
          ASSERT_TRUE(s.SetUserRoleScope(test::D(), name, role, type, value));
        }
      };
      // Operators may view and manage instances, watchers may only view. Both policies are global,
      // so the limits of "dmrop" and "alphaop" come from their user scopes alone.
      ASSERT_TRUE(s.CreateRole(test::D(), "operator", ""));
      for (auto p : {auth::kPermInstancesView, auth::kPermInstancesManage}) {
        ASSERT_TRUE(s.SetRolePermissionPolicy(test::D(), "operator", p, "global", "*"));
      }
      ASSERT_TRUE(s.CreateRole(test::D(), "watcher", ""));
      ASSERT_TRUE(s.SetRolePermissionPolicy(test::D(), "watcher", auth::kPermInstancesView, "global", "*"));
      user("root", "superadmin", "", "");
      // A mode scope covers the list of that mode and the instances in it, but no other mode's
      // routes.
      user("dmrop", "operator", "mode", "dmr");
      // An instance scope carries only a name. It does not open a mode's list, and it reaches an
      // instance called "alpha" under any mode, which PermissionScopes relies on.
      user("alphaop", "operator", "instance", "alpha");
      user("watch", "watcher", "", "");
      // This role holds the dashboard permission and nothing about instances. Its four users
      // differ only in scope: one mode, the "*" mode, a single instance and another mode, which is
      // what DashboardSummary compares.
      ASSERT_TRUE(s.CreateRole(test::D(), "dash", ""));
      ASSERT_TRUE(s.SetRolePermissionPolicy(test::D(), "dash", auth::kPermDashboardView, "global", "*"));
      user("dashdmr", "dash", "mode", "dmr");
      user("dashall", "dash", "mode", "*");
      user("dashone", "dash", "instance", "alpha");
      user("dashysf", "dash", "mode", "ysf");
      // The last argument is true here and false for the other accounts. It makes this superadmin
      // rotate the credential first: pages show the rotation form and the dashboard answers 403,
      // whatever the role would allow.
      ASSERT_TRUE(s.CreateAdminUser(test::D(), "rotor", hash, true, true));
      ASSERT_TRUE(s.GrantUserRole(test::D(), "rotor", "superadmin"));
      ASSERT_TRUE(s.Close());
    }
    // Called after the base settings and before the application is built, so what a derived
    // fixture changes wins and still reaches App::New().
    Configure();
    launch();
  }

  // Starts the application on the database and signs root in.
  void launch() {
    // The same configuration, options and captured log are used on each launch, so a restarted
    // application finds the same database and adds to the same log.
    auto app = app::App::New(log_.logger(), "test", cfg_, options_);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    // A stop source that has been asked to stop stays that way. Without a new one, the second
    // launch in a test would hand Run() a token that is already stopped.
    stop_ = std::stop_source();
    // std::launch::async forces a thread of its own, since Run() goes on until the token is
    // stopped. The lambda uses app_ through this, so app_ must not be reset before the future is
    // ready.
    run_ = std::async(std::launch::async, [this] { return app_->Run(stop_.get_token()); });
    // The port stays empty until the listener is bound, so it is polled in steps of 10 ms. If
    // Run() fails early, the port never appears and the assertion below reports it after 5
    // seconds.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!app_->admin_port() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(app_->admin_port());
    // Signed in again after each launch, so the default caller holds a session made with the
    // application that now runs.
    root_ = login("root");
  }

  // Ends the process's run, lets `while_stopped` change the database as an earlier version
  // might have left it, and starts a new process on it.
  void restart(const std::function<void()>& while_stopped) {
    // The stop request has to come first, because Run() returns only after it. The bounded wait
    // then turns a shutdown that hangs into a failed assertion before get() could block.
    stop_.request_stop();
    ASSERT_EQ(run_.wait_for(30s), std::future_status::ready);
    // get() hands over the result of Run() and empties the future, so it can be called once per
    // launch. The shutdown itself must have succeeded, not merely ended.
    ASSERT_TRUE(run_.get());
    // The application object is destroyed before the callback runs, so the callback edits the file
    // with no application working on it, and the next launch reads the rows as the callback left
    // them.
    app_.reset();
    while_stopped();
    launch();
  }

  // What a fixture of its own changes in the configuration before the application starts.
  virtual void Configure() {}

  // GoogleTest calls TearDown() even when SetUp() or the test body failed, so the shutdown has to
  // cope with a half-built fixture.
  void TearDown() override { shutDown(); }

  void shutDown() {
    // app_ is still null when SetUp() ended before an application was built. There is then no run
    // to stop and no future to wait for.
    if (!app_) return;
    stop_.request_stop();
    // An expectation and not an assertion, so the method goes on to collect the result and release
    // the application after a late shutdown is reported.
    EXPECT_EQ(run_.wait_for(30s), std::future_status::ready);
    (void)run_.get();
    app_.reset();
  }

  // What the next process start finds: the application shut down and started again on the
  // same database.
  void restart() {
    // Unlike the overload with a callback, this one does not check the result of the run that
    // ended, and nothing touches the database in between.
    shutDown();
    launch();
  }

  // Asks the running application which modes it has. Tables that cover several modes use this to
  // skip the rows of a mode that this build does not hold.
  bool registered(std::string_view mode) {
    for (const auto& m : app_->RegisteredModes()) {
      if (m == mode) return true;
    }
    return false;
  }

  // Signs in over HTTP like a browser would and returns just the session cookie as request
  // headers. The result can be passed to the request helpers to act as that user in place of root.
  Headers login(std::string_view user) {
    Client c(*app_->admin_port());
    Reply r = c.post("/api/admin/v2/auth/login", nlohmann::json{{"username", user}, {"password", kPassword}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return {{"Cookie", "cor_admin_session=" + test::cookie_token(r.header("Set-Cookie"))}};
  }

  // Sends one request under the administration prefix. A null `who` means root, so an anonymous
  // request is made by passing a pointer to empty headers. A new client is opened for each call,
  // which lets several threads use this helper at once.
  Reply call(http::verb method, const std::string& path, const std::string& body = {}, const Headers* who = nullptr) {
    Client c(*app_->admin_port());
    return c.send(method, "/api/admin/v2" + path, body, who != nullptr ? *who : root_);
  }
  Reply get(const std::string& path, const Headers* who = nullptr) { return call(http::verb::get, path, {}, who); }
  // Takes parsed JSON and so can send well-formed bodies only. Tests that need broken JSON or an
  // empty body go through call() with raw text.
  Reply post(const std::string& path, const Json& body, const Headers* who = nullptr) {
    return call(http::verb::post, path, body.dump(), who);
  }
  Reply put(const std::string& path, const Json& body, const Headers* who = nullptr) {
    return call(http::verb::put, path, body.dump(), who);
  }

  // The answer's snapshot without its change time (a local time that the test cannot know).
  static std::string snapshot(const Reply& r) {
    // The ordered JSON type keeps members in the order they arrived, so after the time is removed
    // the dumped text still checks the member order of the answer. A body without an "instance"
    // object passes through with only its spacing normalised.
    auto j = Json::parse(r.body);
    if (j.contains("instance") && j["instance"].is_object()) j["instance"].erase("changed_at");
    return j.dump();
  }

  // Reads the audit trail through a second store connection while the application runs. The newest
  // row comes first, which is why callers that compare a sequence insert at the front of their own
  // list.
  std::vector<storage::AuditEventListRecord> audit() {
    auto store = storage::Store::Open(test::D(), cfg_.database.url);
    EXPECT_TRUE(store);
    // At most 500 rows are read. A test that wrote more would no longer see its oldest ones.
    auto events = (*store)->ListAuditEvents(test::D(), 500, 0);
    (void)(*store)->Close();
    return events ? *events : std::vector<storage::AuditEventListRecord>{};
  }

  // Runs one statement straight on the database file (to arrange a fault the store must meet).
  void exec(const std::string& sql) {
    // Runs outside the application, so triggers and renamed rows get in without passing any of its
    // rules.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("corvanta.db").c_str(), &db), SQLITE_OK);
    // The application may hold the database lock at this moment. The statement then waits up to 5
    // seconds for it and does not fail at once as busy.
    sqlite3_busy_timeout(db, 5000);
    char* msg = nullptr;
    // An expectation, so that the message is freed and the connection closed after a failing
    // statement too. The message stays null on success, which sqlite3_free() accepts.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg != nullptr ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  // A creation body that passes every check, so a test can change one member and know that this
  // member caused the refusal. The default module is sent as "b" and read back as "B". Members
  // left out, such as user_control, take their defaults.
  Json dmrBody(const std::string& name, std::uint16_t port) {
    return Json{{"instance", name},          {"listen_addr", "127.0.0.1:" + std::to_string(port)},
                {"name", "CORVANTA"},        {"talk_tg", 91},
                {"module_command_base", 64000}, {"unlink_command", 64000},
                {"status_command", 65000},   {"password", "hotspot-secret"},
                {"default_module", "b"}};
  }

  // Declared first and therefore destroyed last, after the application and the log, so the
  // database file outlives everything that uses it.
  testing::TempDir dir_;
  testing::CapturedLog log_;
  config::Config cfg_;
  // Handed to each App::New(). A derived fixture changes it in Configure().
  app::AppOptions options_;
  std::unique_ptr<app::App> app_;
  std::stop_source stop_;
  // Holds the result of Run(). A future from std::async waits for its thread when it is destroyed,
  // so a run that was never stopped would hang here.
  std::future<Status> run_;
  // The headers used when a request helper gets no caller of its own. launch() renews them.
  Headers root_;
};

// Takes one instance through its whole life in order, so later checks depend on the state earlier
// ones left. The name is spelled differently on purpose from call to call, while the answers keep
// the stored spelling "Main".
TEST_F(InstanceAPI, DMRCreateReadUpdateActDelete) {
  ASSERT_TRUE(registered("dmr"));
  const std::uint16_t port = freeUDP();
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  // A mode with no instances answers an empty array, not null.
  EXPECT_EQ(get("/dmr/instances").body, R"({"instances":[]})");

  // The surrounding spaces are cut and the letter case is kept: " Main " is stored as "Main". The
  // later requests for "MAIN" and "main" find it all the same.
  Reply created = post("/dmr/instances", dmrBody(" Main ", port));
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(snapshot(created), R"({"instance":{"mode":"dmr","instance":"Main","state":"stopped"}})");

  // Read one: the settings write gave it a fresh, stopped runtime object.
  Reply one = get("/dmr/instances/MAIN");
  EXPECT_EQ(one.status, 200);
  auto view = Json::parse(one.body)["instance"];
  EXPECT_EQ(view["instance"], "Main");
  EXPECT_EQ(view["runtime"]["running"], false);
  EXPECT_EQ(view["runtime"]["listen_addr"], addr);
  EXPECT_EQ(view["clients"], Json::array());

  // Settings: the canonical name, members sorted, the password blanked.
  Reply config = get("/dmr/instances/%20main%20/config");
  EXPECT_EQ(config.status, 200);
  // Two members that the creation did not send, public_endpoint and user_control, show up with
  // their defaults, and "b" has become "B". The text is compared whole, so the alphabetical member
  // order counts too.
  EXPECT_EQ(config.body, R"({"instance":"Main","config":{"default_module":"B","listen_addr":")" + addr +
                             R"(","module_command_base":64000,"name":"CORVANTA","password":"","public_endpoint":"",)"
                             R"("status_command":65000,"talk_tg":91,"unlink_command":64000,"user_control":true}})");

  // The answer sent back unchanged keeps the stored password; a new talk group is taken.
  auto settings = Json::parse(config.body)["config"];
  // The password in these settings is still the empty text that the read gave out, so the update
  // only works if the stored one is put back in its place.
  settings["talk_tg"] = 92;
  Reply updated = put("/dmr/instances/main/config", Json{{"config", settings}});
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body, R"({"updated":true})");
  // Read through the application and not over HTTP, because the HTTP answer blanks the password
  // and could not show whether it was kept.
  auto stored = app_->GetDMRInstanceConfig(test::D(), "Main");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["password"], "hotspot-secret");
  EXPECT_EQ((*stored)["talk_tg"], 92);

  // The rows form a sequence. Each starts from the state the row before it left, so moving one
  // changes what the next should answer.
  struct Step {
    std::string action;
    int status;
    std::string answer;
  } steps[] = {
      {"start", 200, R"({"instance":{"mode":"dmr","instance":"Main","state":"running","reason":"started"}})"},
      {"%20RESTART%20", 200, R"({"instance":{"mode":"dmr","instance":"Main","state":"running","reason":"started"}})"},
      {"stop", 200, R"({"instance":{"mode":"dmr","instance":"Main","state":"stopped","reason":"stopped"}})"},
      {"disable", 200, R"({"instance":{"mode":"dmr","instance":"Main","state":"disabled","reason":"disabled"}})"},
      {"start", 400, err(400, "cannot start disabled instance")},
      {"enable", 200, R"({"instance":{"mode":"dmr","instance":"Main","state":"stopped","reason":"enabled"}})"},
      {"config", 400, err(400, "unknown action")},
      {"launch", 400, err(400, "unknown action")},
  };
  // The action is matched without regard to case or surrounding spaces, as "%20RESTART%20" shows.
  // "config" is a path for reading and updating settings, so posting to it counts as an unknown
  // action.
  for (const auto& s : steps) {
    Reply r = post("/dmr/instances/main/" + s.action, Json::object());
    EXPECT_EQ(r.status, s.status) << s.action << ": " << r.body;
    // A successful answer carries a change time that cannot be known, so it is compared without
    // it. An error body is compared exactly as it came.
    EXPECT_EQ(r.status == 200 ? snapshot(r) : r.body, s.answer) << s.action;
  }
  // A running instance refuses new settings; its view is live.
  ASSERT_EQ(post("/dmr/instances/Main/start", Json::object()).status, 200);
  // The sequence ended with "enable", which leaves the instance stopped, so it was started again
  // just before. The settings are the ones accepted earlier, which leaves the running state as the
  // only reason to refuse.
  Reply running = put("/dmr/instances/main/config", Json{{"config", settings}});
  EXPECT_EQ(running.body, err(400, "instance must be stopped before updating config"));
  // The same member that was false before the start is now true in the list, so the list reads the
  // runtime and not a stored flag.
  auto live = Json::parse(get("/dmr/instances").body)["instances"];
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["runtime"]["running"], true);
  EXPECT_EQ(live[0]["runtime"]["listen_addr"], addr);
  EXPECT_TRUE(live[0]["clients"].is_array());

  // Deleted while it runs: no stop is needed first, and the trail below shows no separate stop row
  // for it.
  Reply deleted = post("/dmr/instances/main/delete", Json::object());
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Json::parse(deleted.body)["instance"]["instance"], "Main");
  EXPECT_EQ(get("/dmr/instances/main").body, err(404, "instance not found"));
  // An action on an unknown name answers 400 where a read answers 404. The next check shows the
  // order: an unknown action is reported even when the instance does not exist.
  EXPECT_EQ(post("/dmr/instances/main/start", Json::object()).body, err(400, "instance not found"));
  EXPECT_EQ(post("/dmr/instances/ghost/launch", Json::object()).body, err(400, "unknown action"));
  EXPECT_EQ(get("/dmr/instances/ghost/config").body, err(404, "instance not found"));
  // Two escaped spaces are trimmed to nothing, which counts as a missing name and not as an
  // unknown instance.
  EXPECT_EQ(get("/dmr/instances/%20%20").body, err(400, "instance is required"));

  // Every change is in the trail with the actor and the address.
  std::vector<std::string> actions;
  for (const auto& e : audit()) {
    if (e.action.starts_with("admin.instance.")) {
      // The trail is read with the newest row first, so inserting at the front gives the order in
      // which the changes were made.
      actions.insert(actions.begin(), e.action);
      EXPECT_EQ(e.actor_username, "root") << e.action;
      EXPECT_EQ(e.source_ip, "127.0.0.1") << e.action;
    }
  }
  // The creation writes two rows, one for the instance and one for its settings; the second
  // update_config is the PUT. The refused start, the unknown actions and the refused update of the
  // running instance leave no row.
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "admin.instance.create", "admin.instance.update_config", "admin.instance.update_config",
                         "admin.instance.start", "admin.instance.restart", "admin.instance.stop",
                         "admin.instance.disable", "admin.instance.enable", "admin.instance.start",
                         "admin.instance.delete"}));
}

// Sends bodies that each differ from a valid one in one or two members. The order of the checks
// matters where two members are wrong: a blank address together with talk group 0 is answered with
// the address message.
TEST_F(InstanceAPI, DMRCreationRefusals) {
  ASSERT_TRUE(registered("dmr"));
  const std::uint16_t taken = freeUDP(), free_port = freeUDP();
  ASSERT_EQ(post("/dmr/instances", dmrBody("first", taken)).status, 201);
  // Starts from a valid body for "second" and applies the changes. A null value removes the
  // member, so an absent member can be tested; a member that is explicitly null cannot be sent
  // this way.
  auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json b = dmrBody("second", free_port);
    for (const auto& [k, v] : changes) {
      if (v.is_null()) {
        b.erase(k);
      } else {
        b[k] = v;
      }
    }
    return b;
  };
  const std::string bad_body = err(400, "invalid request body");
  // The body is kept as text so that the table can also hold input that is not JSON.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"not json", 400, bad_body},
      {"[1]", 400, bad_body},
      {with({{"talk_tg", -1}}).dump(), 400, bad_body},
      {with({{"talk_tg", 4294967296}}).dump(), 400, bad_body},
      {with({{"talk_tg", 9.5}}).dump(), 400, bad_body},
      {with({{"talk_tg", "91"}}).dump(), 400, bad_body},
      {with({{"enabled", "yes"}}).dump(), 400, bad_body},
      {with({{"instance", "   "}}).dump(), 400, err(400, "instance is required")},
      {with({{"instance", "FIRST"}}).dump(), 409, err(409, "instance already exists")},
      {with({{"listen_addr", "  "}, {"talk_tg", 0}}).dump(), 400, err(400, "listen_addr is required")},
      {with({{"listen_addr", "0.0.0.0:0"}}).dump(), 400, err(400, "listen_addr must include a valid UDP port")},
      {with({{"listen_addr", "0.0.0.0:65536"}}).dump(), 400, err(400, "listen_addr must include a valid UDP port")},
      {with({{"listen_addr", "0.0.0.0:-1"}}).dump(), 400, err(400, "listen_addr must include a valid UDP port")},
      {with({{"listen_addr", "0.0.0.0:abc"}}).dump(), 400, err(400, "listen_addr must include a valid UDP port")},
      {with({{"listen_addr", "[::1]:"}}).dump(), 400, err(400, "listen_addr must include a valid UDP port")},
      {with({{"listen_addr", "62031"}}).dump(), 400, err(400, "listen_addr must include a valid UDP port")},
      {with({{"listen_addr", "[::]:" + std::to_string(taken)}}).dump(), 409,
       err(409, "listen_addr port " + std::to_string(taken) + " is already in use by dmr/first")},
      {with({{"name", " "}}).dump(), 400, err(400, "name is required")},
      {with({{"talk_tg", 0}}).dump(), 400, err(400, "talk_tg must be greater than zero")},
      {with({{"module_command_base", nullptr}}).dump(), 400, err(400, "module_command_base must be greater than zero")},
      {with({{"unlink_command", 0}}).dump(), 400, err(400, "unlink_command must be greater than zero")},
      {with({{"status_command", 0}}).dump(), 400, err(400, "status_command must be greater than zero")},
      {with({{"password", "  "}}).dump(), 400, err(400, "password is required")},
      {with({{"default_module", "ab"}}).dump(), 400, err(400, "default_module must be a single letter A-Z")},
      {with({{"default_module", "1"}}).dump(), 400, err(400, "default_module must be a single letter A-Z")},
  };
  // A value that does not fit the member's type fails the whole body: -1, 9.5, "91" and
  // 4294967296, which is one more than 32 bits can hold. The value 0 fits the type and so gets the
  // message of its own member.
  for (const auto& k : cases) {
    Reply r = call(http::verb::post, "/dmr/instances", k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.answer) << k.body;
  }
  // Nothing of it was created.
  auto list = Json::parse(get("/dmr/instances").body)["instances"];
  // Only the instance made at the start is listed. It also serves the two conflict rows: "FIRST"
  // meets its name, and "[::]:" with its port meets its port although the host part differs.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["instance"], "first");

  // A password the application's rules refuse: nothing is stored, so the same request again
  // is refused the same way, and the corrected one creates the instance.
  const std::string weak_answer = err(400, "password must not use the known weak default value \"passw0rd\"");
  // Passes the member checks and is refused by later rules. If the first attempt had left a row
  // behind, the second would answer 409 for the name instead of the same message.
  EXPECT_EQ(post("/dmr/instances", with({{"password", "passw0rd"}})).body, weak_answer);
  EXPECT_EQ(post("/dmr/instances", with({{"password", "passw0rd"}})).body, weak_answer);
  EXPECT_EQ(get("/dmr/instances/second/config").body, err(404, "instance not found"));
  // The unchanged body uses the same name and port as the refused ones, so its success shows that
  // neither was kept.
  EXPECT_EQ(post("/dmr/instances", with({})).status, 201);

  // An instance the process holds no runtime object for (stored behind the application's back,
  // as one stored disabled is at a process start): an empty view with null lists.
  {
    // Written through a separate store connection, so the running application gets no call in
    // which it could build a runtime object for the row.
    auto store = storage::Store::Open(test::D(), cfg_.database.url);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->CreateInstance(test::D(), "dmr", "stored", false, InstanceState::disabled));
    ASSERT_TRUE((*store)->Close());
  }
  auto empty_view = Json::parse(get("/dmr/instances/stored").body)["instance"];
  // The stats block is copied from the answer itself, so this line fixes only the layout around
  // it. The next line checks one of its counters.
  EXPECT_EQ(empty_view.dump(), R"({"instance":"stored","runtime":{"running":false,"listen_addr":"","client_count":0,)"
                               R"("stats":)" + empty_view["runtime"]["stats"].dump() + R"(},"clients":null,"streams":null})");
  // The counters are present and zero even without a runtime object, while the lists are null.
  EXPECT_EQ(empty_view["runtime"]["stats"]["packets_in"], 0);

  // A disabled creation.
  Reply disabled = post("/dmr/instances", [&] {
    Json b = dmrBody("third", freeUDP());
    b["enabled"] = false;
    return b;
  }());
  EXPECT_EQ(snapshot(disabled), R"({"instance":{"mode":"dmr","instance":"third","state":"disabled"}})");
}

// Two instances exist so that an update of "alpha" can collide with the port of "beta". The
// refused updates come first and share one table, since none of them may change anything.
TEST_F(InstanceAPI, DMRSettingsUpdate) {
  ASSERT_TRUE(registered("dmr"));
  const std::uint16_t a = freeUDP(), b = freeUDP();
  ASSERT_EQ(post("/dmr/instances", dmrBody("alpha", a)).status, 201);
  ASSERT_EQ(post("/dmr/instances", dmrBody("beta", b)).status, 201);
  // Reads the current settings and overlays the changes, so the password is blank unless a change
  // sets it. A null value is sent as null here, unlike in the helper of the creation test, where
  // it removes the member.
  auto config = [&](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json c = Json::parse(get("/dmr/instances/alpha/config").body)["config"];
    for (const auto& [k, v] : changes) c[k] = v;
    return c;
  };
  // Goes past the HTTP answer, which blanks the password, to see what is really stored.
  auto password = [&] { return (*app_->GetDMRInstanceConfig(test::D(), "alpha"))["password"].get<std::string>(); };
  // A missing "config" is reported as missing, but a null one is treated like an empty object and
  // gets as far as the address check. An array, a text or a member of the wrong type is refused as
  // no valid object.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"", 400, err(400, "invalid request body")},
      {"{}", 400, err(400, "config is required")},
      {R"({"config":[1]})", 400, err(400, "config must be valid JSON object")},
      {R"({"config":"x"})", 400, err(400, "config must be valid JSON object")},
      {R"({"config":{"listen_addr":5}})", 400, err(400, "config must be valid JSON object")},
      {R"({"config":null})", 400, err(400, "listen_addr is required")},
      {R"({"config":{}})", 400, err(400, "listen_addr is required")},
      {Json{{"config", config({{"listen_addr", "host:domain"}})}}.dump(), 400,
       err(400, "listen_addr must include a valid UDP port")},
      {Json{{"config", config({{"listen_addr", "0.0.0.0:" + std::to_string(b)}})}}.dump(), 409,
       err(409, "listen_addr port " + std::to_string(b) + " is already in use by dmr/beta")},
      {Json{{"config", config({{"talk_tg", 0}})}}.dump(), 400, err(400, "talk_tg must be greater than zero")},
  };
  for (const auto& k : cases) {
    Reply r = call(http::verb::put, "/dmr/instances/alpha/config", k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.answer) << k.body;
  }
  // Several refused bodies carried a blank password. None of them may have overwritten the stored
  // one.
  EXPECT_EQ(password(), "hotspot-secret");
  // The own port passes under any spelling of the name; a blank, null, absent or non-text
  // password keeps the stored one; a new one is taken as sent.
  for (Json kept : {Json(""), Json(" "), Json(nullptr), Json(5)}) {
    // The path says "ALPHA" while the stored name is "alpha". The port search has to see both as
    // the same instance, or the update would collide with its own port. A password of the number 5
    // counts as not given.
    Reply r = put("/dmr/instances/ALPHA/config", Json{{"config", config({{"password", kept}})}});
    EXPECT_EQ(r.body, R"({"updated":true})") << kept.dump();
    EXPECT_EQ(password(), "hotspot-secret") << kept.dump();
  }
  // The member is removed and not just blank, which is a separate way of leaving the password
  // alone.
  Json without = config({});
  without.erase("password");
  EXPECT_EQ(put("/dmr/instances/alpha/config", Json{{"config", without}}).status, 200);
  EXPECT_EQ(password(), "hotspot-secret");
  // A non-blank password replaces the stored one. Later updates in this test start from this
  // value.
  EXPECT_EQ(put("/dmr/instances/alpha/config", Json{{"config", config({{"password", "another-key"}})}}).status, 200);
  EXPECT_EQ(password(), "another-key");
  // A name that matches nothing: the merge's read fails first without a password (400), the
  // application's write reports it otherwise (404).
  const std::string elsewhere = "127.0.0.1:" + std::to_string(freeUDP());
  // The address is moved to a free port because the copied settings hold the port of "alpha",
  // which for any other name would be taken. With a blank password the stored one has to be read
  // first, and that read is what fails.
  EXPECT_EQ(put("/dmr/instances/ghost/config", Json{{"config", config({{"password", ""}, {"listen_addr", elsewhere}})}})
                .body,
            err(400, "instance not found"));
  // With a password given, nothing has to be read from the stored settings, so the request gets as
  // far as the write.
  Json moved = config({{"password", "x-key-1"}, {"listen_addr", elsewhere}});
  EXPECT_EQ(put("/dmr/instances/ghost/config", Json{{"config", moved}}).body, err(404, "instance not found"));
}

// Compares three signed-in callers and an anonymous one on the same routes. Requests that pass the
// permission check are chosen to fail afterwards or only to read, so the rows do not affect each
// other.
TEST_F(InstanceAPI, PermissionScopes) {
  ASSERT_TRUE(registered("dmr"));
  ASSERT_EQ(post("/dmr/instances", dmrBody("alpha", freeUDP())).status, 201);
  ASSERT_EQ(post("/dmr/instances", dmrBody("beta", freeUDP())).status, 201);
  // The anonymous caller is an empty header set. Its address is passed below, because a null
  // pointer would stand for root.
  Headers dmrop = login("dmrop"), alphaop = login("alphaop"), watch = login("watch"), anonymous;
  // The three numbers are the statuses expected for the three callers, in the order in which they
  // are declared above.
  struct Row {
    http::verb method;
    std::string path;
    int dmrop, alphaop, watch;
  } rows[] = {
      {http::verb::get, "/dmr/instances", 200, 403, 200},
      {http::verb::get, "/dmr/instances/alpha", 200, 200, 200},
      {http::verb::get, "/dmr/instances/ALPHA/config", 200, 200, 200},
      {http::verb::get, "/dmr/instances/beta", 200, 403, 200},
      // "launch" is no action: passing the guard shows as 400 "unknown action", and nothing changes.
      {http::verb::post, "/dmr/instances/alpha/launch", 400, 400, 403},
      {http::verb::post, "/dmr/instances/%20Alpha%20/launch", 400, 400, 403},
      {http::verb::post, "/dmr/instances/beta/launch", 400, 403, 403},
      {http::verb::post, "/dmr/instances", 400, 403, 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // An empty object is enough for the creation row: a caller with the permission gets 400 for
    // the incomplete body, so the row creates nothing.
    std::string body = row.method == http::verb::post ? "{}" : "";
    EXPECT_EQ(call(row.method, row.path, body, &dmrop).status, row.dmrop);
    EXPECT_EQ(call(row.method, row.path, body, &alphaop).status, row.alphaop);
    EXPECT_EQ(call(row.method, row.path, body, &watch).status, row.watch);
    // The session is checked before the permission, the action and the body, so every row gives
    // the same answer without one.
    Reply a = call(row.method, row.path, body, &anonymous);
    EXPECT_EQ(a.body, err(401, "authentication required"));
  }
  // Another mode's routes: the mode grant does not reach them.
  for (const auto& mode : app_->RegisteredModes()) {
    if (mode == "dmr") continue;
    // "dmrop" is stopped by its mode scope. "alphaop" is let through, since its scope names an
    // instance and no mode, and then finds no such instance.
    EXPECT_EQ(get("/" + mode + "/instances", &dmrop).status, 403) << mode;
    EXPECT_EQ(get("/" + mode + "/instances/alpha", &alphaop).status, 404) << mode;  // passes, not found
  }
}

// The eight requests differ in name and share one port, so the port is the only thing they can
// collide on. If the port search and the write were separate steps for other requests, two of them
// could both find the port free.
TEST_F(InstanceAPI, ConcurrentCreationsOnOnePortEndWithOneInstance) {
  ASSERT_TRUE(registered("dmr"));
  const std::uint16_t port = freeUDP();
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 8; ++i) {
    // Each request runs on a thread of its own with its own client. The loop variable is captured
    // by value, because it changes while the threads run; the port can be shared since it stays
    // the same.
    answers.push_back(std::async(std::launch::async, [&, i] {
      return post("/dmr/instances", dmrBody("racer" + std::to_string(i), port)).status;
    }));
  }
  std::multiset<int> statuses;
  // get() waits for its request, so the counts are taken after all eight have been answered.
  for (auto& a : answers) statuses.insert(a.get());
  EXPECT_EQ(statuses.count(201), 1u);
  EXPECT_EQ(statuses.count(409), 7u);
  // The statuses alone would not show a second instance left behind by a request that was refused,
  // so the list is checked too.
  EXPECT_EQ(Json::parse(get("/dmr/instances").body)["instances"].size(), 1u);
}

// The checks each creation makes before anything is stored, for every mode built in: range
// messages, the strict binder, and listen ports that a DMR instance already holds (UDP only:
// the same number as a TCP port is free).
TEST_F(InstanceAPI, CreationChecksOfEveryMode) {
  ASSERT_TRUE(registered("dmr"));
  const std::uint16_t held = freeUDP();
  ASSERT_EQ(post("/dmr/instances", dmrBody("holder", held)).status, 201);
  const std::string taken = "127.0.0.1:" + std::to_string(held);
  const std::string in_use = " port " + std::to_string(held) + " is already in use by dmr/holder";
  const std::string bad_body = err(400, "invalid request body");
  // The status is not listed separately, because the expected body already contains it.
  struct Case {
    std::string mode;
    std::string body;
    std::string answer;
  } cases[] = {
      {"dstar", R"({"instance":"d1","reflector_designator":"abcde"})",
       err(400, "reflector_designator must be 1 to 4 characters")},
      {"dstar", R"({"instance":"d1","reflector_designator":" a!"})",
       err(400, "reflector_designator contains unsupported character \"!\"")},
      {"dstar", R"({"instance":"d1","reflector_designator":"AB","dextra_listen":" "})",
       err(400, "dextra_listen is required")},
      {"dstar", R"({"instance":"d1","reflector_designator":"AB","dextra_listen":"[::1]:"})",
       err(400, "dextra_listen must include a valid UDP port")},
      {"dstar", R"({"instance":"d1","reflector_designator":"AB","dextra_listen":")" + taken + "\"}",
       err(409, "dextra_listen" + in_use)},
      {"dstar", R"({"instance":"d1","modules_enabled":"A"})", bad_body},
      {"m17", R"({"instance":"m1","listen_port":70000})", err(400, "listen_port must be between 1 and 65535")},
      {"m17", R"({"instance":"m1","listen_port":-5})", err(400, "listen_port must be between 1 and 65535")},
      {"m17", R"({"instance":"m1","listen_port":1.5})", bad_body},
      {"m17", R"({"instance":"m1","listen_port":"17000"})", bad_body},
      {"m17", R"({"instance":"m1","listen_port":)" + std::to_string(held) + "}",
       err(409, "listen_port " + std::to_string(held) + " is already in use by dmr/holder")},
      {"nxdn", R"({"instance":"n1","talkgroup":0})", err(400, "talkgroup must be between 1 and 65535")},
      {"nxdn", R"({"instance":"n1","talkgroup":65536})", err(400, "talkgroup must be between 1 and 65535")},
      {"nxdn", R"({"instance":"n1","talkgroup":"7"})", bad_body},
      {"nxdn", R"({"instance":"n1","talkgroup":7,"listen_addr":"0.0.0.0:0"})",
       err(400, "listen_addr must include a valid UDP port")},
      {"nxdn", R"({"instance":"n1","talkgroup":7,"listen_addr":")" + taken + "\"}", err(409, "listen_addr" + in_use)},
      {"p25", R"({"instance":"p1","talkgroup":-1})", err(400, "talkgroup must be between 1 and 65535")},
      {"p25", R"({"instance":"p1","talkgroup":7,"listen_addr":")" + taken + "\"}", err(409, "listen_addr" + in_use)},
      {"ysf", R"({"instance":"y1","room_name":" "})", err(400, "room_name is required")},
      {"ysf", R"({"instance":"y1","room_name":"two words"})",
       err(400, "room_name contains unsupported character \" \"")},
      {"ysf", R"({"instance":"y1","room_name":"ROOM","designator":"1234"})",
       err(400, "designator must be exactly 5 digits")},
      {"ysf", R"({"instance":"y1","room_name":"ROOM","designator":"12345","description":"fifteen letters"})",
       err(400, "description must be at most 14 characters")},
      {"ysf", R"({"instance":"y1","room_name":"ROOM","designator":"12345","listen_addr":")" + taken + "\"}",
       err(409, "listen_addr" + in_use)},
      {"qelb", R"({"instance":"q1","tcp_listen_addr":":1"})", err(400, "udp_listen_addr is required")},
      {"qelb", R"({"instance":"q1","udp_listen_addr":":1"})", err(400, "tcp_listen_addr is required")},
      {"qelb", R"({"instance":"q1","udp_listen_addr":":1","tcp_listen_addr":":1"})", err(400, "name is required")},
      {"qelb", R"({"instance":"q1","udp_listen_addr":":x","tcp_listen_addr":":1","name":"Q"})",
       err(400, "udp_listen_addr must include a valid UDP port")},
      {"qelb", R"({"instance":"q1","udp_listen_addr":":1","tcp_listen_addr":":65536","name":"Q"})",
       err(400, "tcp_listen_addr must include a valid TCP port")},
      {"qelb", R"({"instance":"q1","udp_listen_addr":")" + taken + R"(","tcp_listen_addr":":1","name":"Q"})",
       err(409, "udp_listen_addr" + in_use)},
      {"qelb", R"({"instance":"q1","shared_passphrase":7})", bad_body},
  };
  // Some rows leave out more than one member and so fix the order of the checks: for QELB the UDP
  // address comes first, then the TCP address, then the name. For M17 the number 70000 gets the
  // range message, while 1.5 and "17000" fail the body as a whole.
  int ran = 0;
  for (const auto& k : cases) {
    if (!registered(k.mode)) continue;
    ++ran;
    Reply r = call(http::verb::post, "/" + k.mode + "/instances", k.body);
    EXPECT_EQ(r.body, k.answer) << k.mode << " " << k.body;
    // Checked after each row and not once at the end, so a row that created something is named in
    // the failure.
    EXPECT_EQ(Json::parse(get("/" + k.mode + "/instances").body)["instances"], Json::array()) << k.mode;
  }
  // Stored in the test report, since a build with few modes skips rows without failing.
  RecordProperty("cases_run", ran);
}

// Every mode's settings update refuses a listen port that another instance holds, with the
// creation's answer; the instance's own port passes. A listen address that is given but names
// no valid port is refused as the creation refuses it; a missing or empty one is left to the
// application's rules.
TEST_F(InstanceAPI, SettingsUpdateOfEveryModeSearchesItsPort) {
  // Creates one instance per mode beside the DMR holder, tries updates that must be refused, then
  // sends its own settings back. The settings are read again after a refusal, so a partial write
  // would show.
  ASSERT_TRUE(registered("dmr"));
  const std::uint16_t held = freeUDP();
  ASSERT_EQ(post("/dmr/instances", dmrBody("holder", held)).status, 201);
  const std::string taken = "127.0.0.1:" + std::to_string(held);
  const std::string in_use = std::to_string(held) + " is already in use by dmr/holder";
  struct Case {
    std::string mode;
    Json create;         // with its own free port in `member`
    std::string member;  // the listener in the settings
    Json taken_value;
    std::string answer;
    Json portless;       // goes on to the application
    std::string portless_answer;
    std::vector<Json> without_port;  // given, but no valid port in it: the creation's refusal
  };
  auto addr = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  // The ways an address can lack a port: zero, nothing after the colon, no colon at all, and
  // 65536, one above the highest port, here also with spaces around it.
  const std::vector<Json> kWithoutPort = {"127.0.0.1:0", "127.0.0.1:", "nonsense", " [::1]:65536 "};
  // M17 gives its listener as a number, so its taken value is the port itself, its portless value
  // is 0, and the list of addresses without a port is empty.
  const std::vector<Case> cases = {
      {"dstar", {{"instance", "s1"}, {"reflector_designator", "AB"}, {"dextra_listen", addr(freeUDP())}},
       "dextra_listen", taken, "dextra_listen port " + in_use, " ", "dextra_listen is required", kWithoutPort},
      {"m17", {{"instance", "m1"}, {"listen_port", freeUDP()}}, "listen_port", held, "listen_port " + in_use, 0,
       "listen_port must be between 1 and 65535", {}},
      {"nxdn", {{"instance", "n1"}, {"talkgroup", 7}, {"listen_addr", addr(freeUDP())}}, "listen_addr", taken,
       "listen_addr port " + in_use, "", "listen_addr is required", kWithoutPort},
      {"p25", {{"instance", "p1"}, {"talkgroup", 7}, {"listen_addr", addr(freeUDP())}}, "listen_addr", taken,
       "listen_addr port " + in_use, "", "listen_addr is required", kWithoutPort},
      {"ysf",
       {{"instance", "y1"}, {"room_name", "ROOM"}, {"designator", "12345"}, {"listen_addr", addr(freeUDP())}},
       "listen_addr", "[::]:" + std::to_string(held), "listen_addr port " + in_use, "", "listen_addr is required",
       kWithoutPort},
  };
  int ran = 0;
  for (const auto& k : cases) {
    if (!registered(k.mode)) continue;
    ++ran;
    SCOPED_TRACE(k.mode);
    const std::string name = k.create["instance"];
    const std::string path = "/" + k.mode + "/instances/" + name + "/config";
    ASSERT_EQ(post("/" + k.mode + "/instances", k.create).status, 201);
    // Serves twice: as the base in which one member is changed, and as the value the settings must
    // still have after a refusal.
    Json own = Json::parse(get(path).body)["config"];
    // Changes only the listener, so a refusal cannot come from another member.
    auto with = [&](const Json& value) {
      Json c = own;
      c[k.member] = value;
      return Json{{"config", c}};
    };
    EXPECT_EQ(put(path, with(k.taken_value)).body, err(409, k.answer));
    EXPECT_EQ(Json::parse(get(path).body)["config"], own) << "nothing changed";
    // The value here counts as missing and is answered with the message for a missing address, or
    // for M17 the range message. The addresses in the loop below are given but unusable and get
    // another message.
    EXPECT_EQ(put(path, with(k.portless)).body, err(400, k.portless_answer));
    for (const Json& value : k.without_port) {
      // The answer is built from the member name, so it reads "dextra_listen must ..." for D-STAR
      // and "listen_addr must ..." for the others in the table.
      EXPECT_EQ(put(path, with(value)).body, err(400, k.member + " must include a valid UDP port")) << value;
      EXPECT_EQ(Json::parse(get(path).body)["config"], own) << "nothing changed";
    }
    // Its own port passes, also under another spelling of its name; {"config": {}} is the
    // application's to refuse, as before.
    std::string shouted = name;
    // The cast to unsigned char is required by toupper(), whose result is undefined for negative
    // values. "m1" becomes "M1".
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Sent back exactly as read, so its port is still the one it holds itself. A search that
    // compared names by exact spelling would report it as taken.
    EXPECT_EQ(put("/" + k.mode + "/instances/" + shouted + "/config", Json{{"config", own}}).body,
              R"({"updated":true})");
    EXPECT_EQ(put(path, Json{{"config", Json::object()}}).status, 400);
    ASSERT_EQ(post("/" + k.mode + "/instances/" + name + "/delete", Json::object()).status, 200);
  }
  // Rows of absent modes are skipped, so without this check a build with DMR alone would pass
  // having tested nothing.
  EXPECT_GT(ran, 0);
}

// Two listeners of one QELB settings update on one port of one protocol are refused after the
// searches, naming the later member and the earlier one; a UDP and a TCP listener may share a
// number.
TEST_F(InstanceAPI, QELBUpdateRefusesTwoListenersOnOnePort) {
  if (!registered("qelb")) GTEST_SKIP() << "QELB is not built in";
  const std::uint16_t udp = freeUDP(), tcp = testing::FreeTCPPort();
  auto addr = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  ASSERT_EQ(post("/qelb/instances", Json{{"instance", "q1"},
                                         {"udp_listen_addr", addr(udp)},
                                         {"tcp_listen_addr", addr(tcp)},
                                         {"name", "CORKA"}})
                .status,
            201);
  // Fresh ports that the instance does not use yet: two found free for TCP and one for UDP. Each
  // row can then build its collision without meeting a listener it does not mention.
  const std::uint16_t x = testing::FreeTCPPort(), y = testing::FreeTCPPort(), z = freeUDP();
  const std::string xs = std::to_string(x), ys = std::to_string(y), zs = std::to_string(z);
  // The listeners are pairs of member name and port. Unlisted members keep the values the instance
  // has stored.
  struct Case {
    std::vector<std::pair<std::string, std::uint16_t>> listeners;
    int status;
    std::string answer;
  } cases[] = {
      {{{"tls_listen_addr", x}, {"wss_listen_addr", x}}, 409,
       err(409, "wss_listen_addr port " + xs + " is already given to tls_listen_addr")},
      {{{"tcp_listen_addr", y}, {"ws_listen_addr", y}}, 409,
       err(409, "ws_listen_addr port " + ys + " is already given to tcp_listen_addr")},
      {{{"ws_listen_addr", x}, {"wss_listen_addr", x}}, 409,
       err(409, "wss_listen_addr port " + xs + " is already given to ws_listen_addr")},
      {{{"tcp_listen_addr", y}, {"tls_listen_addr", y}, {"ws_listen_addr", y}}, 409,
       err(409, "tls_listen_addr port " + ys + " is already given to tcp_listen_addr")},
      {{{"udp_listen_addr", z}, {"dtls_listen_addr", z}}, 409,
       err(409, "dtls_listen_addr port " + zs + " is already given to udp_listen_addr")},
      // UDP and TCP apart: these reach the application.
      {{{"tls_listen_addr", z}, {"dtls_listen_addr", z}}, 400,
       err(400, "cert_file and key_file are required when tls_listen_addr, dtls_listen_addr, or wss_listen_addr is "
                "set")},
      {{{"udp_listen_addr", y}, {"tcp_listen_addr", y}}, 200, R"({"updated":true})"},
  };
  // The accepted row stands last because it changes the stored settings. The refused rows before
  // it leave them as they were, so each starts from the same values.
  for (const auto& k : cases) {
    Json config = Json::parse(get("/qelb/instances/q1/config").body)["config"];
    // When three listeners share a port, the answer names the first clash: tls_listen_addr against
    // tcp_listen_addr, with ws_listen_addr not mentioned.
    for (const auto& [member, port] : k.listeners) config[member] = addr(port);
    // The trace holds the complete settings sent, because the port numbers differ from run to run.
    SCOPED_TRACE(config.dump());
    Reply r = put("/qelb/instances/q1/config", Json{{"config", config}});
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.answer);
  }
}

// Counts across modes and then compares what different callers see. The expected texts list all
// seven modes, so the test needs a build that has them.
TEST_F(InstanceAPI, DashboardSummary) {
  ASSERT_TRUE(registered("dmr"));
  // The order is part of the answer. DMR comes second, which is why the entry at index 1 is read
  // below.
  const std::string kAllModes = R"(["dstar","dmr","m17","nxdn","p25","ysf","qelb"])";
  auto modes_of = [](const Reply& r) {
    Json list = Json::array();
    // The parsed document gets a name of its own so that it lives through the loop. Looping over a
    // member of a temporary would leave the loop with a dangling reference.
    const Json doc = Json::parse(r.body);
    for (const auto& m : doc["modes"]) list.push_back(m["mode"]);
    return list.dump();
  };
  // No instances: zero totals and one zero entry per visible mode.
  Reply empty = get("/dashboard/summary");
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto body = Json::parse(empty.body);
  // Compared as text, so the order of the counters is checked along with their values.
  EXPECT_EQ(body["totals"].dump(),
            R"({"instances":0,"running":0,"stopped":0,"failed":0,"disabled":0,"active_clients":0})");
  EXPECT_EQ(modes_of(empty), kAllModes);
  EXPECT_EQ(body["modes"][1].dump(), R"({"mode":"dmr","instances":0,"running":0,"active_clients":0})");
  // Twenty characters is the length of a UTC time in whole seconds, such as YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(body["generated_at"].get<std::string>().size(), 20u);
  EXPECT_TRUE(empty.body.starts_with(R"({"generated_at":")")) << empty.body;

  // One running with a peer, one stopped, one disabled, one failed (its port is held).
  const std::uint16_t run_port = freeUDP();
  // Keeps a UDP port bound for the rest of the test. It has to stay in scope, or the port would be
  // free again and "delta" could start.
  testing::HeldUDPPort held;
  ASSERT_EQ(post("/dmr/instances", dmrBody("alpha", run_port)).status, 201);
  ASSERT_EQ(post("/dmr/instances", dmrBody("beta", freeUDP())).status, 201);
  Json off = dmrBody("gamma", freeUDP());
  off["enabled"] = false;
  ASSERT_EQ(post("/dmr/instances", off).status, 201);
  // Creation succeeds although the port is in use, because it looks for other instances with that
  // port and not for foreign sockets. The start below is what meets the bound socket.
  ASSERT_EQ(post("/dmr/instances", dmrBody("delta", held.port())).status, 201);
  ASSERT_EQ(post("/dmr/instances/alpha/start", Json::object()).status, 200);
  // The failed start is wanted: it puts "delta" into the "failed" state that the totals count.
  EXPECT_EQ(post("/dmr/instances/delta/start", Json::object()).status, 400);
  testing::DMRPeer peer(run_port, 3120001);
  // The password is the one set by dmrBody(). The login makes the peer an active client, so the
  // count becomes 1.
  ASSERT_TRUE(peer.login("hotspot-secret"));

  Reply full = get("/dashboard/summary");
  body = Json::parse(full.body);
  // The four instances fall into four different states, so each counter shows 1 and a mix-up
  // between two of them could only be hidden if both were wrong.
  EXPECT_EQ(body["totals"].dump(),
            R"({"instances":4,"running":1,"stopped":1,"failed":1,"disabled":1,"active_clients":1})");
  EXPECT_EQ(body["modes"][1].dump(), R"({"mode":"dmr","instances":4,"running":1,"active_clients":1})");

  // Who sees which modes.
  Headers dashdmr = login("dashdmr"), dashall = login("dashall"), dashone = login("dashone"), watch = login("watch"),
          rotor = login("rotor"), anonymous;
  Reply only_dmr = get("/dashboard/summary", &dashdmr);
  EXPECT_EQ(modes_of(only_dmr), R"(["dmr"])");
  // The totals cover the modes a caller may see. For this caller that is DMR alone, which here
  // holds all four instances.
  EXPECT_EQ(Json::parse(only_dmr.body)["totals"]["instances"], 4);
  EXPECT_EQ(modes_of(get("/dashboard/summary", &dashall)), kAllModes);
  EXPECT_EQ(modes_of(get("/dashboard/summary", &watch)), kAllModes);
  // A scope on one instance makes no mode visible, so the answer is a refusal and not an empty
  // summary.
  EXPECT_EQ(get("/dashboard/summary", &dashone).body, err(403, "forbidden"));
  // A superadmin who still has to rotate the credential is refused like a caller without the
  // permission.
  EXPECT_EQ(get("/dashboard/summary", &rotor).body, err(403, "forbidden"));
  EXPECT_EQ(get("/dashboard/summary", &anonymous).body, err(401, "authentication required"));
  Headers dmrop = login("dmrop");  // admin.instances.view for the mode dmr makes it visible
  EXPECT_EQ(modes_of(get("/dashboard/summary", &dmrop)), R"(["dmr"])");
  // A caller who sees another mode only counts none of DMR's instances and peers.
  Headers dashysf = login("dashysf");
  Reply ysf = get("/dashboard/summary", &dashysf);
  EXPECT_EQ(modes_of(ysf), R"(["ysf"])");
  // The mode list alone would not show a leak through the sums, so the totals are compared with
  // zeros while DMR has four instances and a client.
  EXPECT_EQ(Json::parse(ysf.body)["totals"].dump(),
            R"({"instances":0,"running":0,"stopped":0,"failed":0,"disabled":0,"active_clients":0})");
}

// The per-mode pages: served for the registered modes, each checked for session, permission
// and instance; the instance page renders under the stored name, and its script receives the
// name and the manage flag as JSON.
TEST_F(InstanceAPI, ModePagesCheckPermissionsAndRenderTheStoredName) {
  // The path is used as given, because the pages lie outside the API prefix that call() adds.
  auto page = [&](const std::string& path, const Headers& who) {
    Client c(*app_->admin_port());
    return c.get(path, who);
  };
  // Cuts out the text between the title tags; 7 is the length of "<title>". A body without the tag
  // gives an empty text, which then fails the comparison.
  auto title = [](const std::string& body) {
    auto a = body.find("<title>"), b = body.find("</title>");
    return a == std::string::npos ? std::string() : body.substr(a + 7, b - a - 7);
  };
  const Headers dmrop = login("dmrop"), alphaop = login("alphaop"), watch = login("watch"), rotor = login("rotor");
  ASSERT_EQ(post("/dmr/instances", dmrBody("alpha", freeUDP())).status, 201);
  // The name holds a tag and a quote, so it would break out of both HTML text and a script literal
  // if it were put in unchanged.
  ASSERT_EQ(post("/dmr/instances", dmrBody(R"(a<b>"c)", freeUDP())).status, 201);

  // The caller is held as a pointer to headers that live to the end of the test, so the table does
  // not copy them.
  struct Case {
    std::string path;
    const Headers* who;
    int status;
    std::string expect;  // the title, or the JSON error body
  };
  const std::string forbidden = R"({"error":"forbidden","status":403})";
  const std::vector<Case> cases = {
      {"/admin/dmr", &root_, 200, "COR | DMR Instance Administration"},
      {"/admin/dmr", &dmrop, 200, "COR | DMR Instance Administration"},
      {"/admin/nxdn", &dmrop, 403, forbidden},
      {"/admin/dmr", &alphaop, 403, forbidden},  // an instance grant does not open the list
      {"/admin/dmr/alpha", &alphaop, 200, "COR | DMR Instance Details"},
      {"/admin/dmr/ALPHA", &root_, 200, "COR | DMR Instance Details"},
      {"/admin/dmr/beta", &alphaop, 403, forbidden},  // the permission comes before the lookup
      {"/admin/dmr/nothing", &root_, 404, R"({"error":"instance not found","status":404})"},
      {"/admin/dmr/%20", &root_, 400, R"({"error":"instance is required","status":400})"},
      {"/admin/dmr/%20", &rotor, 200, "COR | Bootstrap Credential Rotation"},
      {"/admin/ysf/whatever", &rotor, 200, "COR | Bootstrap Credential Rotation"},
  };
  // The rows fix the order of the checks: a pending rotation comes before everything, even a blank
  // name; then the permission; then the lookup. So "alphaop" gets 403 for "beta", which does not
  // exist, and learns nothing about that.
  for (const Case& c : cases) {
    Reply r = page(c.path, *c.who);
    ASSERT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(c.status == 200 ? title(r.body) : r.body, c.expect) << c.path;
  }

  // Stored as "alpha", asked for as "ALPHA": the page works on the stored name.
  Reply upper = page("/admin/dmr/ALPHA", root_);
  // The script and the heading both carry "alpha", although the request said "ALPHA".
  EXPECT_NE(upper.body.find(R"(instance: "alpha")"), std::string::npos);
  EXPECT_NE(upper.body.find(R"(<span id="instance-name">alpha</span>)"), std::string::npos);
  EXPECT_NE(upper.body.find("canManage: true"), std::string::npos);
  EXPECT_NE(upper.body.find("id=\"delete-open\""), std::string::npos);
  // Markup in a name: escaped as HTML text, and as JSON inside the script.
  Reply marked = page("/admin/dmr/a%3Cb%3E%22c", root_);
  ASSERT_EQ(marked.status, 200) << marked.body;
  EXPECT_NE(marked.body.find(R"(instance: "a\u003cb\u003e\"c")"), std::string::npos);
  EXPECT_NE(marked.body.find(R"(<span id="instance-name">a&lt;b&gt;&quot;c</span>)"), std::string::npos);
  // Searched in the whole page, so the name must not appear unescaped in any other place either.
  EXPECT_EQ(marked.body.find("a<b>"), std::string::npos);
  // View without manage: the buttons are off in the script and there is no delete button.
  Reply viewer = page("/admin/dmr/alpha", watch);
  EXPECT_NE(viewer.body.find("canManage: false"), std::string::npos);
  // The button is missing from the page itself and not only disabled by the script's flag.
  EXPECT_EQ(viewer.body.find("id=\"delete-open\""), std::string::npos);
  // An instance grant naming the instance raises the page's own manage flag only.
  Reply granted = page("/admin/dmr/alpha", alphaop);
  EXPECT_NE(granted.body.find("canManage: true"), std::string::npos);

  // The side bar offers exactly the registered modes the operator may see.
  Reply all = page("/admin/dmr", root_);
  // Root may see every mode, so this checks that no registered mode is missing from the side bar.
  for (const auto& mode : app_->RegisteredModes()) {
    EXPECT_NE(all.body.find("href=\"/admin/" + mode + "\""), std::string::npos) << mode;
  }
  Reply one = page("/admin/dmr", dmrop);
  // The link of the current mode carries the "active" class, so this fragment checks the marking
  // as well as the link.
  EXPECT_NE(one.body.find("class=\"nav-link active\" href=\"/admin/dmr\">DMR<"), std::string::npos);
  for (std::string other : {"dstar", "m17", "nxdn", "p25", "ysf", "qelb"}) {
    // These links must be absent whether or not the mode is in the build, so no check for
    // registration is needed.
    EXPECT_EQ(one.body.find("href=\"/admin/" + other + "\""), std::string::npos) << other;
  }

  // An M17 instance asked for by its alias is sent to its stored name.
  if (registered("m17")) {
    Json m17 = {{"instance", "m17-alpha"}, {"listen_port", freeUDP()}, {"reflector_designator", "ALPHA"}};
    ASSERT_EQ(post("/m17/instances", m17).status, 201);
    Reply alias = page("/admin/m17/alpha", root_);
    // The client hands back the redirect and does not follow it, so the target can be read from
    // the header.
    EXPECT_EQ(alias.status, 307);
    EXPECT_EQ(alias.header("Location"), "/admin/m17/m17-alpha");
  }
}

// The same with the public listener running beside the administration listener. Its shared
// views are kept for an hour here: only what an operator's change does to them can make them
// follow it.
class InstanceAPIAndPublic : public InstanceAPI {
 protected:
  // With both limits at 0, the tests can send many public requests in a row without one being
  // refused. The port is again chosen by the system.
  void Configure() override {
    cfg_.public_api.enabled = true;
    cfg_.public_api.listen = "127.0.0.1:0";
    cfg_.public_api.rate_limit_per_minute = 0;
    cfg_.public_api.rate_limit_burst = 0;
    // Far longer than a test takes, so a stale view cannot be replaced by growing old while the
    // test runs.
    options_.web.public_view_max_age = std::chrono::hours(1);
  }

  // Sends a request without a session and returns the parsed body. The expected status is 200
  // unless given, so calls for a missing instance have to pass 404.
  Json publicGet(const std::string& path, int status = 200) {
    EXPECT_TRUE(app_->public_port());
    Client c(*app_->public_port());
    Reply r = c.get(path);
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    // Parsing with exceptions turned off gives a discarded value for a body that is no JSON. That
    // is then reported together with the path and the body.
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << path << ": " << r.body;
    return j;
  }

  // The state of one instance in a list view (overview or liveness); empty when it is absent.
  static std::string listedState(const Json& view, std::string_view name) {
    for (const auto& e : view["instances"]) {
      if (e["instance"] == name) return e["state"].get<std::string>();
    }
    return "";
  }
};

// Right after an action's answer, every public view shows what it did, and the detail's state
// never contradicts its own runtime block.
TEST_F(InstanceAPIAndPublic, PublicViewsFollowEveryAnsweredChange) {
  ASSERT_TRUE(registered("dmr"));
  ASSERT_EQ(post("/dmr/instances", dmrBody("v6", freeUDP())).status, 201);
  // Reads four views in turn: the liveness list, the overview, the detail and the single liveness
  // answer. In the detail the state and the runtime flag are both checked, because they could come
  // from different moments.
  auto expect_everywhere = [&](const std::string& state, bool running, const std::string& after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(listedState(publicGet("/api/public/v1/liveness"), "v6"), state);
    EXPECT_EQ(listedState(publicGet("/api/public/v1/overview"), "v6"), state);
    Json detail = publicGet("/api/public/v1/instances/dmr/v6");
    EXPECT_EQ(detail["state"], state);
    EXPECT_EQ(detail["dmr"]["runtime"]["running"], running);
    EXPECT_EQ(publicGet("/api/public/v1/liveness/dmr/v6")["state"], state);
  };
  expect_everywhere("stopped", false, "creation");
  // A sequence again: each action starts from the state before it. The restart comes right after a
  // stop, so it also shows that restarting a stopped instance runs it.
  struct Step {
    std::string action, state;
    bool running;
  } steps[] = {{"start", "running", true},   {"stop", "stopped", false},   {"restart", "running", true},
               {"disable", "disabled", false}, {"enable", "stopped", false}, {"start", "running", true}};
  for (const auto& s : steps) {
    Reply r = post("/dmr/instances/v6/" + s.action, Json::object());
    ASSERT_EQ(r.status, 200) << s.action << ": " << r.body;
    // The answer's own state is checked first. If a public view then differs, the view is at fault
    // and not the action.
    ASSERT_EQ(Json::parse(r.body)["instance"]["state"], s.state) << s.action;
    expect_everywhere(s.state, s.running, s.action);
  }

  // Deleted, then created again under the same name: gone at once, then back at once.
  ASSERT_EQ(post("/dmr/instances/v6/delete", Json::object()).status, 200);
  EXPECT_EQ(listedState(publicGet("/api/public/v1/liveness"), "v6"), "");
  EXPECT_EQ(listedState(publicGet("/api/public/v1/overview"), "v6"), "");
  // The missing instance still gets a JSON body, with "found" false, beside the status 404.
  EXPECT_EQ(publicGet("/api/public/v1/instances/dmr/v6", 404)["found"], false);
  ASSERT_EQ(post("/dmr/instances", dmrBody("v6", freeUDP())).status, 201);
  // The name is the same but the instance is new, so it must appear as "stopped" and not with the
  // "running" state of the deleted one.
  expect_everywhere("stopped", false, "creation again");
}

// A creation whose settings the mode's rules refuse answers the error and leaves nothing: no
// stored or registered instance, no settings, no audit row. The same body corrected creates it.
TEST_F(InstanceAPIAndPublic, RefusedCreationLeavesNothingBehind) {
  struct Case {
    std::string mode, name;
    Json body;                      // without "instance"
    std::string answer;             // the refusal's text
    std::pair<std::string, Json> fix;  // the member that corrects it
  };
  // Ports are kept as text because most are joined to an address. M17 wants a number, so its rows
  // convert them back.
  const std::string udp = std::to_string(freeUDP()), udp2 = std::to_string(freeUDP());
  const std::string m17a = std::to_string(freeUDP()), m17b = std::to_string(freeUDP());
  const std::string qudp = std::to_string(freeUDP()), qtcp = std::to_string(testing::FreeTCPPort());
  Json qelb = {{"udp_listen_addr", "127.0.0.1:" + qudp}, {"tcp_listen_addr", "127.0.0.1:" + qtcp},
               {"name", "CORKA"}, {"shared_passphrase", "a-strong-passphrase"}};
  // Takes the body by value and returns the changed copy, so a shared base stays as it was and
  // calls can be nested.
  auto with = [](Json body, const std::string& key, Json value) {
    body[key] = std::move(value);
    return body;
  };
  // A valid base without a name: the loop adds the name, and the rows give each their own address.
  Json dmr = dmrBody("", freeUDP());
  dmr.erase("instance");
  const std::vector<Case> cases = {
      {"dmr", "long", with(with(dmr, "listen_addr", "127.0.0.1:" + udp), "name", std::string(40, 'A')),
       "name must be 1 to 32 characters", {"name", "CORVANTA"}},
      {"dmr", "weak", with(with(dmr, "listen_addr", "127.0.0.1:" + udp2), "password", "passw0rd"),
       "password must not use the known weak default value \"passw0rd\"", {"password", "hotspot-secret"}},
      {"qelb", "stray", with(qelb, "name", std::string(40, 'Q')), "name must be 1 to 32 characters",
       {"name", "CORKA"}},
      {"qelb", "odd", with(qelb, "name", "A!"), "name contains unsupported character \"!\"", {"name", "CORKA"}},
      {"qelb", "open", with(qelb, "shared_passphrase", "changeme"),
       "shared_passphrase must not use the known weak default value \"changeme\"",
       {"shared_passphrase", "a-strong-passphrase"}},
      {"m17", "wide", Json{{"listen_port", std::stoi(m17a)}, {"reflector_designator", "TOOLONG"}},
       "reflector_designator must be 1 to 5 characters", {"reflector_designator", "NORTH"}},
      {"m17", "modules", Json{{"listen_port", std::stoi(m17b)}, {"modules_enabled", {"1"}}},
       "modules_enabled contains invalid module \"1\"", {"modules_enabled", {"B"}}},
      {"dstar", "modules", Json{{"reflector_designator", "XY"}, {"dextra_listen", "127.0.0.1:" + udp},
                                {"modules_enabled", {"1"}}},
       "modules_enabled must contain at least one module", {"modules_enabled", {"C"}}},
  };
  int ran = 0;
  for (const auto& k : cases) {
    if (!registered(k.mode)) continue;
    ++ran;
    SCOPED_TRACE(k.mode + "/" + k.name);
    const std::string base = "/" + k.mode + "/instances";
    Json body = with(k.body, "instance", k.name);
    // The member that is wrong passes the type checks and fails only the mode's rules, such as a
    // name of 40 characters where 32 are allowed.
    Reply refused = post(base, body);
    EXPECT_EQ(refused.body, err(400, k.answer));

    const Json listed = Json::parse(get(base).body)["instances"];
    for (const auto& l : listed) EXPECT_NE(l["instance"], k.name);
    // The application's own list is asked as well as the HTTP list, because an instance could be
    // registered in the process and not be shown.
    for (const auto& s : app_->ListInstances(test::D())) EXPECT_FALSE(s.mode == k.mode && s.instance == k.name);
    EXPECT_EQ(get(base + "/" + k.name + "/config").body, err(404, "instance not found"));
    EXPECT_EQ(get(base + "/" + k.name).body, err(404, "instance not found"));
    // Asked before the correction, so a public view that kept this "not found" would be able to
    // mislead the later answer only if creation failed to refresh it.
    EXPECT_EQ(publicGet("/api/public/v1/instances/" + k.mode + "/" + k.name, 404)["found"], false);
    EXPECT_EQ(listedState(publicGet("/api/public/v1/overview"), k.name), "");
    // A row names the mode as its resource type and the instance as its resource id, so both are
    // needed to tell equal names in two modes apart, such as "modules" here.
    for (const auto& e : audit()) EXPECT_FALSE(e.resource_type == k.mode && e.resource_id == k.name);

    // One member is changed and everything else is sent again. Success shows that the refusal held
    // on to neither the name nor the port.
    Reply created = post(base, with(body, k.fix.first, k.fix.second));
    EXPECT_EQ(created.status, 201) << created.body;
    // The port goes back for the next case.
    EXPECT_EQ(post(base + "/" + k.name + "/delete", Json::object()).status, 200);
  }
  // The DMR rows alone satisfy this when DMR is built in. The check fails only when no row at all
  // could run.
  EXPECT_GT(ran, 0);
}

// A creation is stored whole or not at all: the instance and its settings are one store
// transaction, so a failing store leaves nothing to take back, also when a deletion would fail
// too. The refusal answers 400 with the store's text; nothing is listed or audited, the public
// detail does not know the name, the next start starts nothing, and the corrected request
// creates the instance.
TEST_F(InstanceAPIAndPublic, CreationUndoneWhenTheStoreFails) {
  ASSERT_TRUE(registered("dmr"));
  // Builds a trigger that aborts the matching statement with the text "settings locked". The same
  // text is looked for in the HTTP answer, which shows that the store's message gets through.
  auto refuse = [](const std::string& trigger, const std::string& when) {
    return "CREATE TRIGGER " + trigger + " " + when + " BEGIN SELECT RAISE(ABORT, 'settings locked'); END";
  };
  // This pair fires only for settings whose name is "BOOM". A creation that first wrote default
  // settings and then updated them would get past the insert and fail at the update, leaving a row
  // behind.
  const std::string boom_insert =
      refuse("refuse_boom_insert", "BEFORE INSERT ON dmr_instance_configs WHEN NEW.name = 'BOOM'");
  const std::string boom_update =
      refuse("refuse_boom_update", "BEFORE UPDATE ON dmr_instance_configs WHEN NEW.name = 'BOOM'");
  // The third case also blocks the deletion of the instance row, so a creation that cleaned up by
  // deleting could not hide its first write. Only undoing the transaction leaves nothing.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> triggers;  // name, statement
  } cases[] = {
      // The settings row cannot be written at all.
      {"first", {{"refuse_dmr_settings", refuse("refuse_dmr_settings", "BEFORE INSERT ON dmr_instance_configs")}}},
      // The requested settings cannot be written, however they are.
      {"second", {{"refuse_boom_insert", boom_insert}, {"refuse_boom_update", boom_update}}},
      // The same, and the instance row could not be deleted either.
      {"room",
       {{"refuse_boom_insert", boom_insert},
        {"refuse_boom_update", boom_update},
        {"keep_room", "CREATE TRIGGER keep_room BEFORE DELETE ON instances WHEN OLD.instance_id = 'room' "
                      "BEGIN SELECT RAISE(ABORT, 'instance locked'); END"}}},
  };
  // Looks for traces in the administration answers, the public detail, the application's lists and
  // the audit trail. It expects the lists to be empty, so no other instance may exist when it is
  // called.
  auto nothing_of = [&](const std::string& name) {
    EXPECT_EQ(get("/dmr/instances/" + name).body, err(404, "instance not found"));
    EXPECT_EQ(get("/dmr/instances/" + name + "/config").body, err(404, "instance not found"));
    EXPECT_EQ(publicGet("/api/public/v1/instances/dmr/" + name, 404)["found"], false);
    EXPECT_EQ(Json::parse(get("/dmr/instances").body)["instances"], Json::array());
    EXPECT_TRUE(app_->ListInstances(test::D()).empty());
    EXPECT_TRUE(app_->ListModeInstances(test::D(), "dmr").empty());  // no runtime object was built
    for (const auto& e : audit()) EXPECT_FALSE(e.resource_type == "dmr" && e.resource_id == name) << e.action;
  };
  // The ports are remembered by name, so that after the restart the corrected request asks for the
  // same port as the refused one.
  std::map<std::string, std::uint16_t> ports;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& [trigger, sql] : k.triggers) exec(sql);
    ports[k.name] = freeUDP();
    Json body = dmrBody(k.name, ports[k.name]);
    // The value that the triggers look for. Sent again without it, the body is the plain valid
    // one.
    body["name"] = "BOOM";
    Reply refused = post("/dmr/instances", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("settings locked"), std::string::npos) << refused.body;
    nothing_of(k.name);
    // Dropped by name before the next case, so a failure there comes from that case's own
    // triggers, and the creations after the restart are not blocked.
    for (const auto& [trigger, sql] : k.triggers) exec("DROP TRIGGER " + trigger);
  }

  // A row that was left behind but not shown would be picked up at this start, so the same checks
  // are made again after it.
  restart();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name + " after a restart");
    nothing_of(k.name);
    // Asks the object that holds the running instances directly, so an instance started without
    // being listed would be found too.
    EXPECT_FALSE(app_->supervisor().Get("dmr", k.name));
    Reply created = post("/dmr/instances", dmrBody(k.name, ports[k.name]));
    EXPECT_EQ(created.status, 201) << created.body;
    // The creation and its settings, as the fields that differ from the mode's defaults.
    std::vector<std::string> trail;
    // Built oldest first, with action and details joined by a space. The creation has no details,
    // which is why its expected text ends in a space.
    for (const auto& e : audit()) {
      if (e.resource_id == k.name) trail.insert(trail.begin(), e.action + " " + e.details);
    }
    // The trail names the changed fields and not their values, so the password does not appear in
    // it. The three command numbers were sent as well but equal the defaults, so they are not
    // counted as changed.
    const std::string changed = "changed_fields=default_module,listen_addr,name,password,talk_tg";
    EXPECT_EQ(trail, (std::vector<std::string>{"admin.instance.create ", "admin.instance.update_config " + changed}));
    // Deleted at once, because the checks for the next name expect empty lists.
    EXPECT_EQ(post("/dmr/instances/" + k.name + "/delete", Json::object()).status, 200);
  }
}

// A name holding "/" is one path segment when it is sent escaped (%2F): every endpoint of the
// instance, its page and its public paths work with it.
TEST_F(InstanceAPIAndPublic, NameWithSlashIsManagedThroughItsEscapedSegment) {
  ASSERT_TRUE(registered("dmr"));
  ASSERT_EQ(post("/dmr/instances", dmrBody("a/b", freeUDP())).status, 201);
  Reply one = get("/dmr/instances/a%2Fb");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Json::parse(one.body)["instance"]["instance"], "a/b");
  // The escape may use lower or upper case hex digits, and the name still matches without regard
  // to letter case.
  EXPECT_EQ(Json::parse(get("/dmr/instances/A%2fB/config").body)["instance"], "a/b");
  // Unescaped, the slash splits the name into two segments that match no route. The answer is then
  // plain text and not the JSON error of a missing instance.
  EXPECT_EQ(get("/dmr/instances/a/b").body, "404 page not found");  // unescaped: another path

  // Ends with the stop, and the public views below expect "stopped" because of that.
  for (const auto& [action, state] : {std::pair<std::string, std::string>{"start", "running"}, {"stop", "stopped"}}) {
    Reply r = post("/dmr/instances/a%2Fb/" + action, Json::object());
    ASSERT_EQ(r.status, 200) << action << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body)["instance"]["state"], state);
    EXPECT_EQ(Json::parse(r.body)["instance"]["instance"], "a/b");
  }

  Client pages(*app_->admin_port());
  Reply page = pages.get("/admin/dmr/a%2Fb", root_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find(R"(<span id="instance-name">a/b</span>)"), std::string::npos);

  // The public paths the list views name for it lead to it.
  for (const auto& [list, detail] : {std::pair<std::string, std::string>{"overview", "instances"},
                                     {"liveness", "liveness"}}) {
    Json all = publicGet("/api/public/v1/" + list);
    ASSERT_EQ(all["instances"].size(), 1u) << list;
    const std::string path = "/api/public/v1/" + detail + "/dmr/a%2Fb";
    // The path in the list is already escaped, so a reader can request it as it stands. The next
    // request does that.
    EXPECT_EQ(all["instances"][0]["detail_path"], path);
    Json one = publicGet(path);
    EXPECT_EQ(one["found"], true) << path;
    EXPECT_EQ(one["instance"], "a/b") << path;
    EXPECT_EQ(one["state"], "stopped") << path;
  }

  ASSERT_EQ(post("/dmr/instances/a%2Fb/delete", Json::object()).status, 200);
  EXPECT_EQ(get("/dmr/instances/a%2Fb").body, err(404, "instance not found"));
  EXPECT_EQ(publicGet("/api/public/v1/instances/dmr/a%2Fb", 404)["message"], "Instance not found");
}


// Creation bodies of every mode for the name tables below: `variant` 1 asks for settings other
// than variant 0 (its own free ports, another designator, another secret or none), so that a
// second creation that reached the first instance would show in its settings.
Json nameTableBody(std::string_view mode, const std::string& name, int variant) {
  // Takes a new port for each call, so two bodies never collide on a port by design, and a refusal
  // has to come from the name.
  auto addr = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  // Picks one of two sets of settings for the mode. They differ in at least one value besides the
  // port, which lets a test tell whose settings it is looking at.
  const bool first = variant == 0;
  if (mode == "qelb") {
    return Json{{"instance", name},
                {"udp_listen_addr", addr(freeUDP())},
                {"tcp_listen_addr", addr(testing::FreeTCPPort())},
                {"name", first ? "CORKA" : "OTHER"},
                {"shared_passphrase", first ? "Kilo-Room-Secret-1" : ""}};
  }
  if (mode == "dmr") {
    return Json{{"instance", name},          {"listen_addr", addr(freeUDP())},
                {"name", first ? "CORVANTA" : "OTHER"}, {"talk_tg", first ? 91 : 92},
                {"module_command_base", 64000}, {"unlink_command", 64000},
                {"status_command", 65000},   {"password", first ? "hotspot-secret" : "another-secret"},
                {"default_module", first ? "b" : "c"}};
  }
  if (mode == "dstar") {
    return Json{{"instance", name}, {"reflector_designator", first ? "AB" : "CD"}, {"dextra_listen", addr(freeUDP())}};
  }
  if (mode == "m17") {
    return Json{{"instance", name}, {"listen_port", freeUDP()}, {"reflector_designator", first ? "NORTH" : "SOUTH"}};
  }
  if (mode == "ysf") {
    return Json{{"instance", name},
                {"room_name", first ? "ROOM" : "HALL"},
                {"designator", first ? "12345" : "54321"},
                {"listen_addr", addr(freeUDP())}};
  }
  // Reached by any mode not handled above. NXDN and P25 take the same three members.
  return Json{{"instance", name}, {"talkgroup", first ? 7 : 8}, {"listen_addr", addr(freeUDP())}};  // NXDN, P25
}

// One name is one instance: a creation whose name folds to the name of an instance of its mode
// (the Kelvin sign and "k", the long s and "s", "Ä" and "ä", ASCII letter case) answers 409 and
// changes nothing of the first instance: its stored settings, the audit trail, its public view.
TEST_F(InstanceAPIAndPublic, CreationRefusesANameThatFoldsToATakenOne) {
  struct Case {
    std::string mode, first, second;
  };
  const std::vector<Case> cases = {
      {"qelb", "kilo", "\u212Ailo"},  {"qelb", "Main", "main"},     {"dmr", "Äbc", "äbc"},
      {"dmr", "te\u017Ft", "TEST"},   {"dmr", "Main", "main"},      {"dstar", "Äbc", "äbc"},
      {"dstar", "\u212Ailo", "KILO"}, {"m17", "Äbc", "äbc"},        {"m17", "kilo", "\u212Ailo"},
      {"m17", "Relay", "relay"},      {"nxdn", "Äbc", "äbc"},       {"nxdn", "test", "te\u017Ft"},
      {"nxdn", "Main", "MAIN"},       {"p25", "\u212Ailo", "kilo"}, {"ysf", "test", "te\u017Ft"},
  };
  int ran = 0;
  for (const auto& k : cases) {
    if (!registered(k.mode)) continue;
    ++ran;
    SCOPED_TRACE(k.mode + ": " + k.first + " then " + k.second);
    const std::string base = "/" + k.mode + "/instances";
    // The names hold letters outside ASCII, so they have to be percent-encoded before they go into
    // a path.
    const std::string first_path = base + "/" + escapePathSegment(k.first);
    const std::string public_path = "/api/public/v1/instances/" + k.mode + "/" + escapePathSegment(k.first);
    ASSERT_EQ(post(base, nameTableBody(k.mode, k.first, 0)).status, 201);
    // The time of generation differs from read to read. It is removed so that two views can be
    // compared whole.
    auto public_view = [&] {
      Json j = publicGet(public_path);
      j.erase("generated_at");
      return j;
    };
    const std::string config = get(first_path + "/config").body;
    // Taken as stored, next to the HTTP text, because the HTTP answer blanks secrets and a changed
    // one would not show there.
    auto stored = app_->GetInstanceConfig(test::D(), k.mode, k.first);
    ASSERT_TRUE(stored);
    const Json detail = public_view();
    const auto trail = audit();

    // The second set of settings and new ports are used, so the name is the only possible
    // conflict, and anything written to the first instance would be visible.
    Reply second = post(base, nameTableBody(k.mode, k.second, 1));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, err(409, "instance already exists"));

    EXPECT_EQ(get(first_path + "/config").body, config);
    // The second spelling leads to the first instance and returns the identical text, including
    // the first name.
    EXPECT_EQ(get(base + "/" + escapePathSegment(k.second) + "/config").body, config) << "the one instance";
    auto stored_after = app_->GetInstanceConfig(test::D(), k.mode, k.first);
    ASSERT_TRUE(stored_after);
    EXPECT_EQ(*stored_after, *stored);
    EXPECT_EQ(public_view(), detail);
    const auto trail_after = audit();
    // The number of rows must not grow, so the refusal itself leaves no row. The loop below makes
    // sure that no row carries the second spelling either.
    EXPECT_EQ(trail_after.size(), trail.size());
    for (const auto& e : trail_after) {
      EXPECT_FALSE(e.resource_type == k.mode && e.resource_id == k.second) << e.action;
    }
    const Json listed = Json::parse(get(base).body)["instances"];
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["instance"], k.first);
    std::vector<std::string> registered_names;
    for (const auto& s : app_->ListInstances(test::D())) {
      if (s.mode == k.mode) registered_names.push_back(s.instance);
    }
    // Compares with the exact first spelling, so a refused creation that renamed the instance
    // would be noticed.
    EXPECT_EQ(registered_names, std::vector<std::string>{k.first});

    // The next pair of the same mode expects to be alone in the list.
    ASSERT_EQ(post(first_path + "/delete", Json::object()).status, 200);
  }
  EXPECT_GT(ran, 0);
}

// A database from an earlier version may hold two names of one mode that fold together. The
// process starts with both and rewrites nothing; both are listed, each answers to its own name
// everywhere, and the start names the pair in a warning.
TEST_F(InstanceAPIAndPublic, StoredNamesThatFoldTogetherStayTwoInstances) {
  struct Case {
    std::string mode, first, second;
  };
  const std::vector<Case> cases = {
      {"qelb", "kilo", "\u212Ailo"}, {"dmr", "Äbc", "äbc"}, {"dmr", "Main", "main"}, {"nxdn", "test", "te\u017Ft"}};
  // Keeps the pairs whose mode is built in. The position in this list is part of the neutral name,
  // so both loops must count in the same way.
  std::vector<Case> ran;
  for (const auto& k : cases) {
    if (!registered(k.mode)) continue;
    // The second one under a stand-in name that the earlier version's row takes below.
    ASSERT_EQ(post("/" + k.mode + "/instances", nameTableBody(k.mode, k.first, 0)).status, 201);
    const std::string stand_in = "stand-in-" + std::to_string(ran.size());
    // The other set of settings is used, so the two instances can be told apart after they bear
    // similar names.
    ASSERT_EQ(post("/" + k.mode + "/instances", nameTableBody(k.mode, stand_in, 1)).status, 201);
    ran.push_back(k);
  }
  ASSERT_FALSE(ran.empty());

  // Every instance row and settings row of the modes, as text, to see that nothing is dropped
  // or rewritten.
  auto rows = [&] {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(dir_.file("corvanta.db").c_str(), &db), SQLITE_OK);
    // A set, so that a mode with two pairs has its settings table read once.
    std::set<std::string> tables = {"instances"};
    for (const auto& k : ran) tables.insert(k.mode + "_instance_configs");
    for (const auto& table : tables) {
      // For the instances only the mode, the name and the enabled flag are read, because starting
      // and stopping changes the state. Settings rows are read in full. The fixed order makes two
      // readings comparable.
      const std::string sql = table == "instances" ? "SELECT mode, instance_id, enabled FROM instances ORDER BY 1, 2"
                                                   : "SELECT * FROM " + table + " ORDER BY instance_id";
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row = table;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          const unsigned char* v = sqlite3_column_text(st, c);
          // The text is copied because SQLite's pointer is valid only until the next step. A null
          // column is written as NULL, which keeps it apart from an empty one.
          row += "|" + (v != nullptr ? std::string(reinterpret_cast<const char*>(v)) : std::string("NULL"));
        }
        out.push_back(row);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  };

  std::vector<std::string> before;
  // The name is changed in both tables, since the instance row and the settings row are tied
  // together by it. The rows are recorded after the renaming and before the new start, so anything
  // that the start rewrites would show.
  restart([&] {
    for (std::size_t i = 0; i < ran.size(); ++i) {
      const auto& k = ran[i];
      const std::string stand_in = "stand-in-" + std::to_string(i);
      exec("UPDATE instances SET instance_id = '" + k.second + "' WHERE mode = '" + k.mode +
           "' AND instance_id = '" + stand_in + "'");
      exec("UPDATE " + k.mode + "_instance_configs SET instance_id = '" + k.second + "' WHERE instance_id = '" +
           stand_in + "'");
    }
    before = rows();
  });

  for (const auto& k : ran) {
    SCOPED_TRACE(k.mode + ": " + k.first + " and " + k.second);
    // The two names are looked for as JSON texts with a colon before them, that is, as the values
    // of log fields and not as parts of the message.
    EXPECT_TRUE(log_.contains({"\"level\":\"WARN\"", "fold together", "\"mode\":\"" + k.mode + "\"",
                               ":" + Json(k.first).dump(), ":" + Json(k.second).dump()}));
    const std::string base = "/" + k.mode + "/instances";
    const Json listed = Json::parse(get(base).body)["instances"];
    // DMR has two pairs in the table, so its list holds four instances. The others are passed over
    // here.
    const std::set<std::string> pair = {k.first, k.second};
    std::set<std::string> names;
    for (const auto& l : listed) {
      if (!pair.contains(l["instance"].get<std::string>())) continue;  // another case's instance
      names.insert(l["instance"].get<std::string>());
      // Nobody started these instances. An enabled instance is started when the process starts,
      // even though it was only created and answered "stopped" before.
      EXPECT_EQ(l["runtime"]["running"], true) << l.dump();
    }
    EXPECT_EQ(names, pair);
    // Collects the settings as text. Two different entries mean that each name reached settings of
    // its own; one entry would mean that both names led to the same instance.
    std::set<std::string> settings_seen;
    for (const std::string& name : {k.first, k.second}) {
      SCOPED_TRACE(name);
      const std::string path = base + "/" + escapePathSegment(name);
      Reply one = get(path);
      ASSERT_EQ(one.status, 200) << one.body;
      EXPECT_EQ(Json::parse(one.body)["instance"]["instance"], name);
      Reply config = get(path + "/config");
      ASSERT_EQ(config.status, 200) << config.body;
      EXPECT_EQ(Json::parse(config.body)["instance"], name);
      auto stored = app_->GetInstanceConfig(test::D(), k.mode, name);
      ASSERT_TRUE(stored);
      settings_seen.insert(stored->dump());

      Json detail = publicGet("/api/public/v1/instances/" + k.mode + "/" + escapePathSegment(name));
      EXPECT_EQ(detail["found"], true);
      EXPECT_EQ(detail["instance"], name);
      // The detail repeats the name inside the block named after the mode. It is checked too,
      // since that block could come from the other instance of the pair.
      EXPECT_EQ(detail[k.mode]["instance"], name);
      Json liveness = publicGet("/api/public/v1/liveness/" + k.mode + "/" + escapePathSegment(name));
      EXPECT_EQ(liveness["instance"], name);

      Client pages(*app_->admin_port());
      Reply page = pages.get("/admin/" + k.mode + "/" + escapePathSegment(name), root_);
      ASSERT_EQ(page.status, 200) << page.body;
      EXPECT_NE(page.body.find("<span id=\"instance-name\">" + name + "</span>"), std::string::npos);
    }
    EXPECT_EQ(settings_seen.size(), 2u) << "each name reads its own settings";

    // A lifecycle action under the second name acts on the second instance alone.
    Reply stopped = post(base + "/" + escapePathSegment(k.second) + "/stop", Json::object());
    // The second name is stopped because a lookup that ignores the exact spelling would be likely
    // to find the first one.
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(Json::parse(stopped.body)["instance"]["instance"], k.second);
    const Json after = Json::parse(get(base).body)["instances"];
    for (const auto& l : after) {
      if (!pair.contains(l["instance"].get<std::string>())) continue;
      // One comparison covers both: the first must still run, and the second must not.
      EXPECT_EQ(l["runtime"]["running"], l["instance"] == k.first) << l.dump();
    }
  }
  // Only states changed in the store; every row and every setting is as the earlier version
  // left it.
  EXPECT_EQ(rows(), before);
}


// The large answers byte for byte: the administration's list of a mode's instances and the
// public detail, with hotspots whose texts hold markup, quotes and backslashes, a talking one,
// a stopped instance beside the running one, and instance names that need every escape of the
// web form (markup, U+2028, control characters, invalid UTF-8). Times and ports, which the test
// cannot know, are put in by name.
TEST_F(InstanceAPIAndPublic, LargeAnswersKeepTheirBytes) {
  ASSERT_TRUE(registered("dmr"));
  const std::uint16_t port = freeUDP();
  const std::uint16_t quiet_port = freeUDP();
  auto dmr = [&](const std::string& name, std::uint16_t p) {
    Json body = dmrBody(name, p);
    body["password"] = "hotspot-secret";
    return body;
  };
  // Made under a neutral name, because the wanted one is not valid UTF-8 and the JSON library
  // refuses to write such a text into a request body.
  ASSERT_EQ(post("/dmr/instances", dmr("stand-in", port)).status, 201);
  // Not started anywhere in this test, yet expected as running: the restart below starts it as an
  // enabled instance.
  ASSERT_EQ(post("/dmr/instances", dmr("Zu <b>&amp;\u2028\u0001\"\\", quiet_port)).status, 201);
  // Disabled before the process starts: an instance without a runtime object, listed with null lists.
  const std::uint16_t empty_port = freeUDP();
  ASSERT_EQ(post("/dmr/instances", dmr("empty", empty_port)).status, 201);
  // A disabled instance gets no runtime object at the next start. Its lists are then null, where
  // the running one without clients has empty lists.
  ASSERT_EQ(post("/dmr/instances/empty/disable", Json::object()).status, 200);
  // A name an earlier version may have stored: its bytes are no valid UTF-8.
  const std::string name = "Al<p>&ha\xFF";
  restart([&] {
    // The name is joined into the SQL as raw bytes, which works because it contains no single
    // quote.
    exec("UPDATE instances SET instance_id = '" + name + "' WHERE instance_id = 'stand-in'");
    exec("UPDATE dmr_instance_configs SET instance_id = '" + name + "' WHERE instance_id = 'stand-in'");
  });
  // The invalid byte goes into the path as %FF, so the instance can be addressed although no JSON
  // body could carry its name.
  ASSERT_EQ(post("/dmr/instances/Al%3Cp%3E%26ha%FF/start", Json::object()).status, 200);

  std::vector<std::unique_ptr<testing::DMRPeer>> peers;
  // One list of texts per peer. The first fills the fields with markup, quotes and a backslash,
  // the second has spaces around its site name that the answer drops, and the third sends none, so
  // its fields stay empty.
  const std::vector<std::pair<std::size_t, std::string>> texts[] = {
      {{16, "438800000"}, {25, "431200000"}, {34, "10"}, {36, "01"}, {38, "+51.5000"}, {46, "-000.1200"},
       {58, "<Site> & \"Co\""}, {78, "back\\slash"}, {97, "3"}, {98, "https://x.test/?a=1&b=<2>"},
       {222, "Soft\\ware 1.0"}, {262, "pkg </script>"}},
      {{58, "  plain site  "}, {97, "4"}},
      {},
  };
  // The expected answers show what becomes of them: "A1<AA>" loses the brackets, "b2bbb" is put in
  // capitals, and "&" leaves nothing and is listed as "UNKNOWN".
  const char* callsigns[] = {"A1<AA>", "b2bbb", "&"};
  for (std::uint8_t i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<testing::DMRPeer>(port, 3001 + i, static_cast<std::uint8_t>(2 + i)));
    ASSERT_TRUE(peers.back()->login("hotspot-secret")) << int(i);
    ASSERT_TRUE(peers.back()->configure(callsigns[i], texts[i])) << int(i);
  }
  // These bytes are answered as their printable part followed by the hex of all of them: the first
  // five characters stay readable, and 01 and FF appear only in (3C263E225C01FF).
  peers[0]->talker_alias(1, "<&>\"\\\x01\xFF");
  // Six bytes are given and the answer shows seven in hex, ending in 00. Only "<b>" is printable.
  peers[1]->position("\x02\x03<b>\x7F");
  // One frame to the talk group of the instance. It is relayed to the two other peers, so voice_in
  // is 1 and voice_out is 2.
  peers[0]->voice(91, 0);
  // Waiting for the relayed frame at both receivers makes sure that the stream exists and that
  // both copies are counted before the answers are read.
  ASSERT_TRUE(peers[1]->receive()) << "the stream is relayed, so the runtime holds it";
  ASSERT_TRUE(peers[2]->receive());

  // Matches a complete quoted time, with or without fraction and zone, so that the quotes are
  // replaced along with it and the different notations come out the same.
  const std::regex time(R"("\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?( ?[+-]\d\d:?\d\d|Z| UTC)?")");
  // Replaces what cannot be known in advance by names. It is applied to the answer alone; the
  // expected texts already contain the names.
  auto normal = [&](std::string body) {
    body = std::regex_replace(body, time, "\"<time>\"");
    auto put = [&](const std::string& from, const std::string& to) {
      // The search goes on behind the inserted text, so a replacement is not searched again.
      for (std::size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size())) {
        body.replace(at, from.size(), to);
      }
    };
    // The colon and the closing quote are part of the pattern, so that a counter or an id with the
    // same digits is left alone.
    put(":" + std::to_string(port) + "\"", ":<port>\"");
    put(":" + std::to_string(quiet_port) + "\"", ":<quiet_port>\"");
    put(":" + std::to_string(empty_port) + "\"", ":<empty_port>\"");
    for (std::size_t i = 0; i < peers.size(); ++i) {
      put(":" + std::to_string(peers[i]->port()) + "\"", ":<peer" + std::to_string(i) + ">\"");
    }
    return body;
  };

  // The delimiter "json" is needed because the text itself contains a closing parenthesis followed
  // by a quote, as in the talker alias, which would end a plain raw literal. The instances come
  // sorted by name. In the counters, 12 packets in are 11 control and 1 voice, and 11 packets out
  // are 9 and 2.
  const std::string expected_list =
      R"json({"instances":[{"instance":"Al\u003cp\u003e\u0026ha{FFFD}","runtime":{"running":true,)json"
      R"json("listen_addr":"127.0.0.1:<port>","client_count":3,"stats":{"packets_in":12,"packets_out":11,)json"
      R"json("control_in":11,"control_out":9,"voice_in":1,"voice_out":2,"active_streams":1,"stream_starts":1,)json"
      R"json("stream_ends":0,"connects":3,"disconnects":0,"session_timeouts":0,"parse_errors":0}},)json"
      R"json("clients":[{"callsign":"A1AA","module":"B","remote_addr":"127.0.0.2:<peer0>","repeater_id":3001,)json"
      R"json("rx_freq":"438800000","tx_freq":"431200000","power":"10","color_code":"01",)json"
      R"json("latitude":"+51.5000","longitude":"-000.1200","site_name":"\u003cSite\u003e \u0026 \"Co\"",)json"
      R"json("description":"back\\slash","slots":"Duplex (Slots 1 and 2)",)json"
      R"json("url":"https://x.test/?a=1\u0026b=\u003c2\u003e","software_id":"Soft\\ware 1.0",)json"
      R"json("package_id":"pkg \u003c/script\u003e","talker_alias_type":1,)json"
      R"json("talker_alias":"\u003c\u0026\u003e\"\\ (3C263E225C01FF)","radio_position":"",)json"
      R"json("connected_at":"<time>","last_seen_at":"<time>"},{"callsign":"B2BBB","module":"B",)json"
      R"json("remote_addr":"127.0.0.3:<peer1>","repeater_id":3002,"rx_freq":"","tx_freq":"","power":"",)json"
      R"json("color_code":"","latitude":"","longitude":"","site_name":"plain site","description":"",)json"
      R"json("slots":"Simplex / DMO","url":"","software_id":"","package_id":"","talker_alias_type":0,)json"
      R"json("talker_alias":"","radio_position":"\u003cb\u003e (02033C623E7F00)","connected_at":"<time>",)json"
      R"json("last_seen_at":"<time>"},{"callsign":"UNKNOWN","module":"B","remote_addr":"127.0.0.4:<peer2>",)json"
      R"json("repeater_id":3003,"rx_freq":"","tx_freq":"","power":"","color_code":"","latitude":"",)json"
      R"json("longitude":"","site_name":"","description":"","slots":"","url":"","software_id":"",)json"
      R"json("package_id":"","talker_alias_type":0,"talker_alias":"","radio_position":"",)json"
      R"json("connected_at":"<time>","last_seen_at":"<time>"}],"streams":[{"id":1,)json"
      R"json("sender_addr":"127.0.0.2:<peer0>","callsign":"A1AA","module":"B","started_at":"<time>",)json"
      R"json("last_frame_at":"<time>","frames":1}]},{"instance":"empty","runtime":{"running":false,)json"
      R"json("listen_addr":"","client_count":0,"stats":{"packets_in":0,"packets_out":0,"control_in":0,)json"
      R"json("control_out":0,"voice_in":0,"voice_out":0,"active_streams":0,"stream_starts":0,"stream_ends":0,)json"
      R"json("connects":0,"disconnects":0,"session_timeouts":0,"parse_errors":0}},"clients":null,)json"
      R"json("streams":null},{"instance":"Zu \u003cb\u003e\u0026amp;\u2028\u0001\"\\",)json"
      R"json("runtime":{"running":true,"listen_addr":"127.0.0.1:<quiet_port>","client_count":0,)json"
      R"json("stats":{"packets_in":0,"packets_out":0,"control_in":0,"control_out":0,"voice_in":0,)json"
      R"json("voice_out":0,"active_streams":0,"stream_starts":0,"stream_ends":0,"connects":0,"disconnects":0,)json"
      R"json("session_timeouts":0,"parse_errors":0}},"clients":[],"streams":[]}]})json";
  const std::string expected_detail =
      R"json({"title":"DMR Al\u003cp\u003e\u0026ha{FFFD} Public Detail","runtime_name":"Corvanta Runtime",)json"
      R"json("generated_at":"<time>","found":true,"mode":"dmr","mode_label":"DMR",)json"
      R"json("instance":"Al\u003cp\u003e\u0026ha{FFFD}","state":"running","state_class":"ok",)json"
      R"json("active_clients":3,"public_runtime":{"rows":[{"label":"Connect Endpoint",)json"
      R"json("endpoint":":<port>"}]},"last_heard":[{"timestamp":"<time>","module":"B","callsign":"A1AA"}],)json"
      R"json("dmr":{"instance":"Al\u003cp\u003e\u0026ha{FFFD}","runtime":{"running":true,)json"
      R"json("listen_addr":"127.0.0.1:<port>","client_count":3,"stats":{"packets_in":12,"packets_out":11,)json"
      R"json("control_in":11,"control_out":9,"voice_in":1,"voice_out":2,"active_streams":1,"stream_starts":1,)json"
      R"json("stream_ends":0,"connects":3,"disconnects":0,"session_timeouts":0,"parse_errors":0}},)json"
      R"json("clients":[{"callsign":"A1AA","module":"B","remote_addr":"x.x.0.2:<peer0>","repeater_id":3001,)json"
      R"json("rx_freq":"438800000","tx_freq":"431200000","power":"10","color_code":"01",)json"
      R"json("latitude":"+51.5000","longitude":"-000.1200","site_name":"\u003cSite\u003e \u0026 \"Co\"",)json"
      R"json("description":"back\\slash","slots":"Duplex (Slots 1 and 2)",)json"
      R"json("url":"https://x.test/?a=1\u0026b=\u003c2\u003e","software_id":"Soft\\ware 1.0",)json"
      R"json("package_id":"pkg \u003c/script\u003e","talker_alias_type":1,)json"
      R"json("talker_alias":"\u003c\u0026\u003e\"\\ (3C263E225C01FF)","radio_position":"",)json"
      R"json("connected_at":"<time>","last_seen_at":"<time>"},{"callsign":"B2BBB","module":"B",)json"
      R"json("remote_addr":"x.x.0.3:<peer1>","repeater_id":3002,"rx_freq":"","tx_freq":"","power":"",)json"
      R"json("color_code":"","latitude":"","longitude":"","site_name":"plain site","description":"",)json"
      R"json("slots":"Simplex / DMO","url":"","software_id":"","package_id":"","talker_alias_type":0,)json"
      R"json("talker_alias":"","radio_position":"\u003cb\u003e (02033C623E7F00)","connected_at":"<time>",)json"
      R"json("last_seen_at":"<time>"},{"callsign":"UNKNOWN","module":"B","remote_addr":"x.x.0.4:<peer2>",)json"
      R"json("repeater_id":3003,"rx_freq":"","tx_freq":"","power":"","color_code":"","latitude":"",)json"
      R"json("longitude":"","site_name":"","description":"","slots":"","url":"","software_id":"",)json"
      R"json("package_id":"","talker_alias_type":0,"talker_alias":"","radio_position":"",)json"
      R"json("connected_at":"<time>","last_seen_at":"<time>"}],"streams":[{"id":1,)json"
      R"json("sender_addr":"x.x.0.2:<peer0>","callsign":"A1AA","module":"B","started_at":"<time>",)json"
      R"json("last_frame_at":"<time>","frames":1}]}})json";
  // A running instance that nobody has connected to: last_heard is null, while clients and streams
  // are empty arrays.
  const std::string expected_quiet =
      R"json({"title":"DMR Zu \u003cb\u003e\u0026amp;\u2028\u0001\"\\ Public Detail",)json"
      R"json("runtime_name":"Corvanta Runtime","generated_at":"<time>","found":true,"mode":"dmr",)json"
      R"json("mode_label":"DMR","instance":"Zu \u003cb\u003e\u0026amp;\u2028\u0001\"\\","state":"running",)json"
      R"json("state_class":"ok","active_clients":0,"public_runtime":{"rows":[{"label":"Connect Endpoint",)json"
      R"json("endpoint":":<quiet_port>"}]},"last_heard":null,)json"
      R"json("dmr":{"instance":"Zu \u003cb\u003e\u0026amp;\u2028\u0001\"\\","runtime":{"running":true,)json"
      R"json("listen_addr":"127.0.0.1:<quiet_port>","client_count":0,"stats":{"packets_in":0,)json"
      R"json("packets_out":0,"control_in":0,"control_out":0,"voice_in":0,"voice_out":0,"active_streams":0,)json"
      R"json("stream_starts":0,"stream_ends":0,"connects":0,"disconnects":0,"session_timeouts":0,)json"
      R"json("parse_errors":0}},"clients":[],"streams":[]}})json";
  // Without a runtime object the listen address is empty, the endpoint is "-", and clients and
  // streams are null instead of empty.
  const std::string expected_empty =
      R"json({"title":"DMR empty Public Detail","runtime_name":"Corvanta Runtime","generated_at":"<time>",)json"
      R"json("found":true,"mode":"dmr","mode_label":"DMR","instance":"empty","state":"disabled",)json"
      R"json("state_class":"warn","active_clients":0,"public_runtime":{"rows":[{"label":"Connect Endpoint",)json"
      R"json("endpoint":"-"}]},"last_heard":null,"dmr":{"instance":"empty","runtime":{"running":false,)json"
      R"json("listen_addr":"","client_count":0,"stats":{"packets_in":0,"packets_out":0,"control_in":0,)json"
      R"json("control_out":0,"voice_in":0,"voice_out":0,"active_streams":0,"stream_starts":0,"stream_ends":0,)json"
      R"json("connects":0,"disconnects":0,"session_timeouts":0,"parse_errors":0}},"clients":null,)json"
      R"json("streams":null}})json";

  // U+FFFD, which stands for the invalid byte, as its bytes.
  auto expected = [](std::string text) {
    // Raw literals know no escapes, so the replacement character is written as {FFFD} in the texts
    // above. The six characters are exchanged here for its three UTF-8 bytes.
    for (std::size_t at = text.find("{FFFD}"); at != std::string::npos; at = text.find("{FFFD}", at)) {
      text.replace(at, 6, "\xEF\xBF\xBD");
    }
    return text;
  };
  // The expected text is held by reference, so the strings above have to outlive the table.
  struct Case {
    std::string what, path;
    bool admin;
    const std::string& want;
  };
  // The detail is asked for as "al" and "HA" where the stored name has "Al" and "ha". The answer
  // must still carry the stored spelling, and the invalid byte must match.
  const Case cases[] = {
      {"the administration's list", "/dmr/instances", true, expected_list},
      {"the detail of the running instance", "/api/public/v1/instances/dmr/al%3Cp%3E%26HA%FF", false, expected_detail},
      {"the detail of an instance without hotspots",
       "/api/public/v1/instances/dmr/Zu%20%3Cb%3E%26amp%3B%E2%80%A8%01%22%5C", false, expected_quiet},
      {"the detail of an instance without a runtime object", "/api/public/v1/instances/dmr/empty", false,
       expected_empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r;
    if (c.admin) {
      r = get(c.path);
    } else {
      // The raw reply is needed here. publicGet() returns parsed JSON, in which the escapes and
      // the exact bytes are already lost.
      Client pub(*app_->public_port());
      r = pub.get(c.path);
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // Both sides are prepared separately: names for times and ports go into the answer, and the
    // replacement character goes into the expected text.
    EXPECT_EQ(normal(r.body), expected(c.want));
  }
}

}  // namespace
}  // namespace corvanta::web
