/*
 * Drives login, session lookup and logout through the service on top of an SQLite database, with
 * time taken from the fixture's clock. An account made with MakeUser logs in, and the token that
 * Login returns is then handed to AuthenticateSession, IdentifyRequest or Logout. Each outcome is
 * checked from several sides: the returned value or error, the LoginMetrics counters and the rows
 * read back through Audit and QueryInt. Failures add up per user name and source address within a
 * test, so the order of the calls and the address passed decide whether a login is throttled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/dummy_hash.hpp"
#include "auth/rules.hpp"
#include "auth/token.hpp"
#include "fixture.hpp"

namespace corvanta::auth {
namespace {

using testutil::D;
using testutil::kPassword;

// GoogleTest builds a new fixture object for each test; the tests below rely on counters that
// start at zero.
class AuthLoginTest : public testutil::AuthTest {};

TEST_F(AuthLoginTest, SuccessFoldsTheNameIssuesATokenAndAudits) {
  // The last two arguments are enabled and force_reset; the second is what makes must_rotate true
  // in the result.
  const auto id = MakeUser("alice", "superadmin", true, true);
  // Taken before the login so that the expiry can be compared for equality: the clock moves when a
  // test advances it, which leaves exactly 12 hours between the two.
  const WallTime before = clock_.wall_now();
  // Blanks and letter case in the name must not matter, so "  ALICE " has to reach the account
  // "alice". The source address gets blanks too, because the audit row is expected to keep them.
  auto r = service_->Login(D(), "  ALICE ", kPassword, " 10.0.0.1 ", "curl/8");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->username, "alice");
  EXPECT_TRUE(r->must_rotate);
  // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 bits a
  // character is 42.67, rounded up.
  EXPECT_EQ(r->session_token.size(), 43u);
  EXPECT_EQ(r->expires_at - before, std::chrono::hours(12));

  // Only the hash of the token is in the database.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM user_sessions WHERE token_hash = ?1", HashToken(r->session_token)), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM user_sessions WHERE token_hash = ?1", r->session_token), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM admin_users WHERE username = ?1 AND last_login_at IS NOT NULL", "alice"),
            1);

  auto events = Audit(1);
  // An assertion that stops the test, since indexing events[0] in an empty vector would be
  // undefined behaviour.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].actor_username, "alice");
  EXPECT_EQ(events[0].action, "admin.auth.login");
  EXPECT_EQ(events[0].resource_type, "auth");
  EXPECT_EQ(events[0].resource_id, "alice");
  EXPECT_EQ(events[0].result, "success");
  EXPECT_EQ(events[0].source_ip, " 10.0.0.1 ");
  EXPECT_EQ(events[0].details, "");
  EXPECT_EQ(service_->LoginMetrics().failed_attempts, 0u);
  (void)id;
}

// The four causes share one error kind and one message, so a client cannot tell an unknown name
// from a wrong password or a disabled account. The difference is kept in the audit details.
TEST_F(AuthLoginTest, EachFailureKindIsUnauthorizedCountedAndAuditedWithoutActor) {
  MakeUser("alice", "superadmin");
  MakeUser("bob", "superadmin", /*enabled=*/false);
  struct Case {
    std::string user;
    std::string password;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"nobody", std::string(kPassword), "invalid credentials"},
      {"bob", std::string(kPassword), "account disabled"},  // the right password of a disabled account
      {"alice", "wrong password!", "invalid credentials"},
      {"alice", std::string(kPassword) + " ", "invalid credentials"},  // login does not trim
  };
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    auto r = service_->Login(D(), c.user, c.password, "10.0.0.9", "ua");
    ASSERT_FALSE(r.has_value()) << c.user;
    EXPECT_TRUE(r.error().is(ErrorKind::unauthorized)) << c.user << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), "unauthorized");
    // The counter runs on across the cases, so the expected value grows with them: 1, 2, 3, 4.
    EXPECT_EQ(service_->LoginMetrics().failed_attempts, ++n);
    auto events = Audit(1);
    ASSERT_EQ(events.size(), 1u);
    // Empty even for alice and bob, who exist: a failed login has not shown who is acting. The
    // name that was tried goes into resource_id instead.
    EXPECT_EQ(events[0].actor_username, "") << c.user;
    EXPECT_EQ(events[0].resource_id, c.user);
    EXPECT_EQ(events[0].result, "failure");
    EXPECT_EQ(events[0].details, c.details) << c.user;
  }
  // Alice fails twice from one address here, which is below the four failures that start a
  // back-off. Another two alice cases in the table would bring her to that threshold.
  EXPECT_EQ(service_->LoginMetrics().throttled_attempts, 0u);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM user_sessions"), 0);
}

