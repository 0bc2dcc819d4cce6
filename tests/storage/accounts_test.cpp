// Accounts, roles, permission policies, role assignments and the effective grants.

#include <gtest/gtest.h>

#include "storage/fixture.hpp"

namespace corvanta::storage {
namespace {

using test::open_store;
using test::RawDb;
using test::soon;

// A fixed string that looks like a bcrypt hash: the store does not check it, and tests that
// do not log in need no real (slow) hash.
const std::string kHash = "$2b$10$abcdefghijklmnopqrstuuJ0n1W0uKQ5gP3m9.4xS3a8b3kB0yK1e";

// Each test works on its own database file: gtest builds a new fixture object per test, and SetUp
// opens a store in that object's directory. The opened store already holds the account "admin"
// with the role "superadmin", and the expected lists below count them in. `store_` is declared
// after `dir_`, so the fixture gives up its store before the directory object is destroyed.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("acc.db").string();
    store_ = open_store(path_);
    // A fatal failure in SetUp keeps the test body from running, so the tests use `store_` without
    // checking it.
    ASSERT_TRUE(store_);
  }
  // Matches the name exactly, including case. A failed lookup is recorded and yields 0;
  // ASSERT_TRUE cannot be used here because it returns void.
  std::int64_t user_id(const std::string& name) {
    auto u = store_->GetAdminUserByUsername(soon(), name);
    EXPECT_TRUE(u);
    return u ? u->id : 0;
  }
  // Flattens each effective grant to "permission type value" and keeps the store's order, so
  // comparing the vectors checks the sorting as well as the content.
  std::vector<std::string> grants(const std::string& name) {
    auto g = store_->ListPermissionGrantsByUserID(soon(), user_id(name));
    EXPECT_TRUE(g);
    std::vector<std::string> out;
    for (const auto& r : *g) out.push_back(r.permission + " " + r.scope_type + " " + r.scope_value);
    return out;
  }
  testing::TempDir dir_;
  // Kept so that a test can open a second, raw connection to the same file, to look at rows or
  // damage them behind the store's back.
  std::string path_;
  std::shared_ptr<Store> store_;
};

TEST_F(AccountsTest, AccountsCreateListEnableAndPassword) {
  ASSERT_TRUE(store_->CreateAdminUser(soon(), "bob", kHash, true, false));
  // The two flags are enabled and force_reset, in that order; alice gets the opposite of bob so
  // that swapped columns would show up below.
  ASSERT_TRUE(store_->CreateAdminUser(soon(), "alice", kHash, false, true));
  auto dup = store_->CreateAdminUser(soon(), "bob", kHash, true, false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "create admin user: UNIQUE constraint failed: admin_users.username");

  auto users = store_->ListAdminUsers(soon());
  ASSERT_TRUE(users);
  std::vector<std::string> names;
  for (const auto& u : *users) names.push_back(u.username);
  // Sorted by username, not by creation: bob was created before alice. Index 1 in the next checks
  // is therefore alice.
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "alice", "bob"}));
  EXPECT_FALSE((*users)[1].enabled);
  EXPECT_TRUE((*users)[1].force_reset);
  EXPECT_FALSE((*users)[1].last_login_at);

  auto missing = store_->GetAdminUserByUsername(soon(), "Bob");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));

  ASSERT_TRUE(store_->SetAdminUserEnabled(soon(), "alice", true));
  EXPECT_TRUE(store_->GetAdminUserByUsername(soon(), "alice")->enabled);
  EXPECT_TRUE(store_->SetAdminUserEnabled(soon(), "nobody", true).error().is(ErrorKind::not_found));

  auto bob = user_id("bob");
  // The last argument says whether the forced reset is settled. False sets force_reset even though
  // bob was created without it; true clears it again.
  ASSERT_TRUE(store_->UpdateAdminPassword(soon(), bob, "new-hash", false));
  auto b = store_->GetAdminUserByUsername(soon(), "bob");
  EXPECT_EQ(b->password_hash, "new-hash");
  EXPECT_TRUE(b->force_reset);
  ASSERT_TRUE(store_->UpdateAdminPassword(soon(), bob, "newer-hash", true));
  EXPECT_FALSE(store_->GetAdminUserByUsername(soon(), "bob")->force_reset);
  // An id without a row is reported as not_found; an update that matches nothing must not pass for
  // success.
  EXPECT_TRUE(store_->UpdateAdminPassword(soon(), 999999, "x", true).error().is(ErrorKind::not_found));
}

