// Login, logout, rotation, profile and password change over HTTP against a real store.

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "auth/permission.hpp"
#include "auth_fixture.hpp"
#include "core/text.hpp"
#include "http_client.hpp"
#include "web/cookies.hpp"
#include "web/middleware.hpp"
#include "web/site/site.hpp"

namespace corvanta::web {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::Headers;
using test::kPassword;
using test::Reply;

// Building the body through the JSON library escapes quotes and backslashes, so a name or password
// cannot break the syntax.
std::string login_body(std::string_view user, std::string_view password) {
  return nlohmann::json{{"username", user}, {"password", password}}.dump();
}

Headers with_cookie(const std::string& token) { return {{"Cookie", "cor_admin_session=" + token}}; }
Headers with_bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Each test gets its own store, accounts and running server. Launching is kept apart from seeding
// so that a test can stop the server, change the environment and launch again over the same
// accounts.
class AuthEndpoints : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  // A failed ASSERT here leaves only this function, but googletest then skips the test body and
  // still calls TearDown. The role is made before alice because her account names it.
  void start() {
    ASSERT_TRUE(db_.store());
    db_.MakeRole("viewer", {auth::kPermInstancesView, auth::kPermAuditView});
    db_.MakeUser("alice", "viewer");
    db_.MakeUser("rotor", "superadmin", /*force_reset=*/true);
    db_.MakeUser("bare");
    launch();
  }
  // Builds a server over the existing store and runs it on a port the system picks. Tests that set
  // environment variables clear them as soon as this returns, so the server has to take its
  // settings while launching.
  void launch() {
    auto s = NewAdmin("127.0.0.1:0", "", log_.logger().with({{"component", "admin"}}), nullptr, db_.store(),
                      {}, 0, 0);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    running_.emplace(*server_, [](Server& srv) { return srv.Start(); });
  }
  // running_ holds a reference to *server_, so it must go first. Resetting empty members does
  // nothing, which makes this usable after a launch that failed or a test that already stopped the
  // server.
  void stop() {
    running_.reset();
    server_.reset();
  }

  // Logs in and returns the token from the cookie.
  std::string login(Client& c, std::string_view user, std::string_view password = kPassword) {
    Reply r = c.post("/api/admin/v2/auth/login", login_body(user, password));
    // ASSERT cannot be used in a function that returns a value, so a failed login is recorded and
    // the test goes on with whatever token the reply yields.
    EXPECT_EQ(r.status, 200) << r.body;
    return test::cookie_token(r.header("Set-Cookie"));
  }

  std::uint16_t port() const { return running_->port(); }

  // The store and the log are declared before the server that is built on them, so they are
  // destroyed after it.
  test::StoreFixture db_;
  testing::CapturedLog log_;
  Server::Ptr server_;
  std::optional<test::Running<Server>> running_;
};

TEST_F(AuthEndpoints, LoginWritesTheSessionCookieAndAnswersTheStoredName) {
  Client c(port());
  auto before = std::chrono::system_clock::now();
  // The spaces and capitals are deliberate: the name is matched as "alice", and the reply must
  // carry the stored spelling, not the typed one.
  Reply r = c.post("/api/admin/v2/auth/login", login_body("  ALICE ", kPassword), {{"User-Agent", "tests/1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // Comparing the raw text as well as the parsed values also fixes the order of the fields.
  EXPECT_TRUE(r.body.starts_with(R"({"username":"alice","expires_at":")")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(","must_rotate":false})")) << r.body;
  EXPECT_EQ(body["must_rotate"], false);
  EXPECT_EQ(r.body.find("cor_admin_session"), std::string::npos);  // no token in the body

  std::string expires = body["expires_at"];
  std::string cookie = r.header("Set-Cookie");
  std::string token = test::cookie_token(cookie);
  EXPECT_EQ(token.size(), 43u);
  // The expiry is 12 hours after the login, in UTC whole seconds, and the cookie says the same.
  bool matched = false;
  // The exact second of the login is unknown, so each possible one is tried. If before is
  // 10:00:00.7, the first candidate is 22:00:00, and the upper bound leaves a second to spare
  // after the reply. Only the candidate equal to the JSON expiry is compared with the cookie;
  // matched catches the case where none is.
  for (auto t = std::chrono::floor<std::chrono::seconds>(before) + 12h;
       t <= std::chrono::system_clock::now() + 12h + 1s; t += 1s) {
    if (format_utc_seconds(t) != expires) continue;
    matched = true;
    EXPECT_EQ(cookie, "cor_admin_session=" + token + "; Path=/; Expires=" + FormatHTTPTime(t) +
                          "; HttpOnly; Secure; SameSite=Lax");
  }
  EXPECT_TRUE(matched) << expires;

  Reply profile = c.get("/api/admin/v2/account/profile", with_cookie(token));
  EXPECT_EQ(profile.status, 200);
  // The session expiry must be the same text the login answered, and the permission names come out
  // in alphabetical order.
  EXPECT_EQ(profile.body, R"({"username":"alice","must_rotate":false,"session_expires":")" + expires +
                              R"(","permission_names":["admin.audit.view","admin.instances.view"]})");
}