TEST_F(AuthLoginTest, StorageFailuresAreReturnedNotTakenForBadCredentials) {
  MakeUser("alice", "superadmin");
  // This login has to come before the rename: its token is needed for the session lookups at the
  // end, and no login succeeds once the table is gone.
  auto r = service_->Login(D(), "alice", kPassword, "10.0.0.1", "");
  ASSERT_TRUE(r.has_value());
  // The account table goes away; the audit table stays writable (rows without actor).
  Exec("ALTER TABLE admin_users RENAME TO admin_users_away");

  auto failed = service_->Login(D(), "alice", kPassword, "10.0.0.1", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().is(ErrorKind::unauthorized));
  // The prefix names the step that failed. What follows comes from the storage layer, so it is
  // printed but not compared.
  EXPECT_TRUE(failed.error().message().starts_with("get admin user: ")) << failed.error().message();
  // Still a failed attempt: counted, and audited without actor.
  EXPECT_EQ(service_->LoginMetrics().failed_attempts, 1u);
  // The audit row says "invalid credentials" although the caller received a storage error. The
  // first login succeeded, so its row does not match and the count is 1.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = 'admin.auth.login' AND result = 'failure' "
                     "AND details = 'invalid credentials' AND actor_user_id IS NULL AND resource_id = ?1",
                     "alice"),
            1);

  // A session lookup that fails is an error of its own, not "unauthorized"; the identity step
  // simply finds nobody.
  auto id = service_->AuthenticateSession(D(), r->session_token);
  // user_sessions was not renamed; the lookup fails because it needs the account table as well.
  ASSERT_FALSE(id.has_value());
  EXPECT_FALSE(id.error().is(ErrorKind::unauthorized));
  EXPECT_TRUE(id.error().message().starts_with("get session: ")) << id.error().message();
  EXPECT_FALSE(service_->IdentifyRequest(D(), "Bearer " + r->session_token, "").has_value());
}

TEST_F(AuthLoginTest, DummyHashCostsWhatAnAccountsHashCosts) {
  // Unknown and disabled accounts are compared against it: it must be a real bcrypt hash of the
  // accounts' cost, or those logins would answer faster than a wrong password.
  const std::string& dummy = DummyHash();
  // The prefix states bcrypt variant 2b and cost 10, which means 2^10 = 1024 key expansion rounds.
  EXPECT_TRUE(dummy.starts_with("$2b$10$")) << dummy;
  EXPECT_EQ(dummy.size(), testutil::PasswordHash().size());
  // The first seven characters hold variant and cost, and the salt starts after them. Comparing
  // them with an account's hash catches a cost that was changed in one place but not the other.
  EXPECT_EQ(dummy.substr(0, 7), testutil::PasswordHash().substr(0, 7));
  // Equal addresses show that both calls return the same object; hashing anew for every login
  // would add a second bcrypt run to it.
  EXPECT_EQ(&dummy, &DummyHash()) << "made once";
  EXPECT_FALSE(storage::VerifyPassword(dummy, kPassword));
}

