// The bootstrap administrator: first creation from the environment and the repairs of every
// later opening.

#include <gtest/gtest.h>

#include "config/secrets.hpp"
#include "storage/fixture.hpp"
#include "storage/password.hpp"

namespace corvanta::storage {
namespace {

using test::RawDb;
using test::ScopedEnv;
using test::soon;

// Both names are passed through open_with, so a case states its whole bootstrap configuration in
// the call, std::nullopt standing for a variable with no value.
constexpr const char* kPw = "COR_ADMIN_BOOTSTRAP_PASSWORD";
constexpr const char* kAllow = "COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD";

// Opens the store at path with the two bootstrap variables in force for that opening alone. The
// guards live until the return expression has been evaluated, so Store::Open runs under them and
// they end before the caller looks at the result.
Result<std::shared_ptr<Store>> open_with(const std::string& path, std::optional<std::string> pw,
                                         std::optional<std::string> allow) {
  ScopedEnv a(kPw, std::move(pw));
  ScopedEnv b(kAllow, std::move(allow));
  return Store::Open(soon(), "sqlite://" + path);
}

TEST(BootstrapAdmin, CreatedFromTheEnvironmentPasswordWithForcedRotation) {
  testing::TempDir dir;
  auto store = open_with(dir.file("a.db").string(), "  a-strong-password  ", std::nullopt);
  ASSERT_TRUE(store) << store.error().message();
  auto admin = (*store)->GetAdminUserByUsername(soon(), "admin");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->enabled);
  EXPECT_TRUE(admin->force_reset);
  EXPECT_FALSE(admin->last_login_at.has_value());
  // The prefix is the bcrypt version 2b with cost 10; a change of cost changes this text.
  EXPECT_TRUE(admin->password_hash.starts_with("$2b$10$"));
  EXPECT_TRUE(VerifyPassword(admin->password_hash, "a-strong-password"));  // trimmed
  EXPECT_EQ(*(*store)->ListUserRoleNames(soon(), "admin"), std::vector<std::string>{"superadmin"});
  auto grants = (*store)->ListPermissionGrantsByUserID(soon(), admin->id);
  ASSERT_TRUE(grants);
  EXPECT_EQ(grants->size(), 6u);
}

// Covers both refusals of the password rules and the failure of the hashing step, with the exact
// messages.
TEST(BootstrapAdmin, RefusesToStartWithoutAUsablePassword) {
  const std::string too_short =
      "COR_ADMIN_BOOTSTRAP_PASSWORD must be at least 12 characters";
  const std::string not_configured =
      "bootstrap password not configured: set COR_ADMIN_BOOTSTRAP_PASSWORD (>=12 chars) or explicitly allow default "
      "with COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD=true";
  // An absent variable and an empty one are separate inputs here, and both lead to the same "not
  // configured" error when the default is not allowed. The 73-byte password passes the minimum of
  // 12 but exceeds the 72 bytes the hash accepts, so it fails one step later.
  struct Case {
    std::optional<std::string> pw, allow;
    std::string error;
  } cases[] = {
      {" 12345678901 ", "true", too_short},  // 11 bytes after trimming, even with the default allowed
      {std::nullopt, std::nullopt, not_configured},
      {"   ", "enabled", not_configured},
      {"", "y", not_configured},
      {std::nullopt, "0", not_configured},
      {std::string(73, 'p'), std::nullopt, "hash bootstrap admin password: password must be at most 72 bytes"},
  };
  // A new directory for each case keeps the row counts below tied to this one refused opening.
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto path = dir.file("refused.db").string();
    auto store = open_with(path, c.pw, c.allow);
    ASSERT_FALSE(store) << c.error;
    EXPECT_EQ(store.error().message(), c.error);
    // The schema steps before it stay written; no account exists.
    RawDb raw(path);
    // The number of recorded schema steps is pinned, so a step that adds a row to
    // schema_migrations must change it here too.
    EXPECT_EQ(raw.one("SELECT count(*) FROM schema_migrations"), "27");
    EXPECT_EQ(raw.one("SELECT count(*) FROM admin_users"), "0");
  }
}

