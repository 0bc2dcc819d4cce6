// User, role, role-policy and audit endpoints over HTTP against a real store: a table of
// requests with exact answers, the permission matrix, the security rules of the service as
// HTTP statuses, the audit list's query parsing, and the audit rows every change leaves.

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/permission.hpp"
#include "auth_fixture.hpp"
#include "http_client.hpp"
#include "storage/store.hpp"
#include "web/site/site.hpp"

namespace corvanta::web {
namespace {

using test::Client;
using test::Headers;
using test::kPassword;
using test::Reply;

// The text as it appears in the error messages; the tests compare it and never match a name
// against it. Names are trimmed and lower-cased before the service applies the rule, so "  Carol "
// is accepted as "carol", while "x" is too short and "a b c" has blanks inside.
const std::string kNamePattern = "^[a-z0-9._-]{3,32}$";

// Builds the exact error body, since most answers are compared as whole strings: err(404, "not
// found") is {"error":"not found","status":404}. Member order and the absence of blanks matter.
// The text is not escaped, so it must not contain quotes or backslashes.
std::string err(int status, std::string_view text) {
  return R"({"error":")" + std::string(text) + R"(","status":)" + std::to_string(status) + "}";
}
// Also the answer when a change had nothing to do, such as revoking a role the user does not hold.
const std::string kUpdated = R"({"updated":true})";
const std::string kCreated = R"({"created":true})";

// One request without its caller. The path starts with a slash and goes out as written, so percent
// escapes and a query string belong in it already encoded.
struct Call {
  http::verb method;
  std::string path;  // below /api/admin/v2
  std::string body;
};

// The administration listener over a real store; each fixture below makes its accounts first.
class AdminApi : public ::testing::Test {
 protected:
  // Call this last in SetUp, once the accounts exist. Port 0 lets the system choose a free port,
  // which port() reports afterwards. The ASSERT leaves only this function, not the test that
  // called it.
  void StartServer() {
    auto s = NewAdmin("127.0.0.1:0", "", log_.logger(), nullptr, db_.store(), {}, 0, 0);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // The runner refers to *server_, so server_ has to be filled first and must not be replaced
    // while running_ exists.
    running_.emplace(*server_, [](Server& srv) { return srv.Start(); });
  }

  // Valid only after StartServer() has succeeded, because running_ is empty until then.
  std::uint16_t port() const { return running_->port(); }

  // Signs in with a client of its own and turns the session cookie of the answer into the request
  // header that later calls pass as `who`. Each call opens a separate session, so two logins of
  // one account give two independent callers. Each success also leaves an admin.auth.login row in
  // the audit trail, which changes_by() leaves out.
  Headers login(std::string_view user, std::string_view password = kPassword) {
    Client c(port());
    Reply r = c.post("/api/admin/v2/auth/login",
                     nlohmann::json{{"username", user}, {"password", password}}.dump());
    // Not fatal: after a failed login the test goes on with a header that opens nothing, so this
    // message is the one to read first.
    EXPECT_EQ(r.status, 200) << user << ": " << r.body;
    return {{"Cookie", "cor_admin_session=" + test::cookie_token(r.header("Set-Cookie"))}};
  }

  // Every request uses a new client, so the headers in `who` are all that identifies the caller.
  // Empty headers make an anonymous request.
  Reply call(const Call& k, const Headers& who) {
    Client c(port());
    return c.send(k.method, "/api/admin/v2" + k.path, k.body, who);
  }

  Reply post(const Headers& who, std::string path, std::string body) {
    return call({http::verb::post, std::move(path), std::move(body)}, who);
  }
  Reply get(const Headers& who, std::string path) { return call({http::verb::get, std::move(path), ""}, who); }

  // The audit rows of one actor, newest first, without the login rows.
  std::vector<storage::AuditEventListRecord> changes_by(std::string_view actor) {
    // Reads the newest 500 rows of all actors before filtering. A test that writes more rows than
    // that cannot rely on finding its early changes here.
    auto events = db_.store()->ListAuditEvents(test::D(), 500, 0);
    EXPECT_TRUE(events);
    std::vector<storage::AuditEventListRecord> out;
    for (auto& e : *events) {
      // The actor is compared exactly, so pass the stored lower-case name, even when the request
      // spelled it differently.
      if (e.actor_username == actor && e.action != "admin.auth.login") out.push_back(e);
    }
    return out;
  }

  test::StoreFixture db_;
  testing::CapturedLog log_;
  Server::Ptr server_;
  // Declared last and so destroyed first, while the server, the log and the store it works with
  // still exist. Keep this order when adding members.
  std::optional<test::Running<Server>> running_;
};

// The accounts differ in one respect each, so that a refusal has a single cause: too few
// permissions (keeper, alice), too narrow a scope (dmrop), a pending rotation (rotor) or no role
// at all (bob).
class AccessEndpoints : public AdminApi {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.store());
    db_.MakeRole("viewer", {auth::kPermInstancesView});
    db_.MakeRole("keepers", {auth::kPermUsersManage});
    // Holds all six permissions, so that dmrop, who has this role for the mode dmr only, is
    // refused for the scope and not for a missing permission.
    db_.MakeRole("everything", {auth::kPermDashboardView, auth::kPermInstancesView, auth::kPermInstancesManage,
                                auth::kPermUsersManage, auth::kPermRolesManage, auth::kPermAuditView});
    db_.MakeUser("root", "superadmin");
    db_.MakeUser("keeper", "keepers");
    // Has exactly the rights of keeper, which makes it the peer that keeper is allowed to reset.
    db_.MakeUser("keeper2", "keepers");
    db_.MakeUser("dmrop", "everything", false, "mode", "dmr");
    db_.MakeUser("rotor", "superadmin", /*force_reset=*/true);
    db_.MakeUser("alice", "viewer");
    db_.MakeUser("bob");
    StartServer();
  }
};