// A rotation is stored only while the account must rotate; the second of two changes nothing.
TEST_F(AccountsTest, RotationIsStoredOnlyWhileTheAccountMustRotate) {
  ASSERT_TRUE(store_->CreateAdminUser(soon(), "bob", kHash, true, true));
  auto bob = user_id("bob");
  // The first rotation clears force_reset along with storing the hash. The second then finds the
  // flag down, gets a conflict and leaves "first-hash" in place.
  ASSERT_TRUE(store_->RotateAdminPassword(soon(), bob, "first-hash"));
  auto again = store_->RotateAdminPassword(soon(), bob, "second-hash");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::conflict));
  EXPECT_EQ(again.error().message(), "password rotation not required");
  auto b = store_->GetAdminUserByUsername(soon(), "bob");
  EXPECT_EQ(b->password_hash, "first-hash");
  EXPECT_FALSE(b->force_reset);
  // An unknown account is told apart from one that merely has no rotation due: not_found here,
  // conflict above.
  EXPECT_TRUE(store_->RotateAdminPassword(soon(), 999999, "x").error().is(ErrorKind::not_found));
}

TEST_F(AccountsTest, LastLoginReadsBackAsTheUtcSecondOfTheLogin) {
  // Rounded down because the login time is stored in whole seconds: a login at 10:00:05.7 reads
  // back as 10:00:05, which would be earlier than an unrounded `before` of 10:00:05.6. The upper
  // bound needs no rounding, since cutting off the fraction only moves the time back.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Creating a session is what records the login time; no separate call is needed.
  ASSERT_TRUE(store_->CreateSession(soon(), user_id("admin"), "h", std::chrono::system_clock::now() + std::chrono::hours(12),
                                    "", ""));
  auto after = std::chrono::system_clock::now();
  auto admin = store_->GetAdminUserByUsername(soon(), "admin");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->last_login_at);
  EXPECT_GE(*admin->last_login_at, before);
  EXPECT_LE(*admin->last_login_at, after);
  EXPECT_EQ(admin->last_login_at->time_since_epoch() % std::chrono::seconds(1), std::chrono::nanoseconds(0));

  RawDb raw(path_);
  // An unreadable time must fail the whole lookup, not come back as an account that has never
  // logged in.
  raw.exec("UPDATE admin_users SET last_login_at = 'garbage'");
  auto bad = store_->GetAdminUserByUsername(soon(), "admin");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("get admin user: ")) << bad.error().message();
}

TEST_F(AccountsTest, RolesAreNormalisedAndUnique) {
  // Name and description are trimmed, and the name is also lowercased, so "  Operator " is stored
  // as "operator". "OPERATOR" then collides with it on the unique column, and a name of blanks
  // alone is empty after trimming and is refused.
  ASSERT_TRUE(store_->CreateRole(soon(), "  Operator ", "  runs things  "));
  auto dup = store_->CreateRole(soon(), "OPERATOR", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "create role: UNIQUE constraint failed: roles.name");
  auto empty = store_->CreateRole(soon(), "   ", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "role name is required");
  EXPECT_EQ(*store_->ListRoleNames(soon()), (std::vector<std::string>{"operator", "superadmin"}));
  RawDb raw(path_);
  EXPECT_EQ(raw.one("SELECT description FROM roles WHERE name = 'operator'"), "runs things");
  // A new role has no permissions.
  auto fresh = store_->ListRolePermissionPolicies(soon(), "operator");
  ASSERT_TRUE(fresh);
  for (const auto& p : *fresh) {
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.scope_type, "none");
    EXPECT_EQ(p.scope_value, "");
  }
  auto perms = store_->ListPermissions(soon());
  ASSERT_TRUE(perms);
  ASSERT_EQ(perms->size(), 6u);
  EXPECT_EQ(perms->front().name, "admin.audit.view");
  EXPECT_EQ(perms->front().description, "View audit trail data");
}