TEST_F(AuthLoginTest, EmptyInputsAreRefusedWithoutTrace) {
  // The limit of 500 is meant to exceed the rows present, so that the size of the result serves as
  // a row count.
  const auto audit_rows = Audit(500).size();
  // The name "   " is empty once trimmed, so it is treated like "".
  for (auto [u, p] : std::vector<std::pair<std::string, std::string>>{{"", "x"}, {"   ", "x"}, {"alice", ""}}) {
    auto r = service_->Login(D(), u, p, "1.2.3.4", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::unauthorized));
  }
  EXPECT_EQ(Audit(500).size(), audit_rows);
  EXPECT_EQ(service_->LoginMetrics().failed_attempts, 0u);

  // Without a store, Login has to return an error instead of using the null pointer, and the
  // metrics of a null service read as zero.
  Service no_store(nullptr, log_.logger(), ServiceOptions{&clock_});
  auto r = no_store.Login(D(), "alice", "x", "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "auth service unavailable");
  EXPECT_EQ(LoginMetricsOf(nullptr).failed_attempts, 0u);
}

TEST_F(AuthLoginTest, ThrottleRefusesEvenTheRightPasswordUntilTheBackoffPassed) {
  MakeUser("alice", "superadmin");
  // Four is the smallest number of failures that brings a delay: three give 0 s, the fourth gives
  // 2 s.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(service_->Login(D(), "alice", "wrong password!", "10.0.0.1", ""));
  EXPECT_EQ(service_->LoginMetrics().failed_attempts, 4u);

  clock_.advance(std::chrono::seconds(1));
  // Written "Alice" on purpose: the throttle key folds the name, so another spelling does not
  // start a fresh count.
  auto r = service_->Login(D(), "Alice", kPassword, "10.0.0.1", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::unauthorized));
  EXPECT_EQ(service_->LoginMetrics().throttled_attempts, 1u);
  EXPECT_EQ(service_->LoginMetrics().failed_attempts, 4u) << "a throttled attempt is not a failure";
  auto events = Audit(1);
  EXPECT_EQ(events[0].result, "throttled");
  EXPECT_EQ(events[0].details, "rate limited");
  EXPECT_EQ(events[0].actor_username, "");

  // Another source address is not held back by the first one's failures.
  EXPECT_TRUE(service_->Login(D(), "alice", kPassword, "10.0.0.2", "").has_value());

  // The throttled attempt at 1 s must not have restarted the wait; if it had, the address would
  // still be held back until 3 s.
  clock_.advance(std::chrono::seconds(1));  // 2 s since the 4th failure
  ASSERT_TRUE(service_->Login(D(), "alice", kPassword, "10.0.0.1", "").has_value());
  // The success forgot the key: the next failure is the first again and brings no delay.
  ASSERT_FALSE(service_->Login(D(), "alice", "wrong password!", "10.0.0.1", ""));
  // Had the success not reset the count, the wrong password above would have been the fifth
  // failure, with a 4 s wait, and this login would be throttled.
  auto again = service_->Login(D(), "alice", kPassword, "10.0.0.1", "");
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(service_->LoginMetrics().throttled_attempts, 1u);
}