// Every endpoint in turn, as the superadmin; each row's exact answer, and afterwards exactly the
// successful changes in the audit trail, with actor and client address.
TEST_F(AccessEndpoints, RequestTable) {
  Headers root = login("root");
  // One byte more than the 72 that bcrypt reads.
  const std::string long_password(73, 'p');
  // The rows run in order on one store and build on each other. carol is created by the first,
  // then becomes superadmin, is disabled by a body without "enabled", and gets a new password. The
  // role operators receives three policies and loses admin.users.manage again, so its listing
  // shows two enabled: admin.audit.view with "*", although "junk" was sent for the global scope,
  // and admin.instances.view with "dmr" for the "DMR" given. A row inserted in between can change
  // what later rows must expect.
  struct Row {
    Call call;
    int status;
    std::string body;          // exact; "^..." for the start of the error text
    std::string audit_action = {};  // the audit row a success writes
  } rows[] = {
      // users
      {{http::verb::post, "/users", R"({"username":"  Carol ","password":"carol-password-1","role_name":"Viewer"})"},
       201, kCreated, "admin.users.create"},
      {{http::verb::post, "/users", R"({"username":"carol","password":"carol-password-1","role_name":"viewer"})"},
       400, "^create admin user: "},
      // The role is looked up before the password length is tested.
      {{http::verb::post, "/users", R"({"username":"dave","password":"short","role_name":"ghost"})"}, 404,
       err(404, "not found")},
      {{http::verb::post, "/users", R"({"username":"x","password":"carol-password-1","role_name":"viewer"})"}, 400,
       err(400, "username must match " + kNamePattern)},
      {{http::verb::post, "/users", R"({"username":"dave","password":"carol-password-1","role_name":"Bad Role"})"},
       400, err(400, "role name must match " + kNamePattern)},
      {{http::verb::post, "/users", R"({"username":"dave","password":"p"})"}, 400,
       err(400, "username, password, and role name are required")},
      {{http::verb::post, "/users", R"({"username":"dave","password":"short-pass","role_name":"viewer"})"}, 400,
       err(400, "password must be at least 12 characters")},
      {{http::verb::post, "/users",
        R"({"username":"dave","password":")" + long_password + R"(","role_name":"viewer"})"},
       400, err(400, "password must be at most 72 bytes")},
      {{http::verb::post, "/users", R"({"username":["dave"]})"}, 400, err(400, "invalid request body")},
      {{http::verb::post, "/users", R"(["dave"])"}, 400, err(400, "invalid request body")},
      {{http::verb::post, "/users", "username=dave"}, 400, err(400, "invalid request body")},
      {{http::verb::post, "/users", ""}, 400, err(400, "invalid request body")},
      {{http::verb::post, "/users/carol/role/set", R"({"role_name":"superadmin"})"}, 200, kUpdated,
       "admin.roles.set_primary"},
      {{http::verb::post, "/users/ghost/role/set", R"({"role_name":"viewer"})"}, 404, err(404, "not found")},
      {{http::verb::post, "/users/carol/role/set", R"({"role_name":"ghost"})"}, 404, err(404, "not found")},
      {{http::verb::post, "/users/carol/role/set", R"({"role_name":7})"}, 400, err(400, "invalid request body")},
      {{http::verb::post, "/users/ROOT/role/set", R"({"role_name":"viewer"})"}, 400,
       err(400, "cannot remove superadmin role from your own account")},
      {{http::verb::post, "/users/%20CAROL%20/set-enabled", "{}"}, 200, kUpdated, "admin.users.set_enabled"},
      {{http::verb::post, "/users/root/set-enabled", "{}"}, 400, err(400, "cannot disable your own account")},
      {{http::verb::post, "/users/root/set-enabled", R"({"enabled":false})"}, 400,
       err(400, "cannot disable your own account")},
      {{http::verb::post, "/users/root/set-enabled", R"({"enabled":true})"}, 200, kUpdated,
       "admin.users.set_enabled"},
      {{http::verb::post, "/users/ghost/set-enabled", R"({"enabled":true})"}, 404, err(404, "not found")},
      {{http::verb::post, "/users/carol/set-enabled", R"({"enabled":"yes"})"}, 400, err(400, "invalid request body")},
      {{http::verb::post, "/users/carol/set-enabled", R"({"enabled":1})"}, 400, err(400, "invalid request body")},
      {{http::verb::post, "/users/carol/reset-password", R"({"new_password":"carol-new-password"})"}, 200, kUpdated,
       "admin.users.reset_password"},
      {{http::verb::post, "/users/carol/reset-password", R"({"new_password":"short"})"}, 400,
       err(400, "password must be at least 12 characters")},
      {{http::verb::post, "/users/carol/reset-password", R"({"new_password":")" + long_password + "\"}"}, 400,
       err(400, "password must be at most 72 bytes")},
      {{http::verb::post, "/users/carol/reset-password", "{}"}, 400,
       err(400, "username and new password are required")},
      {{http::verb::post, "/users/ghost/reset-password", R"({"new_password":"ghost-password-1"})"}, 404,
       err(404, "not found")},
      {{http::verb::post, "/users/no%20such!/reset-password", R"({"new_password":"ghost-password-1"})"}, 400,
       err(400, "username must match " + kNamePattern)},
      // roles
      {{http::verb::get, "/roles", ""}, 200, R"({"roles":["everything","keepers","superadmin","viewer"]})"},
      {{http::verb::post, "/roles", R"({"role_name":" Operators ","description":"Front desk"})"}, 201, kCreated,
       "admin.roles.create"},
      {{http::verb::post, "/roles", R"({"role_name":"operators"})"}, 400, "^create role: "},
      {{http::verb::post, "/roles", R"({"role_name":""})"}, 400, err(400, "role name is required")},
      {{http::verb::post, "/roles", R"({"role_name":"a b c"})"}, 400, err(400, "role name must match " + kNamePattern)},
      {{http::verb::post, "/roles", R"({"role_name":"desk","description":false})"}, 400,
       err(400, "invalid request body")},
      {{http::verb::get, "/roles/ghost/policies", ""}, 404, err(404, "not found")},
      {{http::verb::get, "/roles/a%20b/policies", ""}, 400, err(400, "role name must match " + kNamePattern)},
      {{http::verb::post, "/roles/operators/policies/set",
        R"({"permission":"admin.instances.view","scope_type":"Mode","scope_value":"DMR"})"},
       200, kUpdated, "admin.roles.set_permission_policy"},
      {{http::verb::post, "/roles/%20OPERATORS%20/policies/set",
        R"({"permission":"admin.audit.view","scope_type":"global","scope_value":"junk"})"},
       200, kUpdated, "admin.roles.set_permission_policy"},
      {{http::verb::post, "/roles/operators/policies/set",
        R"({"permission":"admin.users.manage","scope_type":"instance","scope_value":"alpha"})"},
       200, kUpdated, "admin.roles.set_permission_policy"},
      {{http::verb::post, "/roles/operators/policies/set", R"({"permission":"admin.audit.view","scope_type":"mode"})"},
       400, err(400, "scope value is required for mode/instance")},
      {{http::verb::post, "/roles/operators/policies/set",
        R"({"permission":"admin.audit.view","scope_type":"planet","scope_value":"x"})"},
       400, err(400, "invalid scope type")},
      {{http::verb::post, "/roles/operators/policies/set", R"({"scope_type":"global"})"}, 400,
       err(400, "role name and permission name are required")},
      {{http::verb::post, "/roles/operators/policies/set", R"({"permission":"admin.nothing","scope_type":"global"})"},
       404, err(404, "not found")},
      {{http::verb::post, "/roles/ghost/policies/set", R"({"permission":"admin.audit.view","scope_type":"global"})"},
       404, err(404, "not found")},
      {{http::verb::post, "/roles/operators/policies/set", R"({"permission":"admin.users.manage"})"}, 200, kUpdated,
       "admin.roles.set_permission_policy"},  // an empty scope type takes the permission away
      {{http::verb::get, "/roles/Operators/policies", ""}, 200,
       R"({"role_name":"operators","policies":[)"
       R"({"permission":"admin.audit.view","description":"View audit trail data","enabled":true,"scope_type":"global","scope_value":"*"},)"
       R"({"permission":"admin.dashboard.view","description":"View dashboard and system summary","enabled":false,"scope_type":"none","scope_value":""},)"
       R"({"permission":"admin.instances.manage","description":"Manage instance lifecycle and settings","enabled":false,"scope_type":"none","scope_value":""},)"
       R"({"permission":"admin.instances.view","description":"View instance inventory and status","enabled":true,"scope_type":"mode","scope_value":"dmr"},)"
       R"({"permission":"admin.roles.manage","description":"Manage RBAC roles and permissions","enabled":false,"scope_type":"none","scope_value":""},)"
       R"({"permission":"admin.users.manage","description":"Manage users and credentials","enabled":false,"scope_type":"none","scope_value":""}]})"},
      // role assignments
      {{http::verb::get, "/users/Alice/roles", ""}, 200, R"({"username":"Alice","roles":["viewer"]})"},
      {{http::verb::get, "/users/ghost/roles", ""}, 200, R"({"username":"ghost","roles":[]})"},
      {{http::verb::get, "/users/ghost/role-assignments", ""}, 200, R"({"username":"ghost","assignments":[]})"},
      {{http::verb::get, "/users/no%20such!/roles", ""}, 400, err(400, "username must match " + kNamePattern)},
      {{http::verb::post, "/users/alice/roles/grant",
        R"({"role_name":"operators","scope_type":"instance","scope_value":" Alpha "})"},
       200, kUpdated, "admin.roles.grant"},
      {{http::verb::post, "/users/alice/roles/grant", R"({"role_name":"keepers"})"}, 200, kUpdated,
       "admin.roles.grant"},
      // A scope may name a mode or an instance that does not exist (yet): the grant is kept as
      // given and matches once such an instance exists.
      {{http::verb::post, "/users/alice/roles/grant",
        R"({"role_name":"viewer","scope_type":"mode","scope_value":"nomode"})"},
       200, kUpdated, "admin.roles.grant"},
      {{http::verb::post, "/users/alice/roles/grant", R"({"role_name":"operators","scope_type":"instance"})"}, 400,
       err(400, "scope value is required")},
      {{http::verb::post, "/users/alice/roles/grant",
        R"({"role_name":"operators","scope_type":"team","scope_value":"x"})"},
       400, err(400, "invalid scope type")},
      {{http::verb::post, "/users/alice/roles/grant", R"({"role_name":"ghost"})"}, 404, err(404, "not found")},
      {{http::verb::post, "/users/ghost/roles/grant", R"({"role_name":"viewer"})"}, 404, err(404, "not found")},
      {{http::verb::post, "/users/alice/roles/grant", R"({})"}, 400, err(400, "username and role name are required")},
      {{http::verb::post, "/users/alice/roles/grant", R"({"role_name":"viewer","scope_value":["x"]})"}, 400,
       err(400, "invalid request body")},
      {{http::verb::get, "/users/alice/role-assignments", ""}, 200,
       R"({"username":"alice","assignments":[)"
       R"({"role_name":"keepers","scope_type":"global","scope_value":"*"},)"
       R"({"role_name":"operators","scope_type":"instance","scope_value":"alpha"},)"
       R"({"role_name":"viewer","scope_type":"mode","scope_value":"nomode"}]})"},
      {{http::verb::post, "/users/alice/roles/revoke", R"({"role_name":"keepers","scope_type":"ignored"})"}, 200,
       kUpdated, "admin.roles.revoke"},
      {{http::verb::post, "/users/alice/roles/revoke", R"({"role_name":"superadmin"})"}, 200, kUpdated,
       "admin.roles.revoke"},  // not held: no error
      {{http::verb::post, "/users/ghost/roles/revoke", R"({"role_name":"viewer"})"}, 404, err(404, "not found")},
      {{http::verb::post, "/users/root/roles/revoke", R"({"role_name":" SuperAdmin"})"}, 400,
       err(400, "cannot revoke superadmin from your own account")},
      {{http::verb::post, "/users/alice/roles/revoke", R"({"role_name":5})"}, 400, err(400, "invalid request body")},
      {{http::verb::get, "/users/alice/roles", ""}, 200, R"({"username":"alice","roles":["operators","viewer"]})"},
  };
  std::vector<std::string> expected_actions;
  // For alice the rows show that a user has one assignment per role: granting viewer with a mode
  // leaves a single viewer entry with the new scope. " Alpha " is stored as "alpha", and a grant
  // without a scope becomes global with "*". Once keepers is revoked, operators and viewer remain.
  for (const auto& row : rows) {
    Reply r = call(row.call, root);
    ASSERT_TRUE(r.ok) << row.call.path << ": " << r.error;
    EXPECT_EQ(r.status, row.status) << row.call.path << " " << row.call.body << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << row.call.path;
    // For a "^" row only the start of the message is fixed, so the body is parsed instead of
    // compared whole. substr(1) drops the marker: "^create role: " tests for "create role: ".
    if (row.body.starts_with("^")) {
      auto body = nlohmann::json::parse(r.body);
      EXPECT_TRUE(body["error"].get<std::string>().starts_with(row.body.substr(1))) << r.body;
      EXPECT_EQ(body["status"], row.status);
    } else {
      EXPECT_EQ(r.body, row.body) << row.call.path << " " << row.call.body;
    }
    // Dividing by 100 takes 200 and 201 alike. Reads have no action and add nothing, and neither
    // do refusals, so an audit row written for either makes the final comparison fail.
    if (r.status / 100 == 2 && !row.audit_action.empty()) expected_actions.push_back(row.audit_action);
  }

  // Exactly the successful changes are in the trail, in order, with actor and address.
  auto changes = changes_by("root");
  std::vector<std::string> actions;
  // The rows come newest first; walking backwards puts them in the order of the requests.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    actions.push_back(it->action);
    EXPECT_EQ(it->source_ip, "127.0.0.1") << it->action;
    EXPECT_EQ(it->result, "success") << it->action;
  }
  // Comparing the whole lists catches a missing row, an extra one and a wrong order at once.
  EXPECT_EQ(actions, expected_actions);

  // The listing shows the normalised new account, disabled and marked for a reset.
  Reply users = call({http::verb::get, "/users", ""}, root);
  ASSERT_EQ(users.status, 200);
  // The ordered variant keeps the members as the server sent them, so dump() can be compared with
  // exact text below; plain json would sort them by name.
  auto list = nlohmann::ordered_json::parse(users.body)["users"];
  std::vector<std::string> names;
  for (const auto& u : list) names.push_back(u["username"]);
  // Sorted by name, which fixes the indexes used below: 2 is bob, 3 carol and 7 root. The account
  // admin is not made by SetUp; it is already there in the store.
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "alice", "bob", "carol", "dmrop", "keeper", "keeper2", "root",
                                             "rotor"}));
  // Shows the sum of carol's rows: the name in lower case, disabled by the "{}" body, marked for a
  // reset by the new password, and superadmin from the role change. She never signed in, so the
  // time is empty.
  EXPECT_EQ(list[3].dump(),
            R"({"username":"carol","enabled":false,"force_reset":true,"last_login_at":"","role":"superadmin"})");
  EXPECT_EQ(list[2].dump(), R"({"username":"bob","enabled":true,"force_reset":false,"last_login_at":"","role":""})");
  // The refused attempt to make root a viewer has left the role as it was.
  EXPECT_EQ(list[7]["role"], "superadmin");
  EXPECT_EQ(list[7]["last_login_at"].get<std::string>().size(), 20u);  // 2026-01-02T03:04:05Z
}

