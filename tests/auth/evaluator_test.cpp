/*
 * Pins down when a permission grant satisfies a check, first on the evaluator alone and then
 * through the service and the guard functions. A check passes as soon as one grant fits both the
 * permission and the scope. A pending rotation overrides all grants, and the guards turn a refusal
 * into a 401 or 403 with a fixed JSON body. The evaluator tests need no database; the last test
 * uses the fixture's service with an identity built by hand.
 */
#include <gtest/gtest.h>

#include "auth/guard.hpp"
#include "auth/permission.hpp"
#include "fixture.hpp"

namespace corvanta::auth {
namespace {

// The grant reads permission, scope type, scope value; the scope reads mode, then instance. An
// empty part means the check does not name one.
struct Case {
  PermissionGrant grant;
  std::string permission;
  Scope scope;
  bool want;
};

TEST(AuthEvaluator, ScopeTypesAndValues) {
  const std::string view(kPermInstancesView);
  const std::string manage(kPermInstancesManage);
  // The position of a name in the scope matters: {"", "dmr"} asks for an instance called dmr, so a
  // grant for mode dmr must not match it.
  const std::vector<Case> cases = {
      // global: "*" and empty both cover every scope, the empty one included; another value none.
      {{view, "global", "*"}, view, {}, true},
      {{view, "global", "*"}, view, {"dmr", "alpha"}, true},
      {{view, "global", ""}, view, {}, true},
      {{view, "global", ""}, view, {"ysf", ""}, true},
      {{view, "global", "dmr"}, view, {}, false},
      {{view, "global", "dmr"}, view, {"dmr", ""}, false},
      // mode: needs a mode in the check; "*" or the same mode, any letter case.
      {{manage, "mode", "dmr"}, manage, {"DMR", "alpha"}, true},
      {{manage, "mode", "dmr"}, manage, {"dmr", ""}, true},
      {{manage, "mode", "dmr"}, manage, {}, false},
      {{manage, "mode", "dmr"}, manage, {"ysf", ""}, false},
      {{manage, "mode", "dmr"}, manage, {"", "dmr"}, false},
      {{manage, "mode", "*"}, manage, {"p25", ""}, true},
      {{manage, "mode", "*"}, manage, {}, false},
      {{manage, " MODE ", " DMR "}, manage, {" dmr ", ""}, true},
      // instance: needs an instance; matches that name in every mode.
      {{manage, "instance", "alpha"}, manage, {"ysf", "Alpha"}, true},
      {{manage, "instance", "alpha"}, manage, {"dmr", "alpha"}, true},
      {{manage, "instance", "alpha"}, manage, {"", "alpha"}, true},
      {{manage, "instance", "alpha"}, manage, {"ysf", ""}, false},
      {{manage, "instance", "alpha"}, manage, {"ysf", "beta"}, false},
      {{manage, "instance", "*"}, manage, {"ysf", "beta"}, true},
      // other scope types never match.
      {{view, "none", "*"}, view, {}, false},
      {{view, "none", ""}, view, {"dmr", "alpha"}, false},
      {{view, "team", "*"}, view, {"dmr", "alpha"}, false},
      // permission names fold case and blanks on both sides; another permission never matches.
      {{" ADMIN.INSTANCES.VIEW ", "global", "*"}, view, {}, true},
      {{view, "global", "*"}, "  Admin.Instances.View ", {}, true},
      {{view, "global", "*"}, manage, {}, false},
      {{view, "global", "*"}, "", {}, false},
      {{"", "global", "*"}, "  ", {}, false},
  };
  RBACEvaluator ev;
  for (const auto& c : cases) {
    // Each grant is tried in a list of its own, so a result cannot come from another row's grant.
    EXPECT_EQ(ev.HasPermission({c.grant}, c.permission, c.scope), c.want)
        << "grant (" << c.grant.permission << ", " << c.grant.scope_type << ", " << c.grant.scope_value
        << ") check " << c.permission << " (" << c.scope.mode << ", " << c.scope.instance << ")";
  }
}

TEST(AuthEvaluator, AnyGrantOfTheListSuffices) {
  RBACEvaluator ev;
  std::vector<PermissionGrant> grants = {
      {"admin.audit.view", "global", "*"},
      {"admin.instances.view", "mode", "ysf"},
      {"admin.instances.view", "instance", "alpha"},
  };
  // The first check passes through the mode grant and the second through the instance grant. The
  // third fits neither, and the global scope of the audit grant does not carry over to another
  // permission.
  EXPECT_TRUE(ev.HasPermission(grants, "admin.instances.view", {"ysf", "x"}));
  EXPECT_TRUE(ev.HasPermission(grants, "admin.instances.view", {"dmr", "alpha"}));
  EXPECT_FALSE(ev.HasPermission(grants, "admin.instances.view", {"dmr", "beta"}));
  // An empty scope needs a global grant of this very permission, and the list has none.
  EXPECT_FALSE(ev.HasPermission(grants, "admin.instances.view", {}));
  EXPECT_FALSE(ev.HasPermission({}, "admin.audit.view", {}));
}

class AuthAllowedTest : public testutil::AuthTest {};

TEST_F(AuthAllowedTest, MustRotateFailsEveryCheckAndGuardsAnswerExactBodies) {
  Identity id;
  id.user_id = 1;
  id.username = "admin";
  for (auto p : {kPermDashboardView, kPermInstancesView, kPermInstancesManage, kPermUsersManage, kPermRolesManage,
                 kPermAuditView}) {
    id.permissions.push_back({std::string(p), "global", "*"});
  }
  // The control for what follows: the same grants pass here, so the later refusals can only come
  // from must_rotate.
  EXPECT_TRUE(service_->Allowed(&id, kPermUsersManage, {}));
  EXPECT_FALSE(service_->Allowed(nullptr, kPermUsersManage, {}));

  auto ok = CheckPermission(service_.get(), &id, kPermInstancesManage, {"dmr", "alpha"});
  EXPECT_TRUE(ok.allowed);
  // When access is allowed the guard leaves the status at 0, as there is no error to answer with.
  EXPECT_EQ(ok.status, 0);

  id.must_rotate = true;
  for (auto p : {kPermDashboardView, kPermInstancesView, kPermAuditView}) {
    EXPECT_FALSE(service_->Allowed(&id, p, {})) << p;
    auto g = CheckPermission(service_.get(), &id, p, {"dmr", ""});
    EXPECT_FALSE(g.allowed);
    // The caller is known, so a pending rotation answers 403 and not 401.
    EXPECT_EQ(g.status, 403);
    EXPECT_EQ(g.body, R"({"error":"forbidden","status":403})");
  }

  auto none = CheckPermission(service_.get(), nullptr, kPermInstancesView, {});
  EXPECT_FALSE(none.allowed);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":"authentication required","status":401})");
  EXPECT_EQ(CheckAuthenticated(nullptr).status, 401);
  // The identity is still marked for rotation here. CheckAuthenticated asks only whether there is
  // one, so it passes where every permission check above failed.
  EXPECT_TRUE(CheckAuthenticated(&id).allowed);

  // Without a service nothing is allowed, but a missing identity is still a 401.
  id.must_rotate = false;
  // With the rotation flag cleared, the absent service is the only reason left for the refusal.
  EXPECT_EQ(CheckPermission(nullptr, &id, kPermInstancesView, {}).status, 403);
  EXPECT_EQ(CheckPermission(nullptr, nullptr, kPermInstancesView, {}).status, 401);
}

}  // namespace
}  // namespace corvanta::auth