TEST_F(AuthLoginTest, TokenWorksByHeaderAndCookieUntilLogout) {
  MakeUser("alice", "superadmin");
  auto r = service_->Login(D(), "alice", kPassword, "10.0.0.1", "");
  ASSERT_TRUE(r.has_value());
  const std::string token = r->session_token;

  auto by_header = service_->IdentifyRequest(D(), "Bearer " + token, "");
  ASSERT_TRUE(by_header.has_value());
  EXPECT_EQ(by_header->username, "alice");
  EXPECT_EQ(by_header->user_id, UserID("alice"));
  EXPECT_EQ(by_header->expires_at, r->expires_at);
  EXPECT_FALSE(by_header->must_rotate);
  // Tied to the permissions of the superadmin role, so a change to that set changes this number.
  EXPECT_EQ(by_header->permissions.size(), 6u);
  EXPECT_EQ(by_header->session_token_hash, HashToken(token));

  auto by_cookie = service_->IdentifyRequest(D(), "", "theme=dark; cor_admin_session=" + token);
  ASSERT_TRUE(by_cookie.has_value());
  EXPECT_EQ(by_cookie->username, "alice");
  // A Bearer header with a bad token wins over a good cookie.
  EXPECT_FALSE(service_->IdentifyRequest(D(), "Bearer nope", "cor_admin_session=" + token).has_value());
  EXPECT_FALSE(service_->IdentifyRequest(D(), "", "").has_value());

  // The identity passed here supplies the actor of the audit row; the later logout passes null and
  // still succeeds.
  ASSERT_TRUE(service_->Logout(D(), token, &*by_header, "10.0.0.1").has_value());
  auto gone = service_->AuthenticateSession(D(), token);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(ErrorKind::unauthorized));
  EXPECT_FALSE(service_->IdentifyRequest(D(), "", "cor_admin_session=" + token).has_value());
  auto events = Audit(1);
  EXPECT_EQ(events[0].action, "admin.auth.logout");
  EXPECT_EQ(events[0].actor_username, "alice");
  EXPECT_EQ(events[0].resource_id, "alice");
  EXPECT_EQ(events[0].details, "session revoked");

  // Logging out again succeeds; an empty token does not.
  EXPECT_TRUE(service_->Logout(D(), token, nullptr, "").has_value());
  // Blanks are trimmed first, so this counts as an empty token.
  auto empty = service_->Logout(D(), "  ", nullptr, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().is(ErrorKind::unauthorized));
}

TEST_F(AuthLoginTest, SessionEndsAtExpiryAndWhileTheAccountIsDisabled) {
  MakeUser("alice", "superadmin");
  auto r = service_->Login(D(), "alice", kPassword, "", "");
  ASSERT_TRUE(r.has_value());
  const std::string token = r->session_token;

  // Disabling blocks the session without deleting it: once the account is enabled again, the same
  // token works.
  ASSERT_TRUE(store_->SetAdminUserEnabled(D(), "alice", false).has_value());
  auto disabled = service_->AuthenticateSession(D(), token);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_TRUE(disabled.error().is(ErrorKind::unauthorized));
  ASSERT_TRUE(store_->SetAdminUserEnabled(D(), "alice", true).has_value());
  EXPECT_TRUE(service_->AuthenticateSession(D(), token).has_value());

  // Still valid at the very instant of expiry; use does not extend it.
  clock_.advance(std::chrono::hours(12));
  EXPECT_TRUE(service_->AuthenticateSession(D(), token).has_value());
  clock_.advance(std::chrono::seconds(1));
  // The lookup just before was a use at the last valid instant. If use extended a session, this
  // one would succeed.
  auto expired = service_->AuthenticateSession(D(), token);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().is(ErrorKind::unauthorized));
  EXPECT_EQ(expired.error().message(), "unauthorized");
}

TEST_F(AuthLoginTest, EachAuthenticationStampsTheSessionsLastUse) {
  MakeUser("alice", "superadmin");
  auto r = service_->Login(D(), "alice", kPassword, "", "");
  ASSERT_TRUE(r.has_value());
  const std::string hash = HashToken(r->session_token);
  // Move the stamp into the past so the touch is visible at one-second resolution.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    // This is a second connection beside the store's own, so it waits up to 5 s for a lock instead
    // of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE user_sessions SET last_seen_at = '2000-01-01 00:00:00'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_TRUE(service_->AuthenticateSession(D(), r->session_token).has_value());
  // The stamps compare as text, which works because the year comes first: "2000-01-01 00:00:00"
  // sorts before "2001", and a stamp from 2001 or later sorts after it.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM user_sessions WHERE token_hash = ?1 AND last_seen_at > '2001'", hash), 1);
}