TEST_F(AccountsTest, PolicyNormalisationAndRefusals) {
  ASSERT_TRUE(store_->CreateRole(soon(), "operator", ""));
  // `kind` defaults to other, which is what refused input reports; only the rows for an unknown
  // role or permission override it.
  struct Case {
    std::string role, permission, type, value, error;  // error empty: success
    ErrorKind kind = ErrorKind::other;
  } cases[] = {
      {"operator", "admin.instances.view", "mode", "DMR", ""},
      {" OPERATOR ", "admin.instances.manage", "Global", "dmr", ""},
      {"operator", "admin.audit.view", "instance", " Alpha ", ""},
      {"operator", "admin.users.manage", "MODE ", "", "scope value is required for mode/instance"},
      {"operator", "admin.users.manage", "region", "eu", "invalid scope type"},
      {"", "admin.users.manage", "global", "", "role name and permission name are required"},
      {"operator", "  ", "global", "", "role name and permission name are required"},
      {"operator", "ADMIN.USERS.MANAGE", "global", "", "not found", ErrorKind::not_found},
      {"ghost", "admin.users.manage", "global", "", "not found", ErrorKind::not_found},
  };
  // The cases run in order against the same role, and the listing afterwards shows their combined
  // effect. For example, " OPERATOR " with "Global" and "dmr" ends up as operator, global and "*":
  // a global scope drops the value it was given. Permission names are not lowercased, so
  // "ADMIN.USERS.MANAGE" is not found.
  for (const auto& c : cases) {
    auto st = store_->SetRolePermissionPolicy(soon(), c.role, c.permission, c.type, c.value);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(st) << c.permission << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.permission;
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(st.error().kind(), c.kind);
    }
  }
  auto policies = store_->ListRolePermissionPolicies(soon(), "operator");
  ASSERT_TRUE(policies);
  std::vector<std::string> view;
  for (const auto& p : *policies) {
    view.push_back(p.permission + " " + (p.enabled ? "on" : "off") + " " + p.scope_type + " " + p.scope_value);
  }
  // Permissions the role lacks are listed too, as off with scope "none" and an empty value, hence
  // the trailing space. admin.users.manage is still off, so none of the refused cases left
  // anything behind.
  EXPECT_EQ(view, (std::vector<std::string>{"admin.audit.view on instance alpha",
                                            "admin.dashboard.view off none ",
                                            "admin.instances.manage on global *",
                                            "admin.instances.view on mode dmr",
                                            "admin.roles.manage off none ",
                                            "admin.users.manage off none "}));

  // "none" (or an empty type) removes the permission and its scope rows.
  ASSERT_TRUE(store_->SetRolePermissionPolicy(soon(), "operator", "admin.instances.view", "none", "ignored"));
  ASSERT_TRUE(store_->SetRolePermissionPolicy(soon(), "operator", "admin.audit.view", "", ""));
  RawDb raw(path_);
  // Three permissions were switched on and two have just been removed, so only
  // admin.instances.manage is left, with its one scope row.
  EXPECT_EQ(raw.one("SELECT count(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id WHERE r.name = 'operator'"),
            "1");
  EXPECT_EQ(raw.one("SELECT count(*) FROM policy_scopes ps JOIN roles r ON r.id = ps.role_id WHERE r.name = 'operator'"),
            "1");
  auto unknown = store_->ListRolePermissionPolicies(soon(), "ghost");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrorKind::not_found));
}