// Who passes which guard: the superadmin, a user with admin.users.manage only, a user holding
// every permission but only for the mode dmr, one that must rotate, and an anonymous caller.
// The requests name accounts and roles that do not exist, so nothing changes whoever passes.
TEST_F(AccessEndpoints, PermissionMatrix) {
  // rotor can sign in although it must rotate; the restriction applies to what its session may do
  // afterwards.
  Headers root = login("root"), keeper = login("keeper"), dmrop = login("dmrop"), rotor = login("rotor");
  Headers anonymous;
  // A 404 or 400 here means that the guard let the caller through and the handler then found the
  // name missing or empty; only 403 and 401 are refusals by the guard. keeper passes for listing,
  // enabling and resetting users, which need admin.users.manage alone.
  struct Row {
    Call call;
    int root, keeper;  // dmrop and rotor always 403, anonymous always 401
  } rows[] = {
      {{http::verb::get, "/users", ""}, 200, 200},
      {{http::verb::post, "/users", R"({"username":"newbie","password":"newbie-password","role_name":"ghost"})"}, 404,
       403},  // creating also needs admin.roles.manage
      {{http::verb::post, "/users/ghost/role/set", R"({"role_name":"viewer"})"}, 404, 403},
      {{http::verb::post, "/users/ghost/set-enabled", R"({"enabled":true})"}, 404, 404},
      {{http::verb::post, "/users/ghost/reset-password", R"({"new_password":"ghost-password-1"})"}, 404, 404},
      {{http::verb::get, "/roles", ""}, 200, 403},
      {{http::verb::post, "/roles", R"({"role_name":""})"}, 400, 403},
      {{http::verb::get, "/roles/ghost/policies", ""}, 404, 403},
      {{http::verb::post, "/roles/ghost/policies/set", R"({"permission":"admin.audit.view","scope_type":"global"})"},
       404, 403},
      {{http::verb::get, "/users/ghost/roles", ""}, 200, 403},
      {{http::verb::get, "/users/ghost/role-assignments", ""}, 200, 403},
      {{http::verb::post, "/users/ghost/roles/grant", R"({"role_name":"viewer"})"}, 404, 403},
      {{http::verb::post, "/users/ghost/roles/revoke", R"({"role_name":"viewer"})"}, 404, 403},
      {{http::verb::get, "/audit/events", ""}, 200, 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call.path + " " + row.call.body);
    EXPECT_EQ(call(row.call, root).status, row.root);
    Reply k = call(row.call, keeper);
    EXPECT_EQ(k.status, row.keeper);
    // Only refusals have their body checked here; the bodies of requests that pass are covered by
    // RequestTable.
    if (k.status == 403) {
      EXPECT_EQ(k.body, err(403, "forbidden"));
    }
    // One lacks global scope, the other has every right but must rotate first. Both get the same
    // plain answer, which does not tell the caller the reason.
    for (const Headers* h : {&dmrop, &rotor}) {
      Reply r = call(row.call, *h);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, err(403, "forbidden"));
    }
    // Without a session the answer is 401 whatever the endpoint needs, so a missing login can be
    // told from a missing permission.
    Reply a = call(row.call, anonymous);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, err(401, "authentication required"));
  }
  // Confirms that the requests that passed a guard changed nothing either, so the order of the
  // rows does not matter.
  for (auto actor : {"root", "keeper", "dmrop", "rotor"}) EXPECT_TRUE(changes_by(actor).empty()) << actor;
}

