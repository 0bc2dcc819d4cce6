// Session rows and the audit trail.

#include <gtest/gtest.h>

#include "storage/fixture.hpp"
#include "storage/password.hpp"

namespace corvanta::storage {
namespace {

using namespace std::chrono_literals;
using test::RawDb;
using test::soon;

// Exercises session lifetime, revocation and touch throttling, and the paging of the audit trail,
// on a fresh database for each test. The store reads time from a clock the test moves by hand, so
// expiry can be checked to the nanosecond without waiting. Tests act through the store and use a
// RawDb connection to the same file to plant old or damaged values, or to see columns the store
// does not return. Sessions belong to the seeded admin account, whose id is looked up during
// setup.
class SessionsTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so the tests can use store_ and
  // admin_id_ without checking them again.
  void SetUp() override {
    path_ = dir_.file("sess.db").string();
    // The store gets a pointer to clock_ and not a copy, which is why advancing clock_ later
    // changes what the store regards as now.
    store_ = test::open_store(path_, StoreOptions{.clock = &clock_});
    ASSERT_TRUE(store_);
    auto admin = store_->GetAdminUserByUsername(soon(), "admin");
    ASSERT_TRUE(admin);
    admin_id_ = admin->id;
  }
  // Members are destroyed in reverse order, so store_ goes first, while the clock it points to and
  // the directory that holds its file still exist. Keep clock_ and dir_ above store_.
  ManualClock clock_;
  testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<Store> store_;
  std::int64_t admin_id_ = 0;
};

// Expiry is inclusive: a session is valid at exactly expires_at and expired one nanosecond later.
// The test also checks that a fraction of a second is kept when the time is stored as text.
TEST_F(SessionsTest, LiveUntilTheInstantOfExpiry) {
  // Five seconds past a whole minute plus a quarter second, so the stored text ends ":05.25".
  auto expires = std::chrono::floor<std::chrono::minutes>(clock_.wall_now()) + 12h + 5s + 250ms;
  ASSERT_TRUE(store_->CreateSession(soon(), admin_id_, "hash-a", expires, "192.0.2.1", "agent/1.0"));
  auto s = store_->GetSessionByTokenHash(soon(), "hash-a");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->user_id, admin_id_);
  EXPECT_EQ(s->username, "admin");
  // The bootstrap account starts with a forced password reset, and the session lookup passes that
  // flag on.
  EXPECT_TRUE(s->force_reset);
  EXPECT_EQ(s->expires_at, expires);  // the fraction survives the text form

  clock_.advance(expires - clock_.wall_now());
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "hash-a"));  // at the very instant
  clock_.advance(1ns);
  auto gone = store_->GetSessionByTokenHash(soon(), "hash-a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::session_expired));
  EXPECT_EQ(gone.error().message(), "session expired");

  RawDb raw(path_);
  // The expired session still has its row, with revoked_at unset. Expiry is judged when the
  // session is read and is not written back.
  EXPECT_EQ(raw.one("SELECT source_ip || '|' || user_agent || '|' || (revoked_at IS NULL) FROM user_sessions"),
            "192.0.2.1|agent/1.0|1");
  // The quarter second is stored as .25 without trailing zeros, followed by the zone. Code that
  // reads this column must accept fractions of varying length.
  EXPECT_TRUE(raw.one("SELECT expires_at FROM user_sessions").ends_with(":05.25 +0000 UTC"));
}

TEST_F(SessionsTest, OneSecondEitherSideOfNow) {
  ASSERT_TRUE(store_->CreateSession(soon(), admin_id_, "past", clock_.wall_now() - 1s, "", ""));
  ASSERT_TRUE(store_->CreateSession(soon(), admin_id_, "future", clock_.wall_now() + 1s, "", ""));
  // An expired session and an unknown hash give different error kinds, so callers can tell them
  // apart.
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "past").error().is(ErrorKind::session_expired));
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "future"));
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "never-issued").error().is(ErrorKind::not_found));
}

