/*
 * Exercises the administrative operations of the auth service (accounts, roles, scoped grants,
 * role policies, listings and the audit trail) over the fixture's SQLite store. A test calls the
 * service as a chosen Identity, then checks the outcome through the store, the newest audit row or
 * a fresh login. Most refusals are compared by error kind and exact message, so rewording a
 * service error breaks tests here. The identities are copies taken during set-up: a role or
 * password changed later in the store does not reach them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"

namespace corvanta::auth {
namespace {

using testutil::D;
using testutil::kPassword;

// Compared verbatim with the service's message. The length limits are probed from outside: "ca"
// has 2 characters and a run of 33 is one too many.
const std::string kNameRule = "username must match ^[a-z0-9._-]{3,32}$";
const std::string kRoleRule = "role name must match ^[a-z0-9._-]{3,32}$";

// Drops the value and keeps success or the error, so that calls with different result types fit
// both ExpectError and a table of operations returning Status.
template <class T>
Status AsStatus(const Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// Adds a small cast to the base fixture: root may do everything, umgr may only manage users, and
// bob holds instance rights that umgr lacks. The tests on stronger and weaker accounts rest on
// exactly these differences.
class AuthAdminTest : public testutil::AuthTest {
 protected:
  // The order matters. The base opens the store and service, the roles must exist before MakeUser
  // grants them, and the identities come last because IdentityOf copies the grants found at that
  // moment. "superadmin" is not made here: the opened store already has it.
  void SetUp() override {
    AuthTest::SetUp();
    MakeRole("operator", {kPermInstancesView, kPermInstancesManage});
    MakeRole("viewer", {kPermInstancesView});
    MakeRole("usermgr", {kPermUsersManage});
    MakeUser("root", "superadmin");
    MakeUser("umgr", "usermgr");
    MakeUser("bob", "operator");
    root_ = IdentityOf("root");
    um_ = IdentityOf("umgr");
  }

  // Reads from the store rather than through the service, so the check needs no permission and
  // sees what was really saved.
  std::vector<std::string> Roles(const std::string& user) { return *store_->ListUserRoleNames(D(), user); }
  std::vector<storage::UserRoleAssignmentRecord> Assignments(const std::string& user) {
    return *store_->ListUserRoleAssignments(D(), user);
  }

  // Looks at the newest row alone, so call it straight after the change: a login in between writes
  // its own row and hides the one wanted. The actor is fixed as root, so it does not suit changes
  // made as um_.
  void ExpectLastAudit(const std::string& action, const std::string& type, const std::string& id,
                       const std::string& details) {
    auto e = Audit(1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].action, action);
    EXPECT_EQ(e[0].resource_type, type);
    EXPECT_EQ(e[0].resource_id, id);
    EXPECT_EQ(e[0].details, details);
    EXPECT_EQ(e[0].result, "success");
    EXPECT_EQ(e[0].actor_username, "root");
    EXPECT_EQ(e[0].source_ip, "192.0.2.7");
  }

  // An empty message checks the kind only. The first check has to be an ASSERT because reading
  // error() from a successful result is undefined; it leaves this helper but not the test that
  // called it.
  static void ExpectError(const Status& s, ErrorKind kind, const std::string& message) {
    ASSERT_FALSE(s.has_value()) << "expected " << message;
    EXPECT_TRUE(s.error().is(kind)) << message << " got " << s.error().message();
    if (!message.empty()) {
      EXPECT_EQ(s.error().message(), message);
    }
  }

  Identity root_;
  Identity um_;
  // ExpectLastAudit repeats this address as a literal, so the two have to change together.
  const std::string src_ = "192.0.2.7";
};

TEST_F(AuthAdminTest, CreateUserStoresTheNormalisedAccountForcedToRotate) {
  // Padding and letter case go in on purpose: "  Alice " must be stored as "alice" and "Operator"
  // must find the role "operator".
  ASSERT_TRUE(service_->CreateManagedUser(D(), &root_, "  Alice ", " a-good-password ", "Operator", src_));
  auto u = store_->GetAdminUserByUsername(D(), "alice");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->enabled);
  EXPECT_TRUE(u->force_reset);
  EXPECT_EQ(Roles("alice"), std::vector<std::string>{"operator"});
  // The caller names no scope here, and the role is then held at global scope with the value "*".
  EXPECT_EQ(Assignments("alice"), (std::vector<storage::UserRoleAssignmentRecord>{{"operator", "global", "*"}}));
  // This has to come before the login below, which would become the newest audit row.
  ExpectLastAudit("admin.users.create", "admin_user", "alice", "user created with role=operator and forced reset");
  EXPECT_TRUE(service_->Login(D(), "alice", "a-good-password", "", "").has_value()) << "password is trimmed";

  // The same name again fails in the store.
  auto dup = service_->CreateManagedUser(D(), &root_, "alice", "a-good-password", "operator", src_);
  ASSERT_FALSE(dup.has_value());
  // Only the prefix is compared, so the text after it may vary.
  EXPECT_TRUE(dup.error().message().starts_with("create admin user: ")) << dup.error().message();
}

TEST_F(AuthAdminTest, CreateUserRefusals) {
  struct Case {
    // Null stands for a request without an identity.
    const Identity* who;
    std::string user, password, role;
    ErrorKind kind;
    std::string message;
  };
  const std::string pw = "a-good-password";
  // Each row is refused for the reason in its message, even where it has a second fault. The
  // lengths sit just outside the limits: "short-pw-11" has 11 characters against a minimum of 12,
  // and the run of 'p' has 73 bytes against a maximum of 72.
  const std::vector<Case> cases = {
      {&root_, "", pw, "operator", ErrorKind::other, "username, password, and role name are required"},
      {&root_, "carol", "   ", "operator", ErrorKind::other, "username, password, and role name are required"},
      {&root_, "carol", pw, " ", ErrorKind::other, "username, password, and role name are required"},
      {&root_, "ca", pw, "operator", ErrorKind::other, kNameRule},
      {&root_, "ca rol", pw, "operator", ErrorKind::other, kNameRule},
      {&root_, std::string(33, 'c'), pw, "operator", ErrorKind::other, kNameRule},
      {&root_, "carol", pw, "op!", ErrorKind::other, kRoleRule},
      // The role is looked up before the password is judged.
      {&root_, "carol", "short", "ghosts", ErrorKind::not_found, "not found"},
      {&root_, "carol", "short-pw-11", "operator", ErrorKind::other, "password must be at least 12 characters"},
      {&root_, "carol", std::string(73, 'p'), "operator", ErrorKind::other, "password must be at most 72 bytes"},
      // admin.users.manage alone: the input rules first, then admin.roles.manage is missing.
      {&um_, "ca", pw, "operator", ErrorKind::other, kNameRule},
      {&um_, "carol", pw, "operator", ErrorKind::forbidden, "forbidden"},
      {nullptr, "carol", pw, "operator", ErrorKind::unauthorized, "unauthorized"},
  };
  for (const auto& c : cases) {
    // A failure is reported at a line inside ExpectError, so this trace is what tells which row it
    // came from.
    SCOPED_TRACE(c.message + " for '" + c.user + "'");
    ExpectError(service_->CreateManagedUser(D(), c.who, c.user, c.password, c.role, src_), c.kind, c.message);
  }
  // Guards against a refusal that comes too late, after the account has already been written.
  EXPECT_FALSE(store_->GetAdminUserByUsername(D(), "carol").has_value());
}

TEST_F(AuthAdminTest, PermissionsCountOnlyAtGlobalScopeAndNeverWhileRotating) {
  // Starts as root but trades the global grants for narrower ones. Even "instance" with "*" must
  // not help, since it covers every named instance but not a check that names none.
  Identity scoped = root_;
  scoped.permissions.clear();
  for (auto p : {kPermUsersManage, kPermRolesManage, kPermAuditView}) {
    scoped.permissions.push_back({std::string(p), "mode", "dmr"});
    scoped.permissions.push_back({std::string(p), "instance", "*"});
  }
  // Keeps all of root's grants, so the flag alone can be the cause of a refusal.
  Identity rotating = root_;
  rotating.must_rotate = true;

  using Op = std::function<Status(const Identity*)>;
  auto st = [](const auto& r) { return AsStatus(r); };
  // One entry for each service operation under test, with the identity left open so that the same
  // call can be made by different callers. The arguments are mostly valid, but the reset passes
  // "x", which is too short: the expected "forbidden" shows that the permission is checked before
  // the password. The lambdas capture by reference and so must not outlive this test.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"list users", [&](const Identity* i) { return st(service_->ListManagedUsers(D(), i)); }},
      {"create user",
       [&](const Identity* i) { return service_->CreateManagedUser(D(), i, "carol", "a-good-password", "viewer", src_); }},
      {"set enabled", [&](const Identity* i) { return service_->SetManagedUserEnabled(D(), i, "bob", false, src_); }},
      {"reset", [&](const Identity* i) { return service_->ResetManagedUserPassword(D(), i, "bob", "x", src_); }},
      {"primary", [&](const Identity* i) { return service_->SetManagedUserPrimaryRole(D(), i, "bob", "viewer", src_); }},
      {"grant",
       [&](const Identity* i) { return service_->GrantManagedUserRole(D(), i, "bob", "viewer", "", "", src_); }},
      {"revoke", [&](const Identity* i) { return service_->RevokeManagedUserRole(D(), i, "bob", "viewer", src_); }},
      {"user roles", [&](const Identity* i) { return st(service_->ListManagedUserRoleNames(D(), i, "bob")); }},
      {"assignments", [&](const Identity* i) { return st(service_->ListManagedUserRoleAssignments(D(), i, "bob")); }},
      {"roles", [&](const Identity* i) { return st(service_->ListManagedRoles(D(), i)); }},
      {"create role", [&](const Identity* i) { return service_->CreateManagedRole(D(), i, "ops", "", src_); }},
      {"policies", [&](const Identity* i) { return st(service_->ListManagedRolePermissionPolicies(D(), i, "viewer")); }},
      {"set policy",
       [&](const Identity* i) {
         return service_->SetManagedRolePermissionPolicy(D(), i, "viewer", "admin.audit.view", "global", "", src_);
       }},
      {"audit", [&](const Identity* i) { return st(service_->ListAuditEvents(D(), i, 10, 0)); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // A known caller without the right gets forbidden; only an absent identity gets unauthorized.
    // Add new administrative operations to the table above to have them held to the same three
    // checks.
    ExpectError(op(&scoped), ErrorKind::forbidden, "forbidden");
    ExpectError(op(&rotating), ErrorKind::forbidden, "forbidden");
    ExpectError(op(nullptr), ErrorKind::unauthorized, "unauthorized");
  }
  // Nothing was changed by any of them.
  EXPECT_EQ(Roles("bob"), std::vector<std::string>{"operator"});
  EXPECT_TRUE(store_->GetAdminUserByUsername(D(), "bob")->enabled);
}

TEST_F(AuthAdminTest, EnableAndDisable) {
  ExpectError(service_->SetManagedUserEnabled(D(), &root_, "  ", false, src_), ErrorKind::other,
              "username is required");
  // A single letter is below the minimum of 3, so the pattern refuses it before any question of
  // whether such an account exists.
  ExpectError(service_->SetManagedUserEnabled(D(), &root_, "b", false, src_), ErrorKind::other, kNameRule);
  // The name must be normalised before it is compared with the caller's own. Compared as typed, "
  // ROOT " would not equal "root" and the rule would not apply.
  ExpectError(service_->SetManagedUserEnabled(D(), &root_, " ROOT ", false, src_), ErrorKind::other,
              "cannot disable your own account");
  // Disabling is held to a comparison of rights that enabling is not, yet both report an unknown
  // account in the same way.
  ExpectError(service_->SetManagedUserEnabled(D(), &root_, "nobody", false, src_), ErrorKind::not_found, "not found");
  ExpectError(service_->SetManagedUserEnabled(D(), &root_, "nobody", true, src_), ErrorKind::not_found, "not found");

  ASSERT_TRUE(service_->SetManagedUserEnabled(D(), &root_, "Bob", false, src_));
  EXPECT_FALSE(store_->GetAdminUserByUsername(D(), "bob")->enabled);
  ExpectLastAudit("admin.users.set_enabled", "admin_user", "bob", "enabled=false");
  ASSERT_TRUE(service_->SetManagedUserEnabled(D(), &root_, "root", true, src_)) << "enabling oneself is allowed";
  ExpectLastAudit("admin.users.set_enabled", "admin_user", "root", "enabled=true");
}

TEST_F(AuthAdminTest, ResetPassword) {
  ExpectError(service_->ResetManagedUserPassword(D(), &root_, "bob", "  ", src_), ErrorKind::other,
              "username and new password are required");
  ExpectError(service_->ResetManagedUserPassword(D(), &root_, "b!b", "a-good-password", src_), ErrorKind::other,
              kNameRule);
  ExpectError(service_->ResetManagedUserPassword(D(), &root_, "bob", "short", src_), ErrorKind::other,
              "password must be at least 12 characters");
  // bcrypt takes no more than 72 bytes of input, so a longer password has to be refused rather
  // than cut short without notice.
  ExpectError(service_->ResetManagedUserPassword(D(), &root_, "bob", std::string(100, 'z'), src_), ErrorKind::other,
              "password must be at most 72 bytes");
  ExpectError(service_->ResetManagedUserPassword(D(), &root_, "nobody", "a-good-password", src_),
              ErrorKind::not_found, "not found");

  ASSERT_TRUE(service_->ResetManagedUserPassword(D(), &root_, " BOB ", " a-good-password ", src_));
  // SetUp made bob without this flag, so it can only come from the reset.
  EXPECT_TRUE(store_->GetAdminUserByUsername(D(), "bob")->force_reset);
  ExpectLastAudit("admin.users.reset_password", "admin_user", "bob", "password reset with forced rotation");
  // The login itself succeeds with the new password. The forced rotation shows in must_rotate,
  // which makes the permission checks fail until it is cleared.
  auto r = service_->Login(D(), "bob", "a-good-password", "", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->must_rotate);
}

TEST_F(AuthAdminTest, UserManagerCannotTakeOverOrLockOutAStrongerAccount) {
  // umgr holds only admin.users.manage: root (superadmin) and bob (instance rights) hold more.
  for (const std::string target : {"root", "bob"}) {
    SCOPED_TRACE(target);
    ExpectError(service_->ResetManagedUserPassword(D(), &um_, target, "a-good-password", src_), ErrorKind::forbidden,
                "forbidden");
    // Disabling is guarded like the reset, since it would let a weaker manager shut out a stronger
    // account.
    ExpectError(service_->SetManagedUserEnabled(D(), &um_, target, false, src_), ErrorKind::forbidden, "forbidden");
    // Both attempts must leave the account as SetUp made it: enabled and not marked for rotation.
    EXPECT_TRUE(store_->GetAdminUserByUsername(D(), target)->enabled);
    EXPECT_FALSE(store_->GetAdminUserByUsername(D(), target)->force_reset);
  }
  // A grant at mode scope of a permission the caller lacks counts too.
  MakeUser("scoped", "");
  // MakeUser can grant at global scope only, so the account starts with no role and the store then
  // narrows "viewer" to mode "dmr". The caller um_ has no instance permission at any scope, so
  // even this narrow grant makes the account the stronger one.
  ASSERT_TRUE(store_->GrantUserRole(D(), "scoped", "viewer"));
  ASSERT_TRUE(store_->SetUserRoleScope(D(), "scoped", "viewer", "mode", "dmr"));
  ExpectError(service_->SetManagedUserEnabled(D(), &um_, "scoped", false, src_), ErrorKind::forbidden, "forbidden");

  // Accounts holding nothing beyond the caller's rights remain manageable, and so does one's own.
  MakeUser("peer", "usermgr");
  MakeUser("plain", "");
  // The peer holds the same role as the caller. Equal rights are no obstacle; only a permission
  // the caller lacks is.
  ASSERT_TRUE(service_->SetManagedUserEnabled(D(), &um_, "peer", false, src_));
  ASSERT_TRUE(service_->ResetManagedUserPassword(D(), &um_, "plain", "a-good-password", src_));
  // The same caller was refused when disabling root above. The comparison of rights applies to
  // disabling and resetting, not to enabling.
  ASSERT_TRUE(service_->SetManagedUserEnabled(D(), &um_, "root", true, src_)) << "enabling takes nothing over";
  // The store now marks umgr for rotation, but um_ is a copy made earlier and still has
  // must_rotate unset.
  ASSERT_TRUE(service_->ResetManagedUserPassword(D(), &um_, "umgr", "a-good-password", src_));
  // The superadmin may reset anyone.
  ASSERT_TRUE(service_->ResetManagedUserPassword(D(), &root_, "bob", "a-good-password", src_));
}

TEST_F(AuthAdminTest, ResetEndsEverySessionOfTheAccount) {
  // Two sessions for the same account, because ending just the latest one would not be enough.
  // Root's session is the control: the reset must leave other accounts signed in.
  auto bob1 = service_->Login(D(), "bob", kPassword, "10.0.0.1", "");
  auto bob2 = service_->Login(D(), "bob", kPassword, "10.0.0.2", "");
  auto root = service_->Login(D(), "root", kPassword, "10.0.0.3", "");
  // The tokens are read through these results below, so the test has to stop here if a login
  // failed.
  ASSERT_TRUE(bob1 && bob2 && root);
  ASSERT_TRUE(service_->ResetManagedUserPassword(D(), &root_, "bob", "a-good-password", src_));
  EXPECT_FALSE(service_->AuthenticateSession(D(), bob1->session_token).has_value());
  EXPECT_FALSE(service_->AuthenticateSession(D(), bob2->session_token).has_value());
  EXPECT_TRUE(service_->AuthenticateSession(D(), root->session_token).has_value());
}

TEST_F(AuthAdminTest, ResetThatCannotEndTheSessionsSaysSo) {
  // An administrator resets a password to take an account back; when its sessions live on, the
  // reset must not be reported as done.
  auto bob = service_->Login(D(), "bob", kPassword, "10.0.0.1", "");
  ASSERT_TRUE(bob.has_value());
  // Has to follow the login, so that a live session exists, and precede the reset, whose
  // revocation then aborts. The trigger stays in this test's database from here on.
  BreakSessionRevocation();
  auto s = service_->ResetManagedUserPassword(D(), &root_, "bob", "a-good-password", src_);
  ASSERT_FALSE(s.has_value());
  // Searches for the trigger's text instead of comparing the whole message, which leaves room for
  // context added around it.
  EXPECT_NE(s.error().message().find("sessions locked"), std::string::npos) << s.error().message();
  EXPECT_TRUE(service_->AuthenticateSession(D(), bob->session_token).has_value()) << "the fault arranged holds";
  // The new password is in force all the same, and the change is in the audit trail.
  EXPECT_TRUE(store_->GetAdminUserByUsername(D(), "bob")->force_reset);
  ExpectLastAudit("admin.users.reset_password", "admin_user", "bob", "password reset with forced rotation");
}

TEST_F(AuthAdminTest, PrimaryRole) {
  ExpectError(service_->SetManagedUserPrimaryRole(D(), &root_, "bob", " ", src_), ErrorKind::other,
              "username and role name are required");
  // Setting a primary role replaces the roles held, so giving root "viewer" would take away its
  // own superadmin.
  ExpectError(service_->SetManagedUserPrimaryRole(D(), &root_, "root", "viewer", src_), ErrorKind::other,
              "cannot remove superadmin role from your own account");
  // Naming the role already held is accepted, and the upper case shows that the role name is
  // folded before the rule above is applied.
  ASSERT_TRUE(service_->SetManagedUserPrimaryRole(D(), &root_, "root", "SUPERADMIN", src_));

  // Gives bob a second role, so that the failing call below has something to lose. Had it removed
  // the old roles before looking up the new one, the list would come back empty.
  ASSERT_TRUE(store_->GrantUserRole(D(), "bob", "usermgr"));
  ExpectError(service_->SetManagedUserPrimaryRole(D(), &root_, "bob", "ghosts", src_), ErrorKind::not_found,
              "not found");
  EXPECT_EQ(Roles("bob"), (std::vector<std::string>{"operator", "usermgr"})) << "a missing role changes nothing";

  // A scoped role is replaced as well: operator at mode:dmr and usermgr at global:* both go, and
  // viewer at global:* is all that remains.
  ASSERT_TRUE(store_->SetUserRoleScope(D(), "bob", "operator", "mode", "dmr"));
  ASSERT_TRUE(service_->SetManagedUserPrimaryRole(D(), &root_, "Bob", "Viewer", src_));
  EXPECT_EQ(Assignments("bob"), (std::vector<storage::UserRoleAssignmentRecord>{{"viewer", "global", "*"}}));
  ExpectLastAudit("admin.roles.set_primary", "admin_user", "bob", "role=viewer");
  ExpectError(service_->SetManagedUserPrimaryRole(D(), &root_, "nobody", "viewer", src_), ErrorKind::not_found,
              "not found");
}

TEST_F(AuthAdminTest, GrantAndRevoke) {
  // Bob already holds operator globally from SetUp. Granting it again does not add a second
  // assignment but changes the scope of the first, from global:* to mode:dmr, so this call narrows
  // his rights.
  ASSERT_TRUE(service_->GrantManagedUserRole(D(), &root_, "bob", "operator", " Mode ", "DMR", src_));
  EXPECT_EQ(Assignments("bob"), (std::vector<storage::UserRoleAssignmentRecord>{{"operator", "mode", "dmr"}}));
  ExpectLastAudit("admin.roles.grant", "admin_user", "bob", "role=operator,scope=mode:dmr");

  // The value "dmr" has no meaning for global scope and is replaced by "*". Storing it as given
  // would matter: the evaluator lets a global grant with any other value match nothing.
  ASSERT_TRUE(service_->GrantManagedUserRole(D(), &root_, "bob", "viewer", "global", "dmr", src_));
  ExpectLastAudit("admin.roles.grant", "admin_user", "bob", "role=viewer,scope=global:*");
  // An empty scope type means global for a role grant. A permission policy treats it differently,
  // as none.
  ASSERT_TRUE(service_->GrantManagedUserRole(D(), &root_, "bob", "usermgr", "", "", src_));
  // The list is ordered by role name, not by time of granting: usermgr was granted after viewer
  // but comes before it.
  EXPECT_EQ(Assignments("bob"), (std::vector<storage::UserRoleAssignmentRecord>{
                                    {"operator", "mode", "dmr"}, {"usermgr", "global", "*"}, {"viewer", "global", "*"}}));

  ExpectError(service_->GrantManagedUserRole(D(), &root_, "bob", "viewer", "instance", " ", src_), ErrorKind::other,
              "scope value is required");
  // "none" is a valid scope type for a role's permission policy but not for granting a role to a
  // user.
  ExpectError(service_->GrantManagedUserRole(D(), &root_, "bob", "viewer", "none", "x", src_), ErrorKind::other,
              "invalid scope type");
  ExpectError(service_->GrantManagedUserRole(D(), &root_, "nobody", "viewer", "", "", src_), ErrorKind::not_found,
              "not found");
  ExpectError(service_->GrantManagedUserRole(D(), &root_, "bob", "ghosts", "", "", src_), ErrorKind::not_found,
              "not found");
  // "x" is too short for the pattern and fails as bad input, while "ghosts" is well formed and
  // fails only in the lookup.
  ExpectError(service_->GrantManagedUserRole(D(), &root_, "bob", "x", "", "", src_), ErrorKind::other, kRoleRule);

  // Both names are normalised before the own-account rule is applied, so case and padding make no
  // difference.
  ExpectError(service_->RevokeManagedUserRole(D(), &root_, " Root ", "SuperAdmin", src_), ErrorKind::other,
              "cannot revoke superadmin from your own account");
  ASSERT_TRUE(service_->RevokeManagedUserRole(D(), &root_, "bob", "viewer", src_));
  ExpectLastAudit("admin.roles.revoke", "admin_user", "bob", "role=viewer");
  ASSERT_TRUE(service_->RevokeManagedUserRole(D(), &root_, "bob", "viewer", src_)) << "a role not held";
  ExpectLastAudit("admin.roles.revoke", "admin_user", "bob", "role=viewer");
  // Revoking a role that is not held succeeds, but an account that does not exist is still an
  // error.
  ExpectError(service_->RevokeManagedUserRole(D(), &root_, "nobody", "viewer", src_), ErrorKind::not_found,
              "not found");
  ExpectError(service_->RevokeManagedUserRole(D(), &root_, "bob", "", src_), ErrorKind::other,
              "username and role name are required");
}

TEST_F(AuthAdminTest, Listings) {
  auto names = service_->ListManagedUserRoleNames(D(), &root_, " BOB ");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"operator"});
  // For role names, an unknown account gives an empty list and not a not_found error, so a caller
  // cannot tell it from an account without roles. An empty name is refused all the same.
  auto unknown = service_->ListManagedUserRoleNames(D(), &root_, "nobody");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
  ExpectError(AsStatus(service_->ListManagedUserRoleNames(D(), &root_, "")), ErrorKind::other,
              "username is required");
  auto assignments = service_->ListManagedUserRoleAssignments(D(), &root_, "bob");
  ASSERT_TRUE(assignments.has_value());
  ASSERT_EQ(assignments->size(), 1u);
  EXPECT_EQ((*assignments)[0].role_name, "operator");
  EXPECT_EQ((*assignments)[0].scope_type, "global");
  EXPECT_EQ((*assignments)[0].scope_value, "*");

  // A second role, because the user listing has room for one role name and must choose between the
  // two.
  ASSERT_TRUE(store_->GrantUserRole(D(), "bob", "viewer"));
  // Called as um_, which shows that admin.users.manage alone is enough to list the accounts.
  auto users = service_->ListManagedUsers(D(), &um_);
  ASSERT_TRUE(users.has_value());
  std::vector<std::string> order;
  for (const auto& u : *users) order.push_back(u.username);
  // Sorted by name. "admin" is the bootstrap account that comes with the opened store, not one
  // made in SetUp, and the indexes 0 and 1 used below rely on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"admin", "bob", "root", "umgr"}));
  // Refers into the list that is assigned anew further down, so it must not be read after that
  // point.
  const ManagedUser& bob = (*users)[1];
  EXPECT_EQ(bob.role, "operator") << "the role that sorts first";
  // Bob has not logged in yet, and that is reported as an empty string.
  EXPECT_EQ(bob.last_login_at, "");
  EXPECT_TRUE(bob.enabled);
  EXPECT_TRUE((*users)[0].force_reset) << "the bootstrap account must rotate";

  // Serves two checks: it fills in bob's last login time, and it writes the audit row expected to
  // be the newest at the end of this test. Another audited call placed after it would break the
  // second.
  ASSERT_TRUE(service_->Login(D(), "bob", kPassword, "", ""));
  users = service_->ListManagedUsers(D(), &um_);
  ASSERT_TRUE(users.has_value());
  const std::string& at = (*users)[1].last_login_at;
  // Only the shape is checked: a date of 10 characters, 'T', a time of 8 and 'Z' make 20, which
  // puts the 'T' at index 10.
  ASSERT_EQ(at.size(), 20u) << at;
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(at[10], 'T');

  auto roles = service_->ListManagedRoles(D(), &root_);
  ASSERT_TRUE(roles.has_value());
  std::vector<std::string> role_names;
  for (const auto& r : *roles) role_names.push_back(r.name);
  EXPECT_EQ(role_names, (std::vector<std::string>{"operator", "superadmin", "usermgr", "viewer"}));

  // A limit of 0 and a negative offset are neither refused nor taken literally: rows still come
  // back, starting from the newest.
  auto events = service_->ListAuditEvents(D(), &root_, 0, -5);
  ASSERT_TRUE(events.has_value());
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->front().action, "admin.auth.login") << "newest first";
  EXPECT_EQ(events->front().actor_username, "bob");
  EXPECT_EQ(events->front().created_at.size(), 20u);
  EXPECT_EQ(events->front().created_at.back(), 'Z');
}

TEST_F(AuthAdminTest, RolesAndPolicies) {
  ASSERT_TRUE(service_->CreateManagedRole(D(), &root_, "  Ops.Team ", "  night shift  ", src_));
  ExpectLastAudit("admin.roles.create", "role", "ops.team", "role created");
  // Folded to lower case this is the name created above, so the store has to report a duplicate.
  auto dup = service_->CreateManagedRole(D(), &root_, "OPS.TEAM", "", src_);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().message().starts_with("create role: ")) << dup.error().message();
  ExpectError(service_->CreateManagedRole(D(), &root_, " ", "", src_), ErrorKind::other, "role name is required");
  ExpectError(service_->CreateManagedRole(D(), &root_, "o", "", src_), ErrorKind::other, kRoleRule);

  auto policies = service_->ListManagedRolePermissionPolicies(D(), &root_, " OPS.team ");
  ASSERT_TRUE(policies.has_value());
  // A role without any policy still lists six entries, each disabled with scope "none" and an
  // empty value, so callers need not treat a missing permission as a special case.
  ASSERT_EQ(policies->size(), 6u);
  for (const auto& p : *policies) {
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.scope_type, "none");
    EXPECT_EQ(p.scope_value, "");
  }
  // Unlike the listing of a user's roles, an unknown role is an error here and not an empty list.
  auto missing = service_->ListManagedRolePermissionPolicies(D(), &root_, "ghosts");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
  ExpectError(AsStatus(service_->ListManagedRolePermissionPolicies(D(), &root_, "")), ErrorKind::other,
              "role name is required");

  ASSERT_TRUE(
      service_->SetManagedRolePermissionPolicy(D(), &root_, "ops.team", " Admin.Instances.View ", "MODE", "DMR", src_));
  // The audit text leaves out the "admin." prefix of the permission and shows the scope after
  // normalisation.
  ExpectLastAudit("admin.roles.set_permission_policy", "role", "ops.team", "permission=instances.view,scope=mode:dmr");
  ASSERT_TRUE(service_->SetManagedRolePermissionPolicy(D(), &root_, "ops.team", "admin.audit.view", "global", "x", src_));
  ExpectLastAudit("admin.roles.set_permission_policy", "role", "ops.team", "permission=audit.view,scope=global:*");
  // The earlier result is a copy, so the list has to be fetched again to show the two policies
  // just set.
  policies = service_->ListManagedRolePermissionPolicies(D(), &root_, "ops.team");
  ASSERT_TRUE(policies.has_value());
  int enabled = 0;
  for (const auto& p : *policies) {
    if (p.permission == "admin.instances.view") {
      EXPECT_TRUE(p.enabled);
      EXPECT_EQ(p.scope_type, "mode");
      EXPECT_EQ(p.scope_value, "dmr");
    }
    if (p.permission == "admin.audit.view") {
      EXPECT_EQ(p.scope_value, "*");
    }
    // Adds 1 for each enabled entry. The total of 2 proves that setting two policies left the
    // other four disabled.
    enabled += p.enabled;
  }
  EXPECT_EQ(enabled, 2);

  // For a policy, an empty scope type means none, which withdraws the permission; for a role grant
  // the same input means global. The audit text ends in a bare colon because a scope of none has
  // no value.
  ASSERT_TRUE(service_->SetManagedRolePermissionPolicy(D(), &root_, "ops.team", "admin.instances.view", "", "", src_));
  ExpectLastAudit("admin.roles.set_permission_policy", "role", "ops.team", "permission=instances.view,scope=none:");

  struct Case {
    std::string role, permission, type, value;
    ErrorKind kind;
    std::string message;
  };
  // The role "ops.team" exists from the calls above, so a row that names it fails for its other
  // arguments. "MODE " must be trimmed and folded before the check for a missing value, or it
  // would be reported as an invalid type. The last row shows that even withdrawing a permission
  // needs an existing role.
  const std::vector<Case> cases = {
      {"", "admin.audit.view", "global", "", ErrorKind::other, "role name and permission name are required"},
      {"ops.team", " ", "global", "", ErrorKind::other, "role name and permission name are required"},
      {"o!", "admin.audit.view", "global", "", ErrorKind::other, kRoleRule},
      {"ops.team", "admin.audit.view", "team", "x", ErrorKind::other, "invalid scope type"},
      {"ops.team", "admin.audit.view", "MODE ", "", ErrorKind::other, "scope value is required for mode/instance"},
      {"ops.team", "admin.audit.view", "instance", " ", ErrorKind::other, "scope value is required for mode/instance"},
      {"ops.team", "admin.nothing", "global", "", ErrorKind::not_found, "not found"},
      {"ghosts", "admin.audit.view", "none", "", ErrorKind::not_found, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ExpectError(service_->SetManagedRolePermissionPolicy(D(), &root_, c.role, c.permission, c.type, c.value, src_),
                c.kind, c.message);
  }
}

TEST_F(AuthAdminTest, FailedAuditWriteIsLoggedAndDoesNotFailTheChange) {
  // An actor id without an account breaks the audit row's foreign key.
  Identity ghost = root_;
  // The grants copied from root_ still pass the permission check, so the role is created and only
  // the audit row, which refers to this id, can fail.
  ghost.user_id = 999999;
  ASSERT_TRUE(service_->CreateManagedRole(D(), &ghost, "ops", "", src_));
  // The failure has to surface somewhere, since the caller is told of success: the log must carry
  // the operation, the component and the store's own error.
  EXPECT_TRUE(log_.contains({"audit role creation failed", "\"component\":\"auth\"", "create audit event: "}));
  auto roles = store_->ListRoleNames(D());
  ASSERT_TRUE(roles.has_value());
  // Confirms that the role was kept and not undone together with the failed audit row.
  EXPECT_NE(std::find(roles->begin(), roles->end(), "ops"), roles->end());
}

}  // namespace
}  // namespace corvanta::auth