// The service's protections hold through HTTP with the statuses of the error order.
TEST_F(AccessEndpoints, SecurityRulesHoldOverHTTP) {
  Headers root = login("root"), keeper = login("keeper");
  // Sixteen characters, above the minimum of twelve, so a refusal below cannot be due to the
  // password.
  const std::string reset = R"({"new_password":"a-new-password-1"})";

  // No reset or disable of an account holding a permission the actor lacks.
  for (auto target : {"root", "alice", "dmrop"}) {
    // keeper holds admin.users.manage only. For alice the single permission admin.instances.view
    // is enough to refuse it, and for dmrop it does not help that the permissions are held for one
    // mode only.
    SCOPED_TRACE(target);
    Reply r = post(keeper, std::string("/users/") + target + "/reset-password", reset);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, err(403, "forbidden"));
    // A body without "enabled" means false, so this is an attempt to disable the account.
    EXPECT_EQ(post(keeper, std::string("/users/") + target + "/set-enabled", "{}").status, 403);
  }
  EXPECT_TRUE(changes_by("keeper").empty());
  Client c(port());
  // alice's old password still works, so neither the refused reset nor the refused disabling took
  // effect in part.
  EXPECT_EQ(c.post("/api/admin/v2/auth/login", R"({"username":"alice","password":"correct horse battery"})").status,
            200);

  // An equal peer may be reset; the reset ends its sessions and forces a rotation.
  Headers peer = login("keeper2");
  Reply ok = post(keeper, "/users/keeper2/reset-password", reset);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kUpdated);
  // The cookie was obtained before the reset and is refused after it, although nobody signed out.
  EXPECT_EQ(call({http::verb::get, "/account/profile", ""}, peer).status, 401);
  Headers fresh = login("keeper2", "a-new-password-1");
  Reply profile = call({http::verb::get, "/account/profile", ""}, fresh);
  EXPECT_EQ(nlohmann::json::parse(profile.body)["must_rotate"], true);
  EXPECT_EQ(call({http::verb::get, "/users", ""}, fresh).status, 403);  // nothing until it rotates
  // The same session goes on after the rotation: the next request with `fresh` passes without
  // another login.
  EXPECT_EQ(post(fresh, "/auth/rotate-bootstrap", R"({"new_password":"keeper2-own-password"})").status, 200);
  EXPECT_EQ(call({http::verb::get, "/users", ""}, fresh).status, 200);
  // Rotation is only for an account that must rotate.
  Reply again = post(fresh, "/auth/rotate-bootstrap", R"({"new_password":"keeper2-other-password"})");
  // The first rotation cleared the mark, so the second is refused for that reason and not for its
  // password.
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, err(403, "forbidden"));

  // Disabling ends the account's sessions at once.
  Headers alice = login("alice");
  // root has to do this, because keeper was refused the same change above.
  EXPECT_EQ(post(root, "/users/alice/set-enabled", R"({"enabled":false})").status, 200);
  EXPECT_EQ(call({http::verb::get, "/account/profile", ""}, alice).status, 401);
  // The password is the right one; the account being disabled is what turns the login away.
  EXPECT_EQ(c.post("/api/admin/v2/auth/login", R"({"username":"alice","password":"correct horse battery"})").status,
            401);

  // bcrypt reads 72 bytes: a longer password is refused, never cut.
  Reply too_long = post(root, "/users", R"({"username":"eve","password":")" + std::string(80, 'e') +
                                            R"(","role_name":"viewer"})");
  EXPECT_EQ(too_long.body, err(400, "password must be at most 72 bytes"));

  auto keeper_changes = changes_by("keeper");
  // Of all keeper's requests only the reset of keeper2 succeeded; the six refused ones left no
  // row. The size is asserted first, because the lines below index the list.
  ASSERT_EQ(keeper_changes.size(), 1u);
  EXPECT_EQ(keeper_changes[0].action, "admin.users.reset_password");
  EXPECT_EQ(keeper_changes[0].resource_id, "keeper2");
  EXPECT_EQ(keeper_changes[0].source_ip, "127.0.0.1");
}