// Two sessions run out together, but one was revoked before. Revocation takes precedence, so that
// one reports not_found, while the other reports session_expired.
TEST_F(SessionsTest, RevokedOrDisabledIsNotFoundEvenWhenAlsoExpired) {
  ASSERT_TRUE(store_->CreateSession(soon(), admin_id_, "r", clock_.wall_now() + 1h, "", ""));
  ASSERT_TRUE(store_->CreateSession(soon(), admin_id_, "d", clock_.wall_now() + 1h, "", ""));
  ASSERT_TRUE(store_->RevokeSession(soon(), "r"));
  ASSERT_TRUE(store_->RevokeSession(soon(), "r"));            // again: no failure
  ASSERT_TRUE(store_->RevokeSession(soon(), "no-such-hash"));  // unknown: no failure
  clock_.advance(2h);
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "r").error().is(ErrorKind::not_found));
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "d").error().is(ErrorKind::session_expired));

  ASSERT_TRUE(store_->CreateSession(soon(), admin_id_, "d2", clock_.wall_now() + 1h, "", ""));
  // Disabling an account hides its live sessions without revoking them: the same session works
  // again once the account is enabled.
  ASSERT_TRUE(store_->SetAdminUserEnabled(soon(), "admin", false));
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "d2").error().is(ErrorKind::not_found));
  ASSERT_TRUE(store_->SetAdminUserEnabled(soon(), "admin", true));
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "d2"));
}

// Revokes the sessions of one account except a named hash, then repeats the call without an
// exception. The second account's session must survive both calls.
TEST_F(SessionsTest, RevokingAnAccountsSessionsKeepsTheNamedOneAndOtherAccounts) {
  auto hash = HashPassword("other-account-pw");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(store_->CreateAdminUser(soon(), "operator", *hash, true, false));
  auto other = store_->GetAdminUserByUsername(soon(), "operator");
  ASSERT_TRUE(other);
  for (const char* h : {"mine-1", "mine-2", "keep", "old"}) {
    ASSERT_TRUE(store_->CreateSession(soon(), admin_id_, h, clock_.wall_now() + 1h, "", ""));
  }
  ASSERT_TRUE(store_->CreateSession(soon(), other->id, "theirs", clock_.wall_now() + 1h, "", ""));
  RawDb raw(path_);
  // A fixed date long past is planted as the revocation time, so a revocation that also updated
  // rows already revoked would be visible.
  raw.exec("UPDATE user_sessions SET revoked_at = '2000-01-01 00:00:00' WHERE token_hash = 'old'");

  ASSERT_TRUE(store_->RevokeUserSessions(soon(), admin_id_, "keep"));
  for (const char* h : {"mine-1", "mine-2"}) {
    EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), h).error().is(ErrorKind::not_found)) << h;
  }
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "keep"));
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "theirs"));
  // A session revoked before keeps the time of its own revocation.
  EXPECT_EQ(raw.one("SELECT revoked_at FROM user_sessions WHERE token_hash = 'old'"), "2000-01-01 00:00:00");

  // Without a session to keep, every one of the account goes.
  ASSERT_TRUE(store_->RevokeUserSessions(soon(), admin_id_, ""));
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "keep").error().is(ErrorKind::not_found));
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "theirs"));
}

// A session that cannot be created must leave nothing behind, neither a row nor a changed login
// time on the account. Both causes are constraint failures reported by SQLite, and their full text
// is part of the expected message.
TEST_F(SessionsTest, FailedCreationChangesNothing) {
  RawDb raw(path_);
  auto before = raw.rows("SELECT id, last_login_at, updated_at FROM admin_users");

  auto unknown_user = store_->CreateSession(soon(), 987654, "x", clock_.wall_now() + 1h, "", "");
  ASSERT_FALSE(unknown_user);
  EXPECT_EQ(unknown_user.error().message(), "create session: FOREIGN KEY constraint failed");

  ASSERT_TRUE(store_->CreateSession(soon(), admin_id_, "dup", clock_.wall_now() + 1h, "", ""));
  // The login time is cleared after the successful creation, so one written by the failing
  // duplicate below would show as a value that is no longer NULL.
  raw.exec("UPDATE admin_users SET last_login_at = NULL");
  before = raw.rows("SELECT id, last_login_at FROM admin_users");
  auto dup = store_->CreateSession(soon(), admin_id_, "dup", clock_.wall_now() + 1h, "", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "create session: UNIQUE constraint failed: user_sessions.token_hash");
  EXPECT_EQ(raw.rows("SELECT id, last_login_at FROM admin_users"), before);
  EXPECT_EQ(raw.one("SELECT count(*) FROM user_sessions"), "1");
}

