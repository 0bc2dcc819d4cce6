// The web server of each listener: construction from the environment, the middleware chain in
// its order, the listener scopes and the small routes every listener has.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <set>

#include "http_client.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "web/public/public_api.hpp"
#include "web/site/site.hpp"

namespace corvanta::web {
namespace {

using test::Client;
using test::Reply;
using testing::ScopedEnv;

// Port 0 lets the system pick a free port, so the servers of a test do not collide. The
// environment is read during this call, so a ScopedEnv must be in place before it. 120 is the rate
// per minute and 20 the burst.
Result<Server::Ptr> make(ListenerScope scope, const logging::Logger& logger = logging::Logger(),
                         std::string_view name = "Test Runtime") {
  return newWithScope("127.0.0.1:0", name, logger, nullptr, nullptr, scope, {}, 120, 20);
}

// Both listeners, running.
class Listeners : public ::testing::Test {
 protected:
  // The fatal check comes before the dereferences, since a failed Result has no server to move
  // out. After such a failure gtest still calls TearDown, where resetting an empty optional does
  // nothing.
  void SetUp() override {
    auto a = make(ListenerScope::admin);
    auto p = make(ListenerScope::public_api);
    ASSERT_TRUE(a && p);
    admin_ = std::move(*a);
    public_ = std::move(*p);
    admin_run_.emplace(*admin_, [](Server& s) { return s.Start(); });
    public_run_.emplace(*public_, [](Server& s) { return s.Start(); });
  }
  void TearDown() override {
    admin_run_.reset();
    public_run_.reset();
  }
  std::uint16_t admin_port() const { return admin_run_->port(); }
  std::uint16_t public_port() const { return public_run_->port(); }

  // Declared before the runs that work on them: members are destroyed in reverse order, so a run
  // is gone before its server.
  Server::Ptr admin_, public_;
  std::optional<test::Running<Server>> admin_run_, public_run_;
};

// The policy is checked for presence only, because its nonce changes with each request;
// EveryRequestGetsItsOwnNonce compares the rest of its text.
void expect_security_headers(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.header("Referrer-Policy"), "strict-origin-when-cross-origin") << what;
  EXPECT_TRUE(r.has("Content-Security-Policy")) << what;
}

// The scope filter answers before the security headers are added, so its 404 has neither headers
// nor body. The router's 404 has both, which shows the stage that refused a request.
void expect_bare_404(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.status, 404) << what;
  EXPECT_TRUE(r.body.empty()) << what;
  EXPECT_FALSE(r.has("X-Frame-Options")) << what;
  EXPECT_FALSE(r.has("Content-Security-Policy")) << what;
  EXPECT_FALSE(r.has("Content-Type")) << what;
}

TEST_F(Listeners, HealthzAnswersOnBothListeners) {
  for (auto port : {admin_port(), public_port()}) {
    Client c(port);
    Reply r = c.get("/healthz");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    expect_security_headers(r, "/healthz");
    // The route takes GET alone: another method gets the router's 404 rather than a 405, and HEAD
    // is not served by the GET handler.
    EXPECT_EQ(c.post("/healthz", "").body, "404 page not found");
    EXPECT_EQ(c.send(http::verb::head, "/healthz").status, 404);
  }
}

// On the admin listener /adminx is stopped by the filter though /admin/nothing passes, so /admin
// counts only as a whole segment. /api/adminx does get through and fails in the router.
TEST_F(Listeners, EachListenerAnswersOnlyItsOwnPaths) {
  struct Case {
    bool admin;  // which listener is asked
    std::string target;
    bool bare;   // bare 404 from the scope filter, else the router's 404 with headers
  } cases[] = {
      {true, "/api/public/v1/overview", true},
      {true, "/metrics", true},
      {true, "/adminx", true},
      {true, "/admin/nothing", false},
      {true, "/api/adminx", false},
      {true, "/api/admin/v2/nothing", false},
      {false, "/admin", true},
      {false, "/admin/users", true},
      {false, "/api/admin/v2/users", true},
      {false, "/api/public/v1/nothing", false},
      {false, "/api/publicity", false},
  };
  for (const auto& k : cases) {
    Client c(k.admin ? admin_port() : public_port());
    Reply r = c.get(k.target);
    std::string what = (k.admin ? "admin " : "public ") + k.target;
    if (k.bare) {
      expect_bare_404(r, what);
    } else {
      EXPECT_EQ(r.status, 404) << what;
      EXPECT_EQ(r.body, "404 page not found") << what;
      expect_security_headers(r, what);
    }
  }
}