TEST(BootstrapAdmin, DefaultPasswordOnlyWhenExplicitlyAllowed) {
  testing::TempDir dir;
  auto path = dir.file("default.db").string();
  // Blanks trim to no password at all, which is what lets the default apply; the allow value is
  // accepted despite its spaces and capitals.
  auto store = open_with(path, "   ", "  TRUE ");
  ASSERT_TRUE(store) << store.error().message();
  auto admin = (*store)->GetAdminUserByUsername(soon(), "admin");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(VerifyPassword(admin->password_hash, config::kDefaultBootstrapPassword));
  EXPECT_TRUE(admin->force_reset);

  // Clearing the flag does not last while the password is still the default.
  ASSERT_TRUE((*store)->UpdateAdminPassword(soon(), admin->id, admin->password_hash, true));
  // Drops the shared pointer held by the result, so the first store is released before the same
  // file is opened again.
  store->reset();
  auto again = open_with(path, std::nullopt, std::nullopt);  // the environment is not read again
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->GetAdminUserByUsername(soon(), "admin")->force_reset);
}

// The first opening creates the account, the block then alters it in several ways, and the second
// opening must restore the superadmin role without undoing the rest.
TEST(BootstrapAdmin, LaterOpeningsRepairRoleButLeaveEverythingElse) {
  testing::TempDir dir;
  auto path = dir.file("repair.db").string();
  {
    auto store = open_with(path, "first-password-123", std::nullopt);
    ASSERT_TRUE(store);
    auto admin = (*store)->GetAdminUserByUsername(soon(), "admin");
    ASSERT_TRUE(admin);
    // Another password with the flag cleared, disabled, its role revoked but a narrower scope
    // set for the assignment, and a second role.
    ASSERT_TRUE((*store)->UpdateAdminPassword(soon(), admin->id, admin->password_hash, true));
    ASSERT_TRUE((*store)->SetAdminUserEnabled(soon(), "admin", false));
    ASSERT_TRUE((*store)->CreateRole(soon(), "viewer", ""));
    ASSERT_TRUE((*store)->GrantUserRole(soon(), "admin", "viewer"));
    // The scope is set while the role is still assigned. It has to outlive the revocation, because
    // the assignment restored by the next opening is expected to carry it.
    ASSERT_TRUE((*store)->SetUserRoleScope(soon(), "admin", "superadmin", "mode", "dmr"));
    ASSERT_TRUE((*store)->RevokeUserRole(soon(), "admin", "superadmin"));
  }
  // Neither value may have an effect now that the account exists: the check below still verifies
  // the first password.
  auto store = open_with(path, "some-other-password", "true");
  ASSERT_TRUE(store) << store.error().message();
  auto admin = (*store)->GetAdminUserByUsername(soon(), "admin");
  ASSERT_TRUE(admin);
  EXPECT_FALSE(admin->enabled);
  EXPECT_FALSE(admin->force_reset);
  EXPECT_TRUE(VerifyPassword(admin->password_hash, "first-password-123"));
  // The parentheses keep the commas of the braced list from being read as separate macro
  // arguments.
  EXPECT_EQ(*(*store)->ListUserRoleNames(soon(), "admin"), (std::vector<std::string>{"superadmin", "viewer"}));
  auto assignments = (*store)->ListUserRoleAssignments(soon(), "admin");
  ASSERT_TRUE(assignments);
  EXPECT_EQ(assignments->front(), (UserRoleAssignmentRecord{"superadmin", "mode", "dmr"}));
}

TEST(BootstrapAdmin, StoredValueThatIsNoHashIsLeftAlone) {
  testing::TempDir dir;
  auto path = dir.file("nohash.db").string();
  // The store is a temporary that ends with the assertion, so the raw update below does not run
  // beside it.
  ASSERT_TRUE(open_with(path, "first-password-123", std::nullopt));
  {
    RawDb raw(path);
    raw.exec("UPDATE admin_users SET password_hash = 'plain', force_password_reset = 0");
  }
  // Succeeds without any password in the environment, since the account is already there, and does
  // not fail on a stored value it cannot verify.
  ASSERT_TRUE(open_with(path, std::nullopt, std::nullopt));
  RawDb raw(path);
  // Joins both columns into one text: 'plain' and 0 give "plain0", so a rewritten hash or a flag
  // set again would each show.
  EXPECT_EQ(raw.one("SELECT password_hash || force_password_reset FROM admin_users"), "plain0");
}

}  // namespace
}  // namespace corvanta::storage