// Touches are limited to one write per session and clock second. The test resets last_seen_at to
// an old date between touches, so that a write can be told from a skipped one.
TEST_F(SessionsTest, TouchWritesOncePerSessionAndSecondOfTheClock) {
  // Start 1 ms before a whole second of the clock, so the next millisecond begins a new one.
  const auto now = clock_.wall_now();
  // From 10.300 s this advances by 11 - 10.300 - 0.001 = 0.699 s, to 10.999 s. Adding 1 ms before
  // rounding up keeps the step from being negative: from 10.9995 s the target is 12 s, so the
  // clock stops at 11.999 s.
  clock_.advance(std::chrono::ceil<std::chrono::seconds>(now + 1ms) - now - 1ms);
  for (const char* hash : {"a", "b"}) {
    ASSERT_TRUE(store_->CreateSession(soon(), admin_id_, hash, clock_.wall_now() + 1h, "", ""));
  }
  RawDb raw(path_);
  const std::string past = "2000-01-01 00:00:00";
  auto backdate = [&] { raw.exec("UPDATE user_sessions SET last_seen_at = '" + past + "'"); };
  auto stamped = [&](const char* hash) {
    return raw.one(std::string("SELECT last_seen_at FROM user_sessions WHERE token_hash = '") + hash + "'") != past;
  };

  backdate();
  ASSERT_TRUE(store_->TouchSession(soon(), "a"));
  EXPECT_TRUE(stamped("a"));
  backdate();  // from here on a write shows as a changed value
  // The row now holds the old date, yet the touch is still skipped. The limit therefore cannot
  // rest on last_seen_at; the store has to remember the last touch elsewhere.
  ASSERT_TRUE(store_->TouchSession(soon(), "a"));
  EXPECT_FALSE(stamped("a")) << "a second touch in the same second wrote again";
  ASSERT_TRUE(store_->TouchSession(soon(), "b"));
  EXPECT_TRUE(stamped("b")) << "another session of the same second was not written";

  clock_.advance(1ms);  // a new second, though only a millisecond later
  ASSERT_TRUE(store_->TouchSession(soon(), "a"));
  EXPECT_TRUE(stamped("a"));

  // Neither a touch nor the skipped ones move the fixed expiry.
  clock_.advance(1h - 1ms);
  ASSERT_TRUE(store_->TouchSession(soon(), "a"));
  // The clock had moved 1 ms since creation, so adding 1h - 1ms lands exactly on the expiry, which
  // still counts as valid. The next millisecond ends it, whatever touches came before.
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "a"));
  clock_.advance(1ms);
  EXPECT_TRUE(store_->GetSessionByTokenHash(soon(), "a").error().is(ErrorKind::session_expired));
}