// Bodies that cannot be used answer 400, and credentials that do not match answer 401. An unknown
// account gets the same text as a wrong password, so the reply does not reveal which names exist.
// The body of a little over 2 MiB is valid JSON but is refused like a malformed one.
TEST_F(AuthEndpoints, LoginRefusals) {
  Client c(port());
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", 400, "invalid request body"},
      {"", 400, "invalid request body"},
      {R"({"username": 5, "password": "x"})", 400, "invalid request body"},
      {R"({"username":"alice","password":")" + std::string(2 << 20, 'p') + "\"}", 400, "invalid request body"},
      {login_body("alice", "wrong password!"), 401, "invalid credentials"},
      {login_body("nobody", kPassword), 401, "invalid credentials"},
      {login_body("", ""), 401, "invalid credentials"},
      {login_body("alice", std::string(kPassword) + " "), 401, "invalid credentials"},  // not trimmed
  };
  for (const auto& k : cases) {
    // A new connection for each row keeps the outcome of one refused body, such as a closed
    // connection, from affecting the next.
    Client fresh(port());
    Reply r = fresh.post("/api/admin/v2/auth/login", k.body);
    // Transport errors stop the test here, since the status of a reply that never arrived means
    // nothing.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, k.status) << k.body.substr(0, 60);
    EXPECT_EQ(r.body, R"({"error":")" + k.error + R"(","status":)" + std::to_string(k.status) + "}");
    EXPECT_FALSE(r.has("Set-Cookie"));
  }
  // The counter is not simply the number of 401 answers: the table has four of those and three are
  // counted. The 400 rows never reach a password check.
  EXPECT_EQ(server_->LoginMetrics().failed_attempts, 3u);  // wrong password, unknown account twice
  // Other methods on the login path answer 404 rather than 405.
  EXPECT_EQ(c.get("/api/admin/v2/auth/login").body, "404 page not found");
  EXPECT_EQ(c.send(http::verb::options, "/api/admin/v2/auth/login").status, 404);
}

TEST_F(AuthEndpoints, LogoutClearsTheCookieAndEndsTheSession) {
  Client c(port());
  std::string token = login(c, "alice");
  Reply out = c.post("/api/admin/v2/auth/logout", "", with_cookie(token));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"logged_out":true})");
  // The clearing cookie repeats the name and path of the login cookie, because a browser replaces
  // a cookie only when those match. The past date and Max-Age=0 both tell it to drop the value.
  EXPECT_EQ(out.header("Set-Cookie"),
            "cor_admin_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Lax");
  // Sending the old token again shows that the session ended on the server, not just in the
  // browser.
  Reply after = c.get("/api/admin/v2/account/profile", with_cookie(token));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, R"({"error":"authentication required","status":401})");

  Reply anonymous = c.post("/api/admin/v2/auth/logout", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"error":"authentication required","status":401})");
  EXPECT_FALSE(anonymous.has("Set-Cookie"));
}