TEST_F(AccountsTest, GrantAndRevokeAreIdempotentButNeedAccountAndRole) {
  ASSERT_TRUE(store_->CreateAdminUser(soon(), "bob", kHash, true, false));
  ASSERT_TRUE(store_->CreateRole(soon(), "viewer", ""));
  ASSERT_TRUE(store_->GrantUserRole(soon(), "bob", "viewer"));
  ASSERT_TRUE(store_->GrantUserRole(soon(), "bob", "viewer"));
  ASSERT_TRUE(store_->GrantUserRole(soon(), "bob", "superadmin"));
  // The repeated grant of viewer succeeded but added no second entry.
  EXPECT_EQ(*store_->ListUserRoleNames(soon(), "bob"), (std::vector<std::string>{"superadmin", "viewer"}));
  EXPECT_TRUE(store_->GrantUserRole(soon(), "ghost", "viewer").error().is(ErrorKind::not_found));
  EXPECT_TRUE(store_->GrantUserRole(soon(), "bob", "ghost").error().is(ErrorKind::not_found));
  EXPECT_TRUE(store_->GrantUserRole(soon(), "Bob", "viewer").error().is(ErrorKind::not_found));

  ASSERT_TRUE(store_->RevokeUserRole(soon(), "bob", "viewer"));
  // Revoking a role the account no longer holds succeeds, whereas an unknown account or role is
  // still an error.
  ASSERT_TRUE(store_->RevokeUserRole(soon(), "bob", "viewer"));
  EXPECT_TRUE(store_->RevokeUserRole(soon(), "ghost", "viewer").error().is(ErrorKind::not_found));
  EXPECT_TRUE(store_->RevokeUserRole(soon(), "bob", "ghost").error().is(ErrorKind::not_found));
  EXPECT_EQ(*store_->ListUserRoleNames(soon(), "bob"), std::vector<std::string>{"superadmin"});
  // Unlike the grant and revoke calls, this listing answers an unknown account with an empty list,
  // not with not_found.
  EXPECT_TRUE(store_->ListUserRoleNames(soon(), "ghost")->empty());

  auto all = store_->ListAllUserRoleNames(soon());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, std::vector<std::string>>{{"admin", {"superadmin"}}, {"bob", {"superadmin"}}}));
}

TEST_F(AccountsTest, AssignmentScopeOverridesPolicyScope) {
  ASSERT_TRUE(store_->CreateAdminUser(soon(), "carol", kHash, true, false));
  ASSERT_TRUE(store_->CreateRole(soon(), "operator", ""));
  ASSERT_TRUE(store_->SetRolePermissionPolicy(soon(), "operator", "admin.instances.view", "mode", "dmr"));
  ASSERT_TRUE(store_->SetRolePermissionPolicy(soon(), "operator", "admin.dashboard.view", "global", ""));
  ASSERT_TRUE(store_->GrantUserRole(soon(), "carol", "operator"));

  // Global assignment: the role's policy scopes.
  ASSERT_TRUE(store_->SetUserRoleScope(soon(), "carol", "operator", "", ""));
  // An empty scope type counts as global, so the policy scopes show through unchanged: dashboard
  // stays global and instances.view stays narrowed to mode dmr.
  EXPECT_EQ(grants("carol"), (std::vector<std::string>{"admin.dashboard.view global *", "admin.instances.view mode dmr"}));
  EXPECT_EQ(*store_->ListUserRoleAssignments(soon(), "carol"),
            (std::vector<UserRoleAssignmentRecord>{{"operator", "global", "*"}}));

  // An instance scope on the assignment: every permission at that scope, the narrowing gone.
  ASSERT_TRUE(store_->SetUserRoleScope(soon(), "carol", "operator", " Instance ", " Alpha "));
  // The assignment's scope replaces the policy's in both directions: dashboard shrinks from global
  // to alpha, and instances.view loses its dmr limit.
  EXPECT_EQ(grants("carol"),
            (std::vector<std::string>{"admin.dashboard.view instance alpha", "admin.instances.view instance alpha"}));
  EXPECT_EQ(*store_->ListUserRoleAssignments(soon(), "carol"),
            (std::vector<UserRoleAssignmentRecord>{{"operator", "instance", "alpha"}}));

  // A second role held globally adds its grants; duplicates are kept and everything is sorted.
  ASSERT_TRUE(store_->CreateRole(soon(), "auditor", ""));
  ASSERT_TRUE(store_->SetRolePermissionPolicy(soon(), "auditor", "admin.dashboard.view", "global", "*"));
  ASSERT_TRUE(store_->GrantUserRole(soon(), "carol", "auditor"));
  EXPECT_EQ(grants("carol"), (std::vector<std::string>{"admin.dashboard.view global *",
                                                       "admin.dashboard.view instance alpha",
                                                       "admin.instances.view instance alpha"}));

  // Back to global: the scope rows go.
  ASSERT_TRUE(store_->SetUserRoleScope(soon(), "carol", "operator", "global", "ignored?"));
  RawDb raw(path_);
  // Still one row: the new scope replaced the instance row instead of joining it. Only global with
  // "*" or an empty value means no row at all.
  EXPECT_EQ(raw.one("SELECT count(*) FROM user_role_scopes"), "1");  // "global" "ignored?" is a real scope row
  ASSERT_TRUE(store_->SetUserRoleScope(soon(), "carol", "operator", "GLOBAL", "*"));
  EXPECT_EQ(raw.one("SELECT count(*) FROM user_role_scopes"), "0");

  // Errors of the scope operation.
  EXPECT_TRUE(store_->SetUserRoleScope(soon(), "ghost", "operator", "mode", "dmr").error().is(ErrorKind::not_found));
  EXPECT_TRUE(store_->SetUserRoleScope(soon(), "carol", "ghost", "mode", "dmr").error().is(ErrorKind::not_found));
}

