// Route guards over HTTP: the identity step with real sessions of a real store, and guards of
// every scope kind in front of test routes.

#include <gtest/gtest.h>

#include <optional>

#include "auth/permission.hpp"
#include "auth/service.hpp"
#include "auth_fixture.hpp"
#include "http_client.hpp"
#include "web/guards.hpp"
#include "web/helpers.hpp"
#include "http/server.hpp"
#include "web/middleware.hpp"
#include "web/request_identity.hpp"
#include "web/router.hpp"

namespace corvanta::web {
namespace {

using corvanta::http::HttpLimits;
using corvanta::http::HttpServer;
using corvanta::http::HttpTimeouts;

using test::Client;
using test::Headers;
using test::Reply;

// Compared with the whole body as text, so the order of the members and the lack of spaces count
// too. The 401 text is the same one that the EncodeJSON test expects from errorResponse.
constexpr const char* k401 = R"({"error":"authentication required","status":401})";
constexpr const char* k403 = R"({"error":"forbidden","status":403})";

// Each test gets its own store, service, router and server, so a logout or a new session in one
// test can't reach another.
class Guards : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops here if the store did not open, since the calls below go through its pointer.
    ASSERT_TRUE(db_.store());
    // The viewer role can only view and the operator role can only manage. Neither permission
    // implies the other, which is why dmr-operator may post to /dmr/instances but gets 403 when it
    // lists them.
    db_.MakeRole("viewer", {auth::kPermInstancesView});
    db_.MakeRole("operator", {auth::kPermInstancesManage});
    db_.MakeRole("admins", {auth::kPermUsersManage, auth::kPermRolesManage, auth::kPermAuditView});
    // The role's permissions are set at global scope; the scope given here narrows them for this
    // user alone.
    db_.MakeUser("alpha-viewer", "viewer", false, "instance", "alpha");
    db_.MakeUser("dmr-operator", "operator", false, "mode", "dmr");
    db_.MakeUser("scoped-admin", "admins", false, "mode", "dmr");
    db_.MakeUser("rotating", "superadmin", /*force_reset=*/true);
    db_.MakeUser("root", "superadmin");
    service_ = std::make_unique<auth::Service>(db_.store(), logging::Logger());

    // The body "passed" shows that the guard let the request through to the handler.
    auto ok = [](Context& c) { c.text(200, "text/plain", "passed"); };
    router_.use(Recovery());
    router_.use(securityHeaders());
    // Registered for the whole router, since the guards and the unguarded /actor route both work
    // from the identity it leaves on the request.
    router_.use(IdentityMiddleware(service_.get()));
    // Two modes with the same routes, so that a grant for mode dmr (refused under /ysf) can be
    // told from an instance grant (good under both).
    for (std::string mode : {"dmr", "ysf"}) {
      std::string base = "/" + mode + "/instances";
      router_.add(http::verb::get, base, {RequirePermission(service_.get(), "admin.instances.view", ModeScope(mode)), ok});
      router_.add(http::verb::post, base,
                  {RequirePermission(service_.get(), "admin.instances.manage", ModeScope(mode)), ok});
      // With :instance in the path the guard can check a grant for that one instance; the list
      // routes above have only the mode to go by.
      router_.add(http::verb::get, base + "/:instance",
                  {RequirePermission(service_.get(), "admin.instances.view", InstanceScope(mode)), ok});
      router_.add(http::verb::post, base + "/:instance/:action",
                  {RequirePermission(service_.get(), "admin.instances.manage", InstanceScope(mode)), ok});
    }
    // No scope is passed, so only a global grant will do: scoped-admin holds admin.users.manage
    // for mode dmr and still gets 403.
    router_.add(http::verb::get, "/users", {RequirePermission(service_.get(), "admin.users.manage"), ok});
    router_.add(http::verb::post, "/users/:username/role/set",
                {RequirePermission(service_.get(), "admin.roles.manage"), ok});
    router_.add(http::verb::get, "/audit", {RequirePermission(service_.get(), "admin.audit.view"), ok});
    // Asks only for a signed-in user, so an account that must change its password still gets in.
    router_.add(http::verb::get, "/summary", {requireAuthenticated(), ok});
    router_.add(http::verb::get, "/actor", {[](Context& c) {
                  auto [id, source] = actorFromContext(c);
                  c.text(200, "text/plain", std::to_string(id) + "|" + source);
                }});
    // Port 0 lets the system choose a free port, which the tests read from running_->port(). The
    // handler captures this, so the fixture has to outlive the server.
    server_ = std::make_unique<HttpServer>("127.0.0.1:0", HttpTimeouts{}, HttpLimits{},
                                           as_request_handler([this](Context& ctx) { router_.dispatch(ctx); }));
    running_.emplace(*server_, [](HttpServer& s) { return s.Serve(); });
  }

