/*
 * Covers the two ways an account holder replaces a password: RotateBootstrapPassword for an
 * account that must rotate, and ChangeOwnPassword for one that need not. Both take an Identity,
 * mostly obtained by SignIn through a real login. The tests then check the error text, the newest
 * audit row, which passwords log in and which session tokens still work. An Identity is a
 * snapshot, so the state after a change has to be read with a new AuthenticateSession.
 */
#include <gtest/gtest.h>

#include "config/secrets.hpp"
#include "fixture.hpp"

namespace corvanta::auth {
namespace {

using testutil::D;
using testutil::kPassword;

class AuthPasswordTest : public testutil::AuthTest {
 protected:
  // A signed-in identity of the account, through a real login and session.
  std::pair<std::string, Identity> SignIn(const std::string& name, std::string_view password = kPassword) {
    auto r = service_->Login(D(), name, password, "10.0.0.1", "");
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failed login the caller gets an empty token and a default
    // Identity.
    EXPECT_TRUE(r.has_value()) << name;
    if (!r) return {};
    auto id = service_->AuthenticateSession(D(), r->session_token);
    EXPECT_TRUE(id.has_value());
    return {r->session_token, id ? *id : Identity{}};
  }
};

TEST_F(AuthPasswordTest, RotationRulesAndSuccess) {
  MakeUser("alice", "superadmin", true, /*force_reset=*/true);
  auto [token, id] = SignIn("alice");
  ASSERT_TRUE(id.must_rotate);

  struct Case {
    std::string password;
    std::string want;
  };
  // Length and equality are judged on the trimmed text, which is why the padded variants get the
  // same refusals as the bare ones.
  const std::vector<Case> refusals = {
      {"  short-pw-11  ", "password must be at least 12 characters"},  // 11 bytes after trimming
      {std::string(73, 'x'), "password must be at most 72 bytes"},
      // The password the rotation must replace, also with blanks around it.
      {std::string(kPassword), "new password must differ from current password"},
      {"  " + std::string(kPassword) + " ", "new password must differ from current password"},
  };
  for (const auto& c : refusals) {
    auto s = service_->RotateBootstrapPassword(D(), &id, c.password, "");
    ASSERT_FALSE(s.has_value()) << c.password;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Nothing was stored: the account must still rotate, with its old password.
  auto unchanged = service_->AuthenticateSession(D(), token);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_TRUE(unchanged->must_rotate);
  EXPECT_TRUE(service_->Login(D(), "alice", kPassword, "10.0.0.9", "").has_value());
  // The built-in default is refused in any letter case (by the length rule when it is short).
  std::string shouted(config::kDefaultBootstrapPassword);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The message is not compared, since the length of the default decides which rule refuses it.
  EXPECT_FALSE(service_->RotateBootstrapPassword(D(), &id, shouted, "").has_value());

  // "twelve-bytes" is exactly 12 bytes once trimmed, the shortest password accepted.
  ASSERT_TRUE(service_->RotateBootstrapPassword(D(), &id, "  twelve-bytes  ", "10.0.0.1").has_value());
  // The token from before the rotation still works, and the lookup returns the cleared flag; id
  // keeps the old one.
  auto after = service_->AuthenticateSession(D(), token);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->must_rotate);
  EXPECT_TRUE(service_->Allowed(&*after, kPermUsersManage, {}));
  auto events = Audit(1);
  EXPECT_EQ(events[0].action, "admin.auth.rotate_password");
  EXPECT_EQ(events[0].resource_type, "auth");
  EXPECT_EQ(events[0].actor_username, "alice");
  EXPECT_EQ(events[0].details, "credential rotation completed");
  // The trimmed password is what was stored.
  EXPECT_TRUE(service_->Login(D(), "alice", "twelve-bytes", "10.0.0.5", "").has_value());
}

TEST_F(AuthPasswordTest, RotationIsOnlyForAnAccountThatMustRotate) {
  MakeUser("alice", "superadmin");
  auto [token, id] = SignIn("alice");
  ASSERT_FALSE(id.must_rotate);
  // The new password satisfies the length rule, so the refusal comes from the account's state. A
  // missing identity, tested below, is unauthorized instead of forbidden.
  auto s = service_->RotateBootstrapPassword(D(), &id, "a-new-password-1", "");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(ErrorKind::forbidden));
  // Nothing changed: the old password still logs in.
  EXPECT_TRUE(service_->Login(D(), "alice", kPassword, "10.0.0.1", "").has_value());

  auto none = service_->RotateBootstrapPassword(D(), nullptr, "a-new-password-1", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrorKind::unauthorized));
}