TEST_F(AccountsTest, ScopeRowsOfARevokedAssignmentHaveNoEffect) {
  ASSERT_TRUE(store_->CreateAdminUser(soon(), "dave", kHash, true, false));
  ASSERT_TRUE(store_->CreateRole(soon(), "operator", ""));
  ASSERT_TRUE(store_->SetRolePermissionPolicy(soon(), "operator", "admin.instances.view", "global", ""));
  // Setting a scope needs the account and the role to exist, but not the assignment between them.
  // The row waits without effect until the grant below, and then its mode ysf overrides the
  // policy's global scope.
  ASSERT_TRUE(store_->SetUserRoleScope(soon(), "dave", "operator", "mode", "ysf"));  // before any grant
  EXPECT_TRUE(grants("dave").empty());
  EXPECT_TRUE(store_->ListUserRoleAssignments(soon(), "dave")->empty());
  ASSERT_TRUE(store_->GrantUserRole(soon(), "dave", "operator"));
  EXPECT_EQ(grants("dave"), std::vector<std::string>{"admin.instances.view mode ysf"});
  ASSERT_TRUE(store_->RevokeUserRole(soon(), "dave", "operator"));
  EXPECT_TRUE(grants("dave").empty());
}

TEST_F(AccountsTest, TrickyNamesTravelUnchanged) {
  // Holds both kinds of quote, a statement separator, an SQL comment marker and a two-byte UTF-8
  // character. Pasted into SQL text, the single quote would end the literal early; the name has to
  // arrive purely as a value.
  const std::string name = "o'neil\"; DROP TABLE admin_users; --\xC3\xA9";
  ASSERT_TRUE(store_->CreateAdminUser(soon(), name, kHash, true, false));
  auto u = store_->GetAdminUserByUsername(soon(), name);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, name);
  // Already lowercase and without outer blanks, so role name normalisation leaves it as it is.
  ASSERT_TRUE(store_->CreateRole(soon(), "r'; --", "d\"esc"));
  ASSERT_TRUE(store_->GrantUserRole(soon(), name, "r'; --"));
  EXPECT_EQ(*store_->ListUserRoleNames(soon(), name), std::vector<std::string>{"r'; --"});
  // The table is still there and holds admin and the new account.
  EXPECT_EQ(store_->ListAdminUsers(soon())->size(), 2u);
}

}  // namespace
}  // namespace corvanta::storage