TEST_F(AuthEndpoints, TheBearerHeaderWinsOverTheCookie) {
  Client c(port());
  std::string token = login(c, "alice");
  EXPECT_EQ(c.get("/api/admin/v2/account/profile", with_bearer(token)).status, 200);
  // A Basic header is not a Bearer credential, so it is passed over and the cookie decides.
  Headers basic_and_cookie = {{"Authorization", "Basic YWxpY2U6eA=="}, {"Cookie", "cor_admin_session=" + token}};
  EXPECT_EQ(c.get("/api/admin/v2/account/profile", basic_and_cookie).status, 200);
  // The scheme is recognised in lower case too. Once a Bearer token is present it alone counts: a
  // bad one answers 401 even beside a valid cookie.
  Headers bad_bearer = {{"Authorization", "bearer not-a-token"}, {"Cookie", "cor_admin_session=" + token}};
  EXPECT_EQ(c.get("/api/admin/v2/account/profile", bad_bearer).status, 401);
}

// An account marked for rotation can log in and read its profile, but the ordinary password change
// is closed to it until rotate-bootstrap succeeds. The test walks that path with one session from
// login to the cleared mark.
TEST_F(AuthEndpoints, ForcedRotation) {
  Client c(port());
  Reply login_reply = c.post("/api/admin/v2/auth/login", login_body("rotor", kPassword));
  ASSERT_EQ(login_reply.status, 200);
  EXPECT_EQ(nlohmann::json::parse(login_reply.body)["must_rotate"], true);
  Headers auth = with_cookie(test::cookie_token(login_reply.header("Set-Cookie")));

  Reply profile = c.get("/api/admin/v2/account/profile", auth);
  EXPECT_EQ(nlohmann::json::parse(profile.body)["must_rotate"], true);
  // Every permission name is listed although no check passes while rotating.
  EXPECT_EQ(nlohmann::json::parse(profile.body)["permission_names"].size(), 6u);

  // The current password is right and the new one is long enough, so the 403 comes from the
  // pending rotation alone.
  Reply change = c.post("/api/admin/v2/account/change-password",
                        R"({"current_password":"correct horse battery","new_password":"another-password-1"})", auth);
  EXPECT_EQ(change.status, 403);
  EXPECT_EQ(change.body, R"({"error":"forbidden","status":403})");

  // "short-pass1" has 11 characters, one below the minimum of 12. No current password is sent in
  // these bodies, yet reusing the old one is still detected.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } refusals[] = {
      {"[]", 400, R"({"error":"invalid request body","status":400})"},
      {R"({"new_password":"short-pass1"})", 400, R"({"error":"password must be at least 12 characters","status":400})"},
      // The password it must replace.
      {nlohmann::json{{"new_password", kPassword}}.dump(), 400,
       R"({"error":"new password must differ from current password","status":400})"},
  };
  for (const auto& k : refusals) {
    Reply r = c.post("/api/admin/v2/auth/rotate-bootstrap", k.body, auth);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.reply) << k.body;
  }
  // None of the refused attempts may have cleared the mark.
  EXPECT_EQ(nlohmann::json::parse(c.get("/api/admin/v2/account/profile", auth).body)["must_rotate"], true);
  Reply rotated = c.post("/api/admin/v2/auth/rotate-bootstrap", R"({"new_password":"a-brand-new-secret"})", auth);
  EXPECT_EQ(rotated.status, 200);
  EXPECT_EQ(rotated.body, R"({"rotated":true})");
  // The same session no longer has to rotate.
  EXPECT_EQ(nlohmann::json::parse(c.get("/api/admin/v2/account/profile", auth).body)["must_rotate"], false);
  EXPECT_EQ(c.post("/api/admin/v2/auth/login", login_body("rotor", "a-brand-new-secret")).status, 200);
}