// The redirect of /admin is made behind the scope filter. The admin listener therefore sends it
// with the security headers, while the public one answers the same path with a bare 404.
TEST_F(Listeners, RedirectsOfTheTwoListeners) {
  Client a(admin_port());
  Reply admin = a.get("/admin?x=1");
  EXPECT_EQ(admin.status, 307);
  EXPECT_EQ(admin.header("Location"), "/admin/");  // the query is not carried over
  expect_security_headers(admin, "/admin");

  Client p(public_port());
  Reply root = p.get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header("Location"), "/api/public/v1/docs");
  expect_bare_404(p.get("/admin"), "public /admin");

  // Trailing-slash redirects come before the scope filter and the headers, on either listener.
  for (auto port : {admin_port(), public_port()}) {
    Client c(port);
    Reply r = c.get("/healthz/");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "/healthz");
    EXPECT_FALSE(r.has("X-Frame-Options"));
  }
}

TEST_F(Listeners, EveryRequestGetsItsOwnNonce) {
  Client c(admin_port());
  std::set<std::string> nonces;
  const std::string before = "default-src 'self'; script-src 'self' 'nonce-";
  const std::string after =
      "' https://cdn.jsdelivr.net; style-src 'self' 'unsafe-inline' https:; font-src 'self' "
      "https://cdn.jsdelivr.net; img-src 'self' data: https:; connect-src 'self'; frame-ancestors 'none'; "
      "base-uri 'self'; form-action 'self'";
  for (int i = 0; i < 5; ++i) {
    // Switches between a served route and a router 404, as both must carry a nonce of their own.
    Reply r = c.get(i % 2 ? "/healthz" : "/admin/nothing");
    std::string csp = r.header("Content-Security-Policy");
    // Fatal, because substr below throws when its offset lies past the end of the header. The
    // nonce takes 22 characters, the length of 16 bytes in base64url without padding; a padding
    // sign would fail the alphabet check.
    ASSERT_EQ(csp.size(), before.size() + 22 + after.size()) << csp;
    EXPECT_EQ(csp.substr(0, before.size()), before);
    EXPECT_EQ(csp.substr(before.size() + 22), after);
    std::string nonce = csp.substr(before.size(), 22);
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 5u);
}

TEST(ServerConstruction, RuntimeNameAndPublicAPISettings) {
  // A blank name falls back to the default. Origins are trimmed and empty ones dropped, and "*"
  // sets the allow-all flag instead of joining the set. 90 per minute is 1.5 per second, so a
  // token takes 0.67 s, rounded up to a Retry-After of 1.
  auto s = NewPublic("127.0.0.1:0", "  \t ", logging::Logger(), nullptr, nullptr,
                     {" https://a.example ", "", "*", "http://b.example"}, 90, 5);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->runtime_name(), "Corvanta Runtime");
  EXPECT_EQ((*s)->scope(), ListenerScope::public_api);
  const auto& api = (*s)->Group<PublicAPI>()->settings();
  EXPECT_TRUE(api.cors_allow_all);
  EXPECT_EQ(api.cors_origins, (std::unordered_set<std::string>{"https://a.example", "http://b.example"}));
  EXPECT_TRUE(api.rate_limit_enabled);
  EXPECT_DOUBLE_EQ(api.rate_limit_per_sec, 1.5);
  EXPECT_EQ(api.rate_limit_retry_after_seconds, 1);

  // A rate of 0 turns the limit off, and Retry-After still holds 1 although there is no rate to
  // derive it from.
  auto off = NewAdmin("127.0.0.1:0", " Lab ", logging::Logger(), nullptr, nullptr, {}, 0, 20);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)->runtime_name(), "Lab");
  EXPECT_FALSE((*off)->Group<PublicAPI>()->settings().rate_limit_enabled);
  EXPECT_EQ((*off)->Group<PublicAPI>()->settings().rate_limit_retry_after_seconds, 1);

  // Retry-After rounds a slow rate up to whole seconds and stays 1 s for the largest rate.
  struct Rate {
    int per_minute;
    int retry_after;
  } rates[] = {{1, 60}, {7, 9}, {60, 1}, {std::numeric_limits<int>::max(), 1}};
  // The value is 60 divided by the rate, rounded up: 7 per minute gives 8.57 and so 9. For the
  // largest int the quotient is close to zero, yet the result must stay 1, as 0 would tell clients
  // to retry at once.
  for (const auto& k : rates) {
    auto s = NewPublic("127.0.0.1:0", "", logging::Logger(), nullptr, nullptr, {}, k.per_minute, 1);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->Group<PublicAPI>()->settings().rate_limit_retry_after_seconds, k.retry_after) << k.per_minute;
  }
  // A server that never listened shuts down at once.
  EXPECT_TRUE((*off)->Shutdown(Deadline::after(std::chrono::seconds(1))));
}