  // Logs in through the service directly, not over HTTP, and wraps the token in the cookie that
  // the identity step reads. If the login fails, the test is marked as failed and the cookie
  // carries an empty token, because r holds no session to read.
  Headers session_of(const std::string& user) {
    auto r = service_->Login(test::D(), user, test::kPassword, "127.0.0.1", "tests");
    EXPECT_TRUE(r) << user;
    return {{"Cookie", "cor_admin_session=" + (r ? r->session_token : std::string())}};
  }

  // Members are destroyed in reverse order, so running_ goes first, then the server, the router
  // and the service, and the store last. Keep this order: each one uses those declared before it.
  test::StoreFixture db_;
  std::unique_ptr<auth::Service> service_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::optional<test::Running<HttpServer>> running_;
};

// Anonymous requests get 401, and signed-in users without a fitting grant get 403. For example,
// /dmr/instances/%20alpha%20 is decoded to " alpha ", trimmed, and then matches the instance grant
// for alpha.
TEST_F(Guards, ScopesDecideWhichGrantsPass) {
  struct Case {
    std::string user;  // empty: anonymous
    http::verb method;
    std::string target;
    int status;
  } cases[] = {
      {"", http::verb::get, "/dmr/instances", 401},
      {"", http::verb::get, "/summary", 401},
      {"", http::verb::post, "/users/bob/role/set", 401},
      // An instance grant: any mode, any letter case, trimmed names; never the mode-wide list.
      {"alpha-viewer", http::verb::get, "/dmr/instances", 403},
      {"alpha-viewer", http::verb::get, "/dmr/instances/alpha", 200},
      {"alpha-viewer", http::verb::get, "/ysf/instances/alpha", 200},
      {"alpha-viewer", http::verb::get, "/dmr/instances/ALPHA", 200},
      {"alpha-viewer", http::verb::get, "/dmr/instances/%20alpha%20", 200},
      {"alpha-viewer", http::verb::get, "/dmr/instances/beta", 403},
      {"alpha-viewer", http::verb::post, "/dmr/instances/alpha/start", 403},
      // A mode grant: its mode only.
      {"dmr-operator", http::verb::post, "/dmr/instances", 200},
      {"dmr-operator", http::verb::post, "/dmr/instances/any/stop", 200},
      {"dmr-operator", http::verb::post, "/ysf/instances", 403},
      {"dmr-operator", http::verb::get, "/dmr/instances", 403},
      // User, role and audit routes need global grants.
      {"scoped-admin", http::verb::get, "/users", 403},
      {"scoped-admin", http::verb::get, "/audit", 403},
      {"scoped-admin", http::verb::post, "/users/bob/role/set", 403},
      {"root", http::verb::get, "/users", 200},
      {"root", http::verb::post, "/users/bob/role/set", 200},
      {"root", http::verb::get, "/ysf/instances", 200},
      // A password that must be rotated fails every permission, but not the sign-in check.
      {"rotating", http::verb::get, "/users", 403},
      {"rotating", http::verb::get, "/dmr/instances/alpha", 403},
      {"rotating", http::verb::get, "/summary", 200},
  };
  Client c(running_->port());
  std::map<std::string, Headers> sessions;
  for (const auto& k : cases) {
    Headers h;
    if (!k.user.empty()) {
      // Each user logs in once and the session is reused for the user's later cases; anonymous
      // cases send no cookie.
      if (!sessions.count(k.user)) sessions[k.user] = session_of(k.user);
      h = sessions[k.user];
    }
    Reply r = c.send(k.method, k.target, {}, h);
    std::string what = k.user + " " + std::string(http::to_string(k.method)) + " " + k.target;
    EXPECT_EQ(r.status, k.status) << what;
    if (k.status == 200) {
      EXPECT_EQ(r.body, "passed") << what;
    } else {
      EXPECT_EQ(r.body, k.status == 401 ? k401 : k403) << what;
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << what;
    }
  }
}