// Resetting one's own password ends the account's other sessions but keeps the calling one,
// which is then held to the forced rotation like any reset account.
TEST_F(AccessEndpoints, OwnResetKeepsTheCallingSessionUntilItRotates) {
  // Two sessions of one account: one makes the change, the other shows what happens to the rest.
  Headers other = login("root"), caller = login("root");

  // The name is given in capitals on purpose: the calling session must be recognised as the
  // account's own after the name is normalised.
  Reply reset = post(caller, "/users/ROOT/reset-password", R"({"new_password":"Reset-0a1b2c3d#A1"})");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, kUpdated);
  EXPECT_EQ(get(other, "/account/profile").status, 401);
  // The profile stays readable during a forced rotation, and its must_rotate tells the client what
  // to do next, while the user list is closed.
  Reply profile = get(caller, "/account/profile");
  ASSERT_EQ(profile.status, 200);
  EXPECT_EQ(nlohmann::json::parse(profile.body)["must_rotate"], true);
  Reply list = get(caller, "/users");
  EXPECT_EQ(list.status, 403);
  EXPECT_EQ(list.body, err(403, "forbidden"));

  // The old password is gone; the calling session sets the next one and is let back in.
  Client c(port());
  EXPECT_EQ(c.post("/api/admin/v2/auth/login", R"({"username":"root","password":"correct horse battery"})").status,
            401);
  EXPECT_EQ(post(caller, "/auth/rotate-bootstrap", R"({"new_password":"root-own-password-2"})").status, 200);
  EXPECT_EQ(get(caller, "/users").status, 200);
  EXPECT_EQ(get(other, "/account/profile").status, 401) << "an ended session stays ended";
  // The check is inside login(), which expects a 200 for the new password.
  login("root", "root-own-password-2");

  auto changes = changes_by("root");
  // The reset and the rotation are both recorded under root. The newest comes first, so the reset
  // is at index 1.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].action, "admin.users.reset_password");
  EXPECT_EQ(changes[1].resource_id, "root");
}

// The account and role changes that could leave nobody able to manage users and roles.
class LastAdministrator : public AdminApi {
 protected:
  // rolemgr holds admin.roles.manage alone. It can therefore act on sa2 from outside, where the
  // rules about one's own account do not apply, yet it does not count as an administrator itself,
  // since that takes user management too.
  void SetUp() override {
    ASSERT_TRUE(db_.store());
    db_.MakeRole("viewer", {auth::kPermInstancesView});
    db_.MakeRole("rolekeepers", {auth::kPermRolesManage});
    db_.MakeUser("sa2", "superadmin");
    db_.MakeUser("rolemgr", "rolekeepers");
    db_.MakeUser("alice", "viewer");
    StartServer();
  }

  // Leaves sa2 (and whoever a test adds) the only account holding both permissions globally.
  void DisableBootstrapAdmin() { ASSERT_TRUE(db_.store()->SetAdminUserEnabled(test::D(), "admin", false)); }

  // The answer whenever a change would leave no enabled account with both permissions at global
  // scope.
  const std::string refused_ =
      err(400, "at least one enabled account must keep user and role management at global scope");
  // sa2's assignments as SetUp leaves them; reading this text again after a refusal shows that
  // nothing was kept.
  const std::string sa2_global_ =
      R"({"username":"sa2","assignments":[{"role_name":"superadmin","scope_type":"global","scope_value":"*"}]})";
};

TEST_F(LastAdministrator, DisablingTheOtherThenNarrowingOneselfIsRefused) {
  Headers sa2 = login("sa2");
  // Granting a role that is already held replaces its scope, so this grant takes the global rights
  // away instead of adding any.
  const std::string narrow = R"({"role_name":"superadmin","scope_type":"mode","scope_value":"m17"})";
  // Allowed, because sa2 itself still remains. Only after this step is sa2 the last administrator.
  EXPECT_EQ(post(sa2, "/users/admin/set-enabled", R"({"enabled":false})").status, 200);
  Reply r = post(sa2, "/users/sa2/roles/grant", narrow);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refused_);
  // Nothing of the refused grant was kept: sa2 still manages users and roles.
  EXPECT_EQ(get(sa2, "/users").status, 200);
  EXPECT_EQ(get(sa2, "/users/sa2/role-assignments").body, sa2_global_);
  // The one row is the disabling of admin; the refused grant has left none.
  ASSERT_EQ(changes_by("sa2").size(), 1u);

  // With another administrator enabled, narrowing one's own grant is allowed as before.
  EXPECT_EQ(post(sa2, "/users/admin/set-enabled", R"({"enabled":true})").status, 200);
  EXPECT_EQ(post(sa2, "/users/sa2/roles/grant", narrow).body, kUpdated);
  // superadmin for the mode m17 no longer covers the user list, which needs global scope. This
  // also proves that the grant took effect.
  EXPECT_EQ(get(sa2, "/users").status, 403);
}