TEST_F(AuthLoginTest, ConcurrentWrongPasswordsOnOneKeyGetOneComparisonAfterTheBackoff) {
  MakeUser("alice", "superadmin");
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(service_->Login(D(), "alice", "wrong password!", "10.0.0.1", ""));
  clock_.advance(std::chrono::seconds(2));  // the back-off of the 4th failure has passed

  // Every attempt that is let through compares a password and counts one failure; the others
  // are throttled without a comparison.
  constexpr int kAttempts = 32;
  // Holds the threads back until all of them exist, so that their attempts overlap instead of
  // running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_FALSE(service_->Login(D(), "alice", "wrong password!", "10.0.0.1", ""));
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // 4 failures from the setup plus 1 make 5, and the other 31 of 32 attempts are throttled. This
  // needs the check and the claim of the free attempt to be one step; otherwise several threads
  // would pass the check while the first is still comparing. The clock stands still meanwhile, so
  // the 4 s wait after the fifth failure cannot run out.
  EXPECT_EQ(service_->LoginMetrics().failed_attempts, 5u) << "one comparison after the back-off";
  EXPECT_EQ(service_->LoginMetrics().throttled_attempts, static_cast<std::uint64_t>(kAttempts - 1));
}

TEST_F(AuthLoginTest, AuditRowsKeepAShortPrefixOfUnknownNamesAndOneThrottledRowPerWindow) {
  MakeUser("alice", "superadmin");
  // 1 << 20 is 1,048,576 bytes, far above the limit for a name in an audit row.
  const std::string huge(1 << 20, 'x');
  ASSERT_FALSE(service_->Login(D(), huge, "wrong password!", "10.0.0.1", ""));
  auto rows = Audit(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].resource_id, std::string(kMaxAuditedNameBytes, 'x') + std::string(kCutMarker));

  for (int i = 0; i < 4; ++i) ASSERT_FALSE(service_->Login(D(), "alice", "wrong password!", "10.0.0.1", ""));
  const std::int64_t before = QueryInt("SELECT COUNT(*) FROM audit_events");
  // The right password makes no difference during the wait. Each of the 20 attempts is counted in
  // the metrics, but together they write a single row.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(service_->Login(D(), "alice", std::string(kPassword), "10.0.0.1", ""));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events"), before + 1) << "one throttled row for the window";
  EXPECT_EQ(Audit(1)[0].result, "throttled");
  EXPECT_EQ(service_->LoginMetrics().throttled_attempts, 20u);

  // The next window (after one more failure) gets its own row.
  clock_.advance(std::chrono::seconds(2));
  ASSERT_FALSE(service_->Login(D(), "alice", "wrong password!", "10.0.0.1", ""));
  ASSERT_FALSE(service_->Login(D(), "alice", "wrong password!", "10.0.0.1", ""));
  ASSERT_FALSE(service_->Login(D(), "alice", "wrong password!", "10.0.0.1", ""));
  // The three new rows are the throttled row of the first window, the fifth failure, and one
  // throttled row shared by the last two attempts, which fall into the 4 s window that failure
  // opened.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events"), before + 3);
}

TEST(AuditedUserName, CutsLongNamesAtACharacterBoundaryAndMarksThem) {
  EXPECT_EQ(AuditedUserName("alice"), "alice");
  const std::string exact(kMaxAuditedNameBytes, 'a');
  // The limit is inclusive: a name of exactly that many bytes is neither cut nor marked.
  EXPECT_EQ(AuditedUserName(exact), exact);
  // 63 ASCII bytes then a two-byte character that would straddle the 64-byte line.
  const std::string straddling = std::string(63, 'a') + "\xc3\xa9" + "tail";
  // A cut at byte 64 would leave "\xc3" without its second byte, which is invalid UTF-8, so the
  // cut moves back to byte 63.
  EXPECT_EQ(AuditedUserName(straddling), std::string(63, 'a') + std::string(kCutMarker));
}

}  // namespace
}  // namespace corvanta::auth