TEST_F(AuthPasswordTest, OwnChangeChecksInOrder) {
  MakeUser("alice", "superadmin");
  Identity id = IdentityOf("alice");
  // The copies differ from id in one field each. The stored account is not marked for rotation, so
  // the forbidden result shows that the flag is read from the identity passed in.
  Identity rotating = id;
  rotating.must_rotate = true;
  Identity ghost = id;
  // The user_id is still alice's, so the refusal has to come from the name, which belongs to no
  // account.
  ghost.username = "ghost";

  struct Case {
    const Identity* identity;
    std::string current;
    std::string next;
    ErrorKind kind;
    std::string message;
  };
  const std::string pw(kPassword);
  // Blank passwords count as missing and get the "required" message: "   " does not reach the
  // length rule, while "short", with 5 bytes, does. A vanished account and a wrong current
  // password give the same answer.
  const std::vector<Case> cases = {
      {nullptr, pw, "another-password", ErrorKind::unauthorized, "unauthorized"},
      {&rotating, pw, "another-password", ErrorKind::forbidden, "forbidden"},
      {&id, "  ", "another-password", ErrorKind::other, "current and new passwords are required"},
      {&id, pw, "   ", ErrorKind::other, "current and new passwords are required"},
      {&id, pw, "short", ErrorKind::other, "password must be at least 12 characters"},
      {&id, pw, std::string(80, 'y'), ErrorKind::other, "password must be at most 72 bytes"},
      // Equal texts are refused before the account is looked at (ghost does not exist).
      {&ghost, "same-password-1", " same-password-1 ", ErrorKind::other,
       "new password must differ from current password"},
      {&ghost, pw, "another-password", ErrorKind::unauthorized, "unauthorized"},
      {&id, "wrong-current-pw", "another-password", ErrorKind::unauthorized, "unauthorized"},
  };
  for (const auto& c : cases) {
    auto s = service_->ChangeOwnPassword(D(), c.identity, c.current, c.next, "");
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_TRUE(s.error().is(c.kind)) << c.message << " got " << s.error().message();
    EXPECT_EQ(s.error().message(), c.message);
  }

  // The current password is trimmed here, unlike in Login, which refuses the right password with a
  // trailing blank.
  ASSERT_TRUE(service_->ChangeOwnPassword(D(), &id, std::string(kPassword) + "  ", "another-password", "1.1.1.1"));
  auto events = Audit(1);
  EXPECT_EQ(events[0].action, "admin.auth.change_password");
  EXPECT_EQ(events[0].details, "self-service password change");
  EXPECT_EQ(events[0].source_ip, "1.1.1.1");
  EXPECT_FALSE(service_->Login(D(), "alice", kPassword, "10.0.0.3", "").has_value());
  EXPECT_TRUE(service_->Login(D(), "alice", "another-password", "10.0.0.3", "").has_value());
}

TEST_F(AuthPasswordTest, OwnChangeAndRotationEndTheOtherSessionsOnly) {
  MakeUser("alice", "superadmin");
  auto [mine, id] = SignIn("alice");
  auto [other, other_id] = SignIn("alice");
  // The call receives the identity and not the token, so the identity has to tell which session is
  // the caller's own. Here that is the one behind mine.
  ASSERT_TRUE(service_->ChangeOwnPassword(D(), &id, kPassword, "another-password", "").has_value());
  EXPECT_TRUE(service_->AuthenticateSession(D(), mine).has_value());
  EXPECT_FALSE(service_->AuthenticateSession(D(), other).has_value());

  // Rotation: the same, for an account told to rotate.
  ASSERT_TRUE(store_->UpdateAdminPassword(D(), id.user_id, testutil::PasswordHash(), false).has_value());
  auto [a, rotating] = SignIn("alice");
  auto [b, ignored] = SignIn("alice");
  ASSERT_TRUE(rotating.must_rotate);
  ASSERT_TRUE(service_->RotateBootstrapPassword(D(), &rotating, "third-password", "").has_value());
  EXPECT_TRUE(service_->AuthenticateSession(D(), a).has_value());
  EXPECT_FALSE(service_->AuthenticateSession(D(), b).has_value());
  // mine was spared by the first change, but it is not the session behind rotating, so it counts
  // as another session now.
  EXPECT_FALSE(service_->AuthenticateSession(D(), mine).has_value());
}

TEST_F(AuthPasswordTest, ChangeThatCannotEndTheOtherSessionsSaysSo) {
  MakeUser("alice", "superadmin");
  auto [mine, id] = SignIn("alice");
  auto [other, other_id] = SignIn("alice");
  // Called after both sign-ins. It breaks the ending of sessions but not their creation, since
  // later logins still work.
  BreakSessionRevocation();

  auto changed = service_->ChangeOwnPassword(D(), &id, kPassword, "another-password", "");
  // An error here does not mean that nothing changed: the password is stored and audited before
  // the sessions are ended, so a caller must not assume the old one still holds.
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().message().find("sessions locked"), std::string::npos) << changed.error().message();
  EXPECT_TRUE(service_->AuthenticateSession(D(), other).has_value()) << "the fault arranged holds";
  EXPECT_EQ(Audit(1)[0].action, "admin.auth.change_password") << "the new password is in force";
  EXPECT_TRUE(service_->Login(D(), "alice", "another-password", "10.0.0.1", "").has_value());

  ASSERT_TRUE(store_->UpdateAdminPassword(D(), id.user_id, testutil::PasswordHash(), false).has_value());
  auto [a, rotating] = SignIn("alice");
  ASSERT_TRUE(rotating.must_rotate);
  auto rotated = service_->RotateBootstrapPassword(D(), &rotating, "third-password", "");
  ASSERT_FALSE(rotated.has_value());
  EXPECT_NE(rotated.error().message().find("sessions locked"), std::string::npos) << rotated.error().message();
  // As with the own change, the audit row is written although the call returns an error.
  EXPECT_EQ(Audit(1)[0].action, "admin.auth.rotate_password");
}

}  // namespace
}  // namespace corvanta::auth