// Every change that would take the last administrator's rights away is refused, after the
// refusals of its own, which keep their messages; nothing of it is kept or audited.
TEST_F(LastAdministrator, EveryPathToNoAdministratorIsRefused) {
  DisableBootstrapAdmin();
  Headers sa2 = login("sa2"), rolemgr = login("rolemgr");
  // The first seven rows try each way to lose the last administrator: narrowing the grant,
  // revoking it, replacing the role, and taking or narrowing a permission of the role itself,
  // which would affect everyone who holds it. The others would also be refused for a reason of
  // their own, and that message must win.
  struct Row {
    // A reference, so the headers must outlive the table.
    const Headers& who;
    std::string path;
    std::string body;
    std::string answer;
  } rows[] = {
      {sa2, "/users/sa2/roles/grant", R"({"role_name":"superadmin","scope_type":"instance","scope_value":"alpha"})",
       refused_},
      {rolemgr, "/users/sa2/roles/grant", R"({"role_name":"superadmin","scope_type":"mode","scope_value":"dmr"})",
       refused_},
      {rolemgr, "/users/sa2/roles/revoke", R"({"role_name":"superadmin"})", refused_},
      {rolemgr, "/users/sa2/role/set", R"({"role_name":"viewer"})", refused_},
      {sa2, "/roles/superadmin/policies/set", R"({"permission":"admin.users.manage","scope_type":"none"})", refused_},
      {sa2, "/roles/superadmin/policies/set",
       R"({"permission":"admin.roles.manage","scope_type":"mode","scope_value":"dmr"})", refused_},
      {rolemgr, "/roles/superadmin/policies/set",
       R"({"permission":"admin.users.manage","scope_type":"instance","scope_value":"alpha"})", refused_},
      // The refusals of the operations themselves come first.
      {sa2, "/users/sa2/set-enabled", R"({"enabled":false})", err(400, "cannot disable your own account")},
      {sa2, "/users/sa2/role/set", R"({"role_name":"viewer"})",
       err(400, "cannot remove superadmin role from your own account")},
      {sa2, "/users/sa2/roles/revoke", R"({"role_name":"superadmin"})",
       err(400, "cannot revoke superadmin from your own account")},
      {rolemgr, "/users/sa2/role/set", R"({"role_name":"ghost"})", err(404, "not found")},
      {rolemgr, "/users/sa2/roles/grant", R"({"role_name":"superadmin","scope_type":"planet","scope_value":"x"})",
       err(400, "invalid scope type")},
      {sa2, "/roles/superadmin/policies/set", R"({"permission":"admin.nothing","scope_type":"none"})",
       err(404, "not found")},
  };
  for (const auto& row : rows) {
    Reply r = post(row.who, row.path, row.body);
    // The body repeats the status, so this one comparison covers both.
    EXPECT_EQ(r.body, row.answer) << row.path << " " << row.body;
  }
  EXPECT_EQ(get(sa2, "/users/sa2/role-assignments").body, sa2_global_);
  // The rows above tried to change two permissions of superadmin; all of them must still be
  // global, or a refused change was kept in part.
  const auto policies = nlohmann::json::parse(get(sa2, "/roles/superadmin/policies").body);
  for (const auto& p : policies["policies"]) {
    EXPECT_EQ(p["scope_type"], "global") << p.dump();
  }
  EXPECT_TRUE(changes_by("sa2").empty());
  EXPECT_TRUE(changes_by("rolemgr").empty());

  // Changes that leave an administrator go through; once alice holds the rights too, sa2 may
  // lose them, and then alice may not.
  EXPECT_EQ(post(sa2, "/roles/superadmin/policies/set", R"({"permission":"admin.audit.view"})").body, kUpdated);
  // An added viewer grant with a narrow scope leaves sa2's global superadmin alone, so it is no
  // loss of rights.
  EXPECT_EQ(post(rolemgr, "/users/sa2/roles/grant", R"({"role_name":"viewer","scope_type":"mode","scope_value":"dmr"})")
                .body,
            kUpdated);
  // Without a scope the grant is global. From here on there are two administrators, and the same
  // revoke of sa2 that was refused above goes through.
  EXPECT_EQ(post(rolemgr, "/users/alice/roles/grant", R"({"role_name":"superadmin"})").body, kUpdated);
  EXPECT_EQ(post(rolemgr, "/users/sa2/roles/revoke", R"({"role_name":"superadmin"})").body, kUpdated);
  // Now alice is the last one and is protected in the same way, both against a revoke and against
  // a replaced role.
  EXPECT_EQ(post(rolemgr, "/users/alice/roles/revoke", R"({"role_name":"superadmin"})").body, refused_);
  EXPECT_EQ(post(rolemgr, "/users/alice/role/set", R"({"role_name":"viewer"})").body, refused_);
}