// Two sessions of an account that must rotate post their rotations at the same moment: one is
// stored and answered 200; the other stores nothing and is refused. The password that logs in
// afterwards is the one answered 200.
TEST_F(AuthEndpoints, TwoForcedRotationsAtOnceStoreOne) {
  // The id is read once and stays valid for all rounds, as only the password and the mark change.
  auto rotor = db_.store()->GetAdminUserByUsername(test::D(), "rotor");
  ASSERT_TRUE(rotor);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Marked again, as an administrator's reset marks it.
    ASSERT_TRUE(db_.store()->UpdateAdminPassword(test::D(), rotor->id, test::PasswordHash(), false));
    // The passwords differ by sender and by round, so the logins at the end can tell exactly which
    // one was stored.
    const std::string passwords[2] = {"first-of-round-" + std::to_string(round),
                                      "second-of-round-" + std::to_string(round)};
    Headers sessions[2];
    // The senders connect before the race starts, so the threads release only their requests and
    // connection setup does not spread them apart.
    std::optional<Client> senders[2];
    for (int i = 0; i < 2; ++i) {
      Client c(port());
      sessions[i] = with_cookie(login(c, "rotor"));
      senders[i].emplace(port());
      ASSERT_TRUE(senders[i]->connected());
    }
    // Neither thread passes the latch until both have arrived, which brings the two posts as close
    // together as possible.
    std::latch together(2);
    Reply answers[2];
    {
      // The inner block exists for this vector: leaving it joins both threads, so the answers are
      // complete before they are read below.
      std::vector<std::jthread> threads;
      for (int i = 0; i < 2; ++i) {
        // i is copied because the loop changes it while the threads run. The arrays captured by
        // reference outlive the join.
        threads.emplace_back([&, i] {
          together.arrive_and_wait();
          answers[i] = senders[i]->post("/api/admin/v2/auth/rotate-bootstrap",
                                        nlohmann::json{{"new_password", passwords[i]}}.dump(), sessions[i]);
        });
      }
    }
    // The sum counts the successes: 0 means both were refused and 2 means both were stored. It has
    // to be fatal, since picking a winner below makes sense only with exactly one.
    ASSERT_EQ((answers[0].status == 200) + (answers[1].status == 200), 1)
        << answers[0].body << " / " << answers[1].body;
    const int won = answers[0].status == 200 ? 0 : 1;
    EXPECT_EQ(answers[won].body, R"({"rotated":true})");
    // The loser is refused either way: 403 when it reads the cleared flag, 401 when the winner's
    // rotation has already ended its session. Which one depends only on scheduling.
    const Reply& lost = answers[1 - won];
    if (lost.status == 401) {
      EXPECT_EQ(lost.body, R"({"error":"unauthorized","status":401})");
    } else {
      EXPECT_EQ(lost.status, 403);
      EXPECT_EQ(lost.body, R"({"error":"forbidden","status":403})");
    }
    Client c(port());
    EXPECT_EQ(c.post("/api/admin/v2/auth/login", login_body("rotor", passwords[won])).status, 200);
    // The losing password must not log in, which shows that the refused request stored nothing.
    EXPECT_EQ(c.post("/api/admin/v2/auth/login", login_body("rotor", passwords[1 - won])).status, 401);
  }
}

// A valid session without the mark gets 403, while a request with no session gets 401. The login
// in between shows that the refused rotation left the old password in place.
TEST_F(AuthEndpoints, RotationIsOnlyForAccountsMarkedForIt) {
  Client c(port());
  Headers auth = with_cookie(login(c, "alice"));
  Reply r = c.post("/api/admin/v2/auth/rotate-bootstrap", R"({"new_password":"a-brand-new-secret"})", auth);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"forbidden","status":403})");
  EXPECT_EQ(c.post("/api/admin/v2/auth/login", login_body("alice", kPassword)).status, 200);  // unchanged
  EXPECT_EQ(c.post("/api/admin/v2/auth/rotate-bootstrap", R"({"new_password":"a-brand-new-secret"})").status, 401);
}

TEST_F(AuthEndpoints, OwnPasswordChange) {
  Client c(port());
  Headers auth = with_cookie(login(c, "alice"));
  // The rows cover a wrong type, a wrong current password, an unchanged password, one that is too
  // short and a missing field. Leaving out the current password is a 400, whereas giving a wrong
  // one is a 401.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {R"({"current_password": true})", 400, "invalid request body"},
      {R"({"current_password":"wrong password!!","new_password":"another-password-1"})", 401, "unauthorized"},
      {R"({"current_password":"correct horse battery","new_password":"correct horse battery"})", 400,
       "new password must differ from current password"},
      {R"({"current_password":"correct horse battery","new_password":"short"})", 400,
       "password must be at least 12 characters"},
      {R"({"new_password":"another-password-1"})", 400, "current and new passwords are required"},
  };
  // No row may change the password: the successful call after the loop still gives the original as
  // the current one.
  for (const auto& k : refusals) {
    Reply r = c.post("/api/admin/v2/account/change-password", k.body, auth);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, R"({"error":")" + k.error + R"(","status":)" + std::to_string(k.status) + "}") << k.body;
  }
  Reply ok = c.post("/api/admin/v2/account/change-password",
                    R"({"current_password":"correct horse battery","new_password":"another-password-1"})", auth);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"changed":true})");
  EXPECT_EQ(c.get("/api/admin/v2/account/profile", auth).status, 200);  // the session stays valid
  EXPECT_EQ(c.post("/api/admin/v2/auth/login", login_body("alice", "another-password-1")).status, 200);
  // The session is checked before the body: with one, "{}" would lack both passwords and be a 400,
  // but without one the answer is 401.
  EXPECT_EQ(c.post("/api/admin/v2/account/change-password", "{}").status, 401);
}

