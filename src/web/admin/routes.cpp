// The route table of the administration API. Every server gets the same routes; the
// listener-scope filter decides which of them each listener answers.

#include "auth/permission.hpp"
#include "web/admin/admin_api.hpp"
#include "web/guards.hpp"

namespace corvanta::web {

// Fills the router with the administration routes. Each route carries a list of handlers that
// Context::next runs from first to last until the context is aborted, so a guard must stand before
// the method it protects.
void AdminAPI::Register(Router& router) {
  // Turns a member function pointer into a Handler. The closure keeps this, so the API object must
  // outlive the router that holds the routes.
  auto method = [this](void (AdminAPI::*handler)(Context&)) -> Handler {
    return [this, handler](Context& ctx) { (this->*handler)(ctx); };
  };

  // Paths below are relative to this prefix: "/users" is served as "/api/admin/v2/users".
  auto v2 = router.group("/api/admin/v2");
  // Login carries no guard, because the caller has no session yet. The other routes added in this
  // method each start with one.
  v2.add(http::verb::post, "/auth/login", {method(&AdminAPI::v2Login)});
  v2.add(http::verb::post, "/auth/logout", {requireAuthenticated(), method(&AdminAPI::v2Logout)});
  v2.add(http::verb::post, "/auth/rotate-bootstrap",
         {requireAuthenticated(), method(&AdminAPI::v2RotateBootstrapPassword)});
  v2.add(http::verb::get, "/dashboard/summary", {requireAuthenticated(), method(&AdminAPI::v2DashboardSummary)});
  v2.add(http::verb::get, "/account/profile", {requireAuthenticated(), method(&AdminAPI::v2AccountProfile)});
  v2.add(http::verb::post, "/account/change-password", {requireAuthenticated(), method(&AdminAPI::v2ChangePassword)});

  // User, role and audit administration: only global grants pass these guards, and the
  // service checks its own permission again.
  auto global = [this](std::string_view permission) { return RequirePermission(auth_, std::string(permission)); };
  // Two separate permissions: one covers the accounts themselves, the other covers roles and who
  // holds them. A user may have either without the other.
  const auto users = auth::kPermUsersManage;
  const auto roles = auth::kPermRolesManage;
  v2.add(http::verb::get, "/users", {global(users), method(&AdminAPI::v2ListManagedUsers)});
  v2.add(http::verb::post, "/users", {global(users), method(&AdminAPI::v2CreateManagedUser)});
  // Although the path lies below "/users", setting a role needs the role permission. With the user
  // permission instead, an account manager could hand out rights.
  v2.add(http::verb::post, "/users/:username/role/set", {global(roles), method(&AdminAPI::v2SetManagedUserRole)});
  v2.add(http::verb::post, "/users/:username/set-enabled", {global(users), method(&AdminAPI::v2SetManagedUserEnabled)});
  v2.add(http::verb::post, "/users/:username/reset-password",
         {global(users), method(&AdminAPI::v2ResetManagedUserPassword)});
  v2.add(http::verb::get, "/roles", {global(roles), method(&AdminAPI::v2ListManagedRoles)});
  v2.add(http::verb::post, "/roles", {global(roles), method(&AdminAPI::v2CreateManagedRole)});
  v2.add(http::verb::get, "/roles/:role/policies", {global(roles), method(&AdminAPI::v2ListManagedRolePermissionPolicies)});
  v2.add(http::verb::post, "/roles/:role/policies/set",
         {global(roles), method(&AdminAPI::v2SetManagedRolePermissionPolicy)});
  // Reading a user's roles and assignments also needs the role permission, like granting and
  // revoking them.
  v2.add(http::verb::get, "/users/:username/roles", {global(roles), method(&AdminAPI::v2ListManagedUserRoles)});
  v2.add(http::verb::get, "/users/:username/role-assignments",
         {global(roles), method(&AdminAPI::v2ListManagedUserRoleAssignments)});
  v2.add(http::verb::post, "/users/:username/roles/grant", {global(roles), method(&AdminAPI::v2GrantManagedUserRole)});
  v2.add(http::verb::post, "/users/:username/roles/revoke", {global(roles), method(&AdminAPI::v2RevokeManagedUserRole)});
  v2.add(http::verb::get, "/audit/events", {global(auth::kPermAuditView), method(&AdminAPI::v2ListAuditEvents)});

  // Instance routes are added to the same group and so share its prefix.
  registerInstanceRoutes(v2);
}

}  // namespace corvanta::web