TEST_F(Guards, TheActorIsTheIdentitysUserAndTheClientAddress) {
  Client c(running_->port());
  auto root = db_.store()->GetAdminUserByUsername(test::D(), "root");
  ASSERT_TRUE(root);
  // The id is compared with the one in the store, so the test doesn't depend on the order in which
  // accounts were made.
  EXPECT_EQ(c.get("/actor", session_of("root")).body, std::to_string(root->id) + "|127.0.0.1");
  // Without a session the id is 0, but the client address is still filled in.
  EXPECT_EQ(c.get("/actor").body, "0|127.0.0.1");
}

TEST_F(Guards, UnknownRevokedAndMalformedTokensLeaveTheRequestAnonymous) {
  Client c(running_->port());
  Headers valid = session_of("root");
  // Proves that the session works, so the 401 at the end can only come from the logout.
  EXPECT_EQ(c.get("/summary", valid).status, 200);
  EXPECT_EQ(c.get("/summary", {{"Cookie", "cor_admin_session=not-a-session"}}).status, 401);
  // An Authorization header with the bare word Bearer and no token must not hide the valid cookie
  // sent beside it.
  EXPECT_EQ(c.get("/summary", {{"Authorization", "Bearer"}, valid[0]}).status, 200);  // no Bearer scheme
  // Logout takes the bare token, so the cookie name and equals sign are cut off first.
  std::string token = valid[0].second.substr(std::string("cor_admin_session=").size());
  ASSERT_TRUE(service_->Logout(test::D(), token, nullptr, "127.0.0.1"));
  // The same cookie as before is now refused, so a session has to be checked again on each
  // request.
  EXPECT_EQ(c.get("/summary", valid).status, 401);
}

TEST(PermissionNames, UniqueInOrderAndLookedUpTrimmed) {
  auth::Identity id;
  // Names are trimmed before they are compared, so the first two entries are one name despite
  // their different scopes. The empty one is dropped, and four entries leave two names in order of
  // first appearance.
  id.permissions = {{"admin.users.manage ", "global", "*"},
                    {"admin.users.manage", "mode", "dmr"},
                    {"", "global", "*"},
                    {"admin.audit.view", "global", "*"}};
  EXPECT_EQ(uniquePermissionNames(&id), (std::vector<std::string>{"admin.users.manage", "admin.audit.view"}));
  EXPECT_TRUE(uniquePermissionNames(nullptr).empty());
  auth::Identity none;
  EXPECT_TRUE(uniquePermissionNames(&none).empty());
  std::vector<std::string> names = {"admin.audit.view "};
  // Both the stored name and the one asked for are trimmed, but case counts, and a blank name
  // matches nothing.
  EXPECT_TRUE(hasPermissionName(names, " admin.audit.view"));
  EXPECT_FALSE(hasPermissionName(names, "ADMIN.AUDIT.VIEW"));
  EXPECT_FALSE(hasPermissionName(names, "  "));
  // An assert rather than an expect, because index 6 below is valid only with seven entries.
  ASSERT_EQ(adminModeOptions.size(), 7u);
  EXPECT_EQ(adminModeOptions[0].Value, "dstar");
  EXPECT_EQ(adminModeOptions[6].Label, "qelb");
}

}  // namespace
}  // namespace corvanta::web