// Two administrators who each try to remove the other's rights, or their own, at the same
// moment: the check and the change are one transaction, so exactly one of them succeeds and one
// administrator is always left.
TEST_F(LastAdministrator, ConcurrentRemovalsLeaveOneAdministrator) {
  // With admin out of the way, sa2 and sa3 are the only two who count; a third administrator would
  // let both removals succeed.
  DisableBootstrapAdmin();
  db_.MakeUser("sa3", "superadmin");
  const Headers sa2 = login("sa2"), sa3 = login("sa3");
  struct Side {
    std::string name;
    const Headers& who;
  } sides[] = {{"sa2", sa2}, {"sa3", sa3}};
  // Even rounds let each side narrow its own grant, odd rounds let each disable the other, eight
  // rounds of each. Repeating gives the two requests more chances to overlap.
  for (int round = 0; round < 16; ++round) {
    const bool narrow_self = round % 2 == 0;
    SCOPED_TRACE((narrow_self ? "narrowing oneself, round " : "disabling the other, round ") + std::to_string(round));
    // Each thread writes only its own element, and the elements are read after the joins, so no
    // lock is needed.
    Reply replies[2];
    // Holds both threads until the second arrives, so that the requests go out as close together
    // as possible.
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value, because the loop changes it while the thread runs. All
      // else is captured by reference and lives past the joins.
      threads.emplace_back([&, i] {
        const std::string& me = sides[i].name;
        // 1 - i is the opposite side: 0 gives 1 and 1 gives 0.
        const std::string& other = sides[1 - i].name;
        start.arrive_and_wait();
        replies[i] = narrow_self ? post(sides[i].who, "/users/" + me + "/roles/grant",
                                        R"({"role_name":"superadmin","scope_type":"mode","scope_value":"m17"})")
                                 : post(sides[i].who, "/users/" + other + "/set-enabled", R"({"enabled":false})");
      });
    }
    for (auto& t : threads) t.join();

    int winners = 0;
    for (const Reply& r : replies) {
      if (r.status == 200) {
        ++winners;
      } else if (r.status == 400) {
        // The loser's check ran after the winner's change and found nobody else left.
        EXPECT_EQ(r.body, refused_);
      } else {
        // The other side disabled this account first: its session is over.
        EXPECT_FALSE(narrow_self);
        EXPECT_EQ(r.status, 401) << r.body;
      }
    }
    // Two winners would mean that both checks saw the other administrator still in place; none
    // would mean that a permitted change was refused.
    ASSERT_EQ(winners, 1);
    // The one still able to manage users puts the other back.
    int left = -1;
    for (int i = 0; i < 2; ++i) {
      // Who is left depends on the kind of round. After narrowing it is the loser, since the
      // winner gave up its own rights; after disabling it is the winner. Asking the server covers
      // both.
      if (get(sides[i].who, "/users").status == 200) {
        ASSERT_EQ(left, -1) << "both still administrators";
        left = i;
      }
    }
    ASSERT_NE(left, -1) << "nobody left to manage users and roles";
    const std::string& other = sides[1 - left].name;
    // A grant without a scope makes the role global again, which undoes the narrowing.
    Reply restored = narrow_self ? post(sides[left].who, "/users/" + other + "/roles/grant",
                                        R"({"role_name":"superadmin"})")
                                 : post(sides[left].who, "/users/" + other + "/set-enabled", R"({"enabled":true})");
    // Fatal, because the next round must start with two administrators.
    ASSERT_EQ(restored.body, kUpdated);
  }
}