TEST_F(SessionsTest, TouchStampsLastSeen) {
  ASSERT_TRUE(store_->CreateSession(soon(), admin_id_, "t", clock_.wall_now() + 1h, "", ""));
  RawDb raw(path_);
  raw.exec("UPDATE user_sessions SET last_seen_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(store_->TouchSession(soon(), "t"));
  // Touching an unknown hash succeeds and does nothing, as revoking one does.
  ASSERT_TRUE(store_->TouchSession(soon(), "unknown"));
  EXPECT_NE(raw.one("SELECT last_seen_at FROM user_sessions"), "2000-01-01 00:00:00");
  // The first value is no date at all. The second is a proper date, but lies beyond the year 2262,
  // where 64-bit nanoseconds since 1970 end. Both must give an error, not a session with a wrong
  // expiry.
  for (const char* stored : {"soon", "9999-12-31 23:59:59"}) {
    raw.exec(std::string("UPDATE user_sessions SET expires_at = '") + stored + "'");
    auto bad = store_->GetSessionByTokenHash(soon(), "t");
    ASSERT_FALSE(bad) << stored;
    EXPECT_TRUE(bad.error().message().starts_with("get session: ")) << bad.error().message();
  }
}

TEST_F(SessionsTest, AuditRowsNewestFirstWithActorNames) {
  // Quotes, a semicolon and a multi-byte UTF-8 character check that details come back byte for
  // byte.
  const std::string details = "role=op;\"x\" 'y' \xE2\x82\xAC";
  // Actor id 0 means that no account is known, as with a failed login. It is stored without an
  // actor and reads back with an empty name, whereas an unknown id other than 0 is refused at the
  // end of this test.
  ASSERT_TRUE(store_->CreateAuditEvent(soon(), {.actor_user_id = 0, .action = "admin.auth.login",
                                                .resource_type = "auth", .resource_id = "ghost",
                                                .result = "failure", .source_ip = "198.51.100.7",
                                                .details = "invalid credentials"}));
  ASSERT_TRUE(store_->CreateAuditEvent(soon(), {.actor_user_id = admin_id_, .action = "admin.roles.create",
                                                .resource_type = "role", .resource_id = "op", .result = "success",
                                                .details = details}));
  ASSERT_TRUE(store_->CreateAuditEvent(soon(), {.action = "a3", .resource_type = "t", .result = "r"}));
  // Audit times are whole seconds and are compared with the system clock, not with clock_. The
  // extra second allows for a change of second after the write: a row written at 10.9 is stored as
  // 10, and a bound taken at 11.1 is also 10.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1s;

  auto page = store_->ListAuditEvents(soon(), 10, 0);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].action, "a3");
  EXPECT_EQ((*page)[0].resource_id, "");
  EXPECT_EQ((*page)[1].actor_username, "admin");
  EXPECT_EQ((*page)[1].details, details);
  EXPECT_EQ((*page)[2].actor_username, "");
  EXPECT_EQ((*page)[2].source_ip, "198.51.100.7");
  // All three rows may carry the same second, so the id is what shows that the newest comes first.
  EXPECT_GT((*page)[0].id, (*page)[1].id);
  EXPECT_GE((*page)[2].created_at, before);
  EXPECT_LE((*page)[2].created_at, std::chrono::system_clock::now());
  EXPECT_EQ((*page)[2].created_at.time_since_epoch() % 1s, std::chrono::nanoseconds(0));

  EXPECT_TRUE(store_->ListAuditEvents(soon(), 10, 3)->empty());
  // A negative offset counts as 0 and returns the newest row.
  auto neg = store_->ListAuditEvents(soon(), 1, -5);
  ASSERT_TRUE(neg);
  ASSERT_EQ(neg->size(), 1u);
  EXPECT_EQ(neg->front().action, "a3");
  auto second = store_->ListAuditEvents(soon(), 1, 1);
  EXPECT_EQ(second->front().action, "admin.roles.create");

  auto bad_actor = store_->CreateAuditEvent(soon(), {.actor_user_id = 424242, .action = "x", .resource_type = "y",
                                                     .result = "z"});
  ASSERT_FALSE(bad_actor);
  EXPECT_TRUE(bad_actor.error().message().starts_with("create audit event: "));
}

TEST_F(SessionsTest, AuditPageSizeIsBounded) {
  RawDb raw(path_);
  // Inserts bulk1 to bulk600 in one statement, more rows than the largest page, so the upper limit
  // can be seen to cut the result.
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO audit_events (action, resource_type, result) SELECT 'bulk' || i, 't', 'r' FROM n");
  // A limit of zero or below falls back to 100, and one above 500 is cut to 500. Values in between
  // are used as given.
  struct Case {
    std::int64_t limit;
    std::size_t want;
  } cases[] = {{0, 100}, {-3, 100}, {1000, 500}, {500, 500}, {7, 7}};
  for (const auto& c : cases) {
    auto page = store_->ListAuditEvents(soon(), c.limit, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), c.want) << c.limit;
    EXPECT_EQ(page->front().action, "bulk600");
  }
  auto tail = store_->ListAuditEvents(soon(), 500, 550);
  ASSERT_TRUE(tail);
  // Skipping the 550 newest of 600 rows leaves bulk50 down to bulk1, so the page is short although
  // 500 were asked for.
  EXPECT_EQ(tail->size(), 50u);
  EXPECT_EQ(tail->back().action, "bulk1");
}

}  // namespace
}  // namespace corvanta::storage