TEST_F(AuthEndpoints, ProfileOfAnAccountWithoutGrants) {
  Client c(port());
  Reply r = c.get("/api/admin/v2/account/profile", with_cookie(login(c, "bare")));
  // A missing field would parse as null and fail this comparison, so an account with no grants
  // must get a real empty array that a client can loop over.
  EXPECT_EQ(nlohmann::json::parse(r.body)["permission_names"], nlohmann::json::array());
  EXPECT_NE(r.body.find(R"("permission_names":[])"), std::string::npos);
}

TEST_F(AuthEndpoints, InsecureCookieSwitchDropsSecureFromBothCookies) {
  // SetUp has already launched a server without the switch, so it must be replaced. The store
  // lives on, and alice can still log in.
  stop();
  ::setenv("COR_ADMIN_ALLOW_INSECURE_COOKIES", "true", 1);
  // Even if an ASSERT fails in here, only launch returns early, so the variable is still cleared
  // and does not leak into later tests.
  launch();
  ::unsetenv("COR_ADMIN_ALLOW_INSECURE_COOKIES");
  Client c(port());
  Reply in = c.post("/api/admin/v2/auth/login", login_body("alice", kPassword));
  EXPECT_EQ(in.header("Set-Cookie").find("Secure"), std::string::npos) << in.header("Set-Cookie");
  // The two attributes must be adjacent, which shows that Secure was removed without leaving a gap
  // behind.
  EXPECT_NE(in.header("Set-Cookie").find("HttpOnly; SameSite=Lax"), std::string::npos);
  Reply out = c.post("/api/admin/v2/auth/logout", "", with_cookie(test::cookie_token(in.header("Set-Cookie"))));
  EXPECT_EQ(out.header("Set-Cookie"),
            "cor_admin_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST_F(AuthEndpoints, TheAuditTrailGetsTheClientAddress) {
  Client c(port());
  login(c, "alice");
  auto events = db_.store()->ListAuditEvents(test::D(), 10, 0);
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  EXPECT_EQ((*events)[0].action, "admin.auth.login");
  EXPECT_EQ((*events)[0].source_ip, "127.0.0.1");
}

TEST_F(AuthEndpoints, ForwardedAddressesCountOnlyFromTrustedProxies) {
  // The source of an audit row (and the login throttle's key) comes from the peer unless the
  // peer is a proxy named in COR_ADMIN_TRUSTED_PROXIES; a client cannot pick its own address.
  auto login_source = [&](const Headers& headers) {
    Client c(port());
    EXPECT_EQ(c.post("/api/admin/v2/auth/login", login_body("alice", kPassword), headers).status, 200);
    auto events = db_.store()->ListAuditEvents(test::D(), 1, 0);
    EXPECT_TRUE(events && events->size() == 1);
    return events && !events->empty() ? (*events)[0].source_ip : std::string();
  };
  const Headers forwarded = {{"X-Forwarded-For", "203.0.113.9, 127.0.0.1"}};
  // No proxy is named yet, so both headers are ignored and the peer's own address is recorded.
  EXPECT_EQ(login_source(forwarded), "127.0.0.1");
  EXPECT_EQ(login_source({{"X-Real-IP", "198.51.100.7"}}), "127.0.0.1");

  stop();
  ::setenv("COR_ADMIN_TRUSTED_PROXIES", " 127.0.0.1 ,", 1);
  // The value just set has spaces around the address and an empty entry after the comma, and both
  // must be tolerated.
  launch();
  ::unsetenv("COR_ADMIN_TRUSTED_PROXIES");
  EXPECT_EQ(login_source(forwarded), "203.0.113.9");
  // A forwarded value that is not an address is dropped and X-Real-IP is used instead. With
  // neither header, the peer's address remains the answer.
  EXPECT_EQ(login_source({{"X-Forwarded-For", "not-an-address"}, {"X-Real-IP", "198.51.100.7"}}), "198.51.100.7");
  EXPECT_EQ(login_source({}), "127.0.0.1");
}

// Browsers attach cookies by themselves, so a state change made with the cookie must also come
// from the same origin. Logout serves as the probe because a request that slipped through would
// end the session and show up in the profile check after the loop.
TEST_F(AuthEndpoints, CrossSiteStateChangesWithTheCookieAreRefused) {
  Client c(port());
  const std::string token = login(c, "alice");
  struct Case {
    const char* what;
    Headers headers;
    int status;
  };
  // The client's Host header is "127.0.0.1", so its own origin is http://127.0.0.1.
  const std::vector<Case> refused = {
      {"another port of the same host", {{"Origin", "http://127.0.0.1:9999"}}, 403},
      {"another host", {{"Origin", "https://evil.example"}}, 403},
      {"an opaque origin", {{"Origin", "null"}}, 403},
      {"a sibling site", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"another site", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1"}}, 403},
  };
  for (const auto& k : refused) {
    Headers h = with_cookie(token);
    h.insert(h.end(), k.headers.begin(), k.headers.end());
    Reply r = c.post("/api/admin/v2/auth/logout", "", h);
    EXPECT_EQ(r.status, k.status) << k.what;
    EXPECT_EQ(r.body, R"({"error":"forbidden","status":403})") << k.what;
  }
  EXPECT_EQ(c.get("/api/admin/v2/account/profile", with_cookie(token)).status, 200) << "no refused logout ended it";

  // Reads, Bearer requests and the browser's own origin pass.
  Headers cross_read = with_cookie(token);
  cross_read.push_back({"Sec-Fetch-Site", "cross-site"});
  EXPECT_EQ(c.get("/api/admin/v2/account/profile", cross_read).status, 200);
  Headers bearer = with_bearer(token);
  bearer.push_back({"Origin", "https://evil.example"});
  bearer.push_back({"Sec-Fetch-Site", "cross-site"});
  bearer.push_back({"Content-Type", "application/json"});
  // Only 403 is ruled out here. "x" is not alice's password, so the change is not meant to
  // succeed, merely to get past the cross-site check, which does not apply to a token the caller
  // adds itself.
  Reply weak = c.post("/api/admin/v2/account/change-password", R"({"current_password":"x","new_password":"y"})", bearer);
  EXPECT_NE(weak.status, 403) << weak.body;
  Headers own = with_cookie(token);
  own.push_back({"Origin", "http://127.0.0.1:80"});
  own.push_back({"Sec-Fetch-Site", "same-origin"});
  EXPECT_EQ(c.post("/api/admin/v2/auth/logout", "", own).status, 200);
}

TEST(SameOrigin, ComparesSchemeDefaultPortsAndHostsWithoutLetterCase) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  // In "[::1]:8080" the colons inside the brackets belong to the address, and only the last one
  // starts the port. An origin of "null", a scheme other than http or https and an empty host
  // never match.
  const std::vector<Case> cases = {
      {"http://127.0.0.1", "127.0.0.1", true},         {"http://127.0.0.1:80", "127.0.0.1", true},
      {"https://Admin.Example.org", "admin.example.org", true},
      {"https://admin.example.org", "admin.example.org:443", true},
      {"http://[::1]:8080", "[::1]:8080", true},       {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"https://admin.example.org", "admin.example.org:80", false},
      {"http://evil.example", "admin.example.org", false}, {"null", "127.0.0.1", false},
      {"ftp://127.0.0.1", "127.0.0.1", false},         {"http://127.0.0.1", "", false},
  };
  for (const auto& k : cases) EXPECT_EQ(is_same_origin(k.origin, k.host), k.same) << k.origin << " vs " << k.host;
}

}  // namespace
}  // namespace corvanta::web