TEST_F(AccessEndpoints, AuditListQuery) {
  Headers root = login("root");
  // More rows than the largest page of 500, so that the cap shows. They are written straight to
  // the store, numbered 0 to 599 in resource_id, after root's login, which makes 601 rows in all.
  for (int i = 0; i < 600; ++i) {
    storage::AuditEventRecord e;
    e.action = "test.event";
    e.resource_type = "test";
    e.resource_id = std::to_string(i);
    e.result = "success";
    e.source_ip = "192.0.2.1";
    ASSERT_TRUE(db_.store()->CreateAuditEvent(test::D(), e));
  }
  // The query is appended as given, with its question mark and escapes, so the cases control the
  // raw text the server parses.
  auto list = [&](const std::string& query) {
    return call({http::verb::get, "/audit/events" + query, ""}, root);
  };
  auto count = [&](const std::string& query) -> int {
    Reply r = list(query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    // -1 matches no expected count, so a refused query fails the caller's comparison too, and an
    // error body is not searched for events.
    return r.status == 200 ? static_cast<int>(nlohmann::json::parse(r.body)["events"].size()) : -1;
  };
  // 100 is the default page, both for a missing limit and for an empty one.
  EXPECT_EQ(count(""), 100);
  EXPECT_EQ(count("?limit="), 100);
  // Blanks around the number are trimmed.
  EXPECT_EQ(count("?limit=%20%207%20"), 7);
  EXPECT_EQ(count("?limit=+3"), 3);    // "+" in a query is a blank
  EXPECT_EQ(count("?limit=%2B3"), 3);  // and an encoded "+" a sign
  // A limit above 500 is lowered to it, not refused.
  EXPECT_EQ(count("?limit=1000"), 500);
  EXPECT_EQ(count("?limit=5&limit=abc"), 5);  // the first value counts
  // Minus zero is still zero and so passes as non-negative.
  EXPECT_EQ(count("?offset=-0&limit=4"), 4);
  EXPECT_EQ(count("?offset=%2B590&limit=50"), 11);  // 600 events and the login's row

  const std::string bad_limit = err(400, "limit must be a positive integer");
  const std::string bad_offset = err(400, "offset must be a non-negative integer");
  // Each value must be a plain decimal integer in range, so exponents, fractions, hexadecimal and
  // numbers of twenty digits are refused. In "+-3" the plus is a blank, which leaves -3. When both
  // values are bad, the answer names the limit.
  struct Case {
    std::string query;
    std::string body;
  } refusals[] = {
      {"?limit=0", bad_limit},          {"?limit=-5", bad_limit},
      {"?limit=abc", bad_limit},        {"?limit=1e3", bad_limit},
      {"?limit=1.5", bad_limit},        {"?limit=99999999999999999999", bad_limit},
      {"?limit=+-3", bad_limit},        {"?limit=0x10", bad_limit},
      {"?limit=-", bad_limit},          {"?limit=0&offset=-1", bad_limit},
      {"?offset=-1", bad_offset},       {"?offset=1e3", bad_offset},
      {"?offset=12345678901234567890", bad_offset}, {"?offset=x&limit=3", bad_offset},
  };
  for (const auto& k : refusals) {
    Reply r = list(k.query);
    EXPECT_EQ(r.status, 400) << k.query;
    EXPECT_EQ(r.body, k.body) << k.query;
  }

  // Newest first; the offset skips the newest; every member in its order.
  Reply page = list("?limit=2&offset=1");
  auto events = nlohmann::ordered_json::parse(page.body)["events"];
  ASSERT_EQ(events.size(), 2u);
  // The newest row is 599; skipping one leaves 598 and 597.
  EXPECT_EQ(events[0]["resource_id"], "598");
  EXPECT_EQ(events[1]["resource_id"], "597");
  // The rows were written one after the other, so their ids are consecutive as well.
  EXPECT_EQ(events[0]["id"].get<std::int64_t>(), events[1]["id"].get<std::int64_t>() + 1);
  std::string first = events[0].dump();
  EXPECT_TRUE(first.starts_with(R"({"id":)")) << first;
  // The id and the creation time vary from run to run, so only the fixed stretch between them is
  // compared, including the order of the members. The actor is empty because the records were
  // stored without one.
  EXPECT_NE(first.find(R"(,"actor_username":"","action":"test.event","resource_type":"test","resource_id":"598",)"
                       R"("result":"success","source_ip":"192.0.2.1","details":"","created_at":")"),
            std::string::npos)
      << first;

  // The oldest row is the superadmin's own login, with its name and address.
  auto oldest = nlohmann::json::parse(list("?offset=600").body)["events"];
  // Skipping 600 of the 601 rows leaves only the first one written.
  ASSERT_EQ(oldest.size(), 1u);
  EXPECT_EQ(oldest[0]["action"], "admin.auth.login");
  EXPECT_EQ(oldest[0]["actor_username"], "root");
  EXPECT_EQ(oldest[0]["source_ip"], "127.0.0.1");
}

}  // namespace
}  // namespace corvanta::web