// The value is trimmed and compared without regard to case. Words outside the accepted ones, such
// as "enabled", leave the cookies Secure, so a mistyped setting falls to the strict side.
TEST(ServerConstruction, InsecureCookieSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool insecure;
  } cases[] = {
      {std::nullopt, false}, {" TRUE ", true}, {"1", true}, {"on", true}, {"Yes", true},
      {"2", false},          {"enabled", false}, {"", false},
  };
  for (const auto& k : cases) {
    ScopedEnv env("COR_ADMIN_ALLOW_INSECURE_COOKIES", k.value);
    // Each case needs its own log, or the warning of an earlier case would satisfy the search in a
    // later one.
    testing::CapturedLog log;
    auto s = make(ListenerScope::admin, log.logger().with({{"component", "admin"}}));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->cookie_secure(), !k.insecure) << k.value.value_or("(unset)");
    // Comparing with k.insecure checks both directions: the warning must appear when the switch is
    // on and be absent when it is off. The component field comes from the logger passed in.
    EXPECT_EQ(log.contains({"COR_ADMIN_ALLOW_INSECURE_COOKIES is set: admin session cookies will be issued "
                            "without the Secure flag",
                            "\"component\":\"admin\""}),
              k.insecure)
        << k.value.value_or("(unset)");
  }
}

// A bad list makes construction fail instead of being ignored. The wildcard is refused even beside
// a valid range, with a message of its own.
TEST(ServerConstruction, TrustedProxiesFromTheEnvironment) {
  {
    ScopedEnv env("COR_ADMIN_TRUSTED_PROXIES", "10.0.0.0/8, *");
    auto s = make(ListenerScope::admin);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "configure trusted proxies: COR_ADMIN_TRUSTED_PROXIES must not include wildcard '*' ; use explicit CIDRs");
  }
  {
    // A plain address without a prefix length is accepted, so the error names only foo. The public
    // listener reads this variable too, despite the ADMIN in its name.
    ScopedEnv env("COR_ADMIN_TRUSTED_PROXIES", "10.0.0.1, foo");
    auto s = make(ListenerScope::public_api);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "configure trusted proxies: set trusted proxies: invalid IP address: foo");
  }
  {
    // Blank entries are skipped, so a list of bare separators is no error.
    ScopedEnv env("COR_ADMIN_TRUSTED_PROXIES", " , ");
    EXPECT_TRUE(make(ListenerScope::admin));
  }
}

TEST(ServerStart, LogsAndReportsListenFailures) {
  testing::CapturedLog log;
  auto first = NewAdmin("127.0.0.1:0", "", log.logger(), nullptr, nullptr, {}, 0, 0);
  ASSERT_TRUE(first);
  // Listen binds without serving, which is enough to occupy the port. The number picked for port 0
  // can be read only after it, and first must stay alive until the second server has tried to
  // bind.
  ASSERT_TRUE((*first)->Listen());
  std::string addr = "127.0.0.1:" + std::to_string(*(*first)->port());
  auto second = NewPublic(addr, "", log.logger(), nullptr, nullptr, {}, 0, 0);
  ASSERT_TRUE(second);
  auto st = (*second)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: address already in use");
  // The line is logged before the bind is tried, so it is there although Start failed. Both
  // servers write to this log, and the scope and address pin the line to the second.
  EXPECT_TRUE(log.contains({"starting web server", "\"scope\":\"public\"", "\"listen\":\"" + addr + "\""}));
}

}  // namespace
}  // namespace corvanta::web
