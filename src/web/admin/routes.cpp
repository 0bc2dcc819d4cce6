// The route table. Every server gets the same routes; the listener-scope filter decides which
// of them each listener answers. The asset routes are added by the constructor.

#include "auth/permission.hpp"
#include "web/guards.hpp"
#include "web/server.hpp"

namespace corvanta::web {

void healthz(Context& ctx) { ctx.text(200, "text/plain; charset=utf-8", "ok\n"); }

void Server::registerRoutes() {
  auto method = [this](void (Server::*handler)(Context&)) -> Handler {
    return [this, handler](Context& ctx) { (this->*handler)(ctx); };
  };

  router_.add(http::verb::get, "/", {[this](Context& ctx) {
                if (scope_ == ListenerScope::admin) {
                  pages_->renderAdminShell(ctx);
                } else {
                  ctx.redirect(302, "/api/public/v1/docs");
                }
              }});
  router_.add(http::verb::get, "/admin", {[](Context& ctx) { ctx.redirect(307, "/admin/"); }});
  router_.add(http::verb::get, "/healthz", {healthz});
  registerPublicRoutes();

  auto v2 = router_.group("/api/admin/v2");
  v2.add(http::verb::post, "/auth/login", {method(&Server::v2Login)});
  v2.add(http::verb::post, "/auth/logout", {requireAuthenticated(), method(&Server::v2Logout)});
  v2.add(http::verb::post, "/auth/rotate-bootstrap",
         {requireAuthenticated(), method(&Server::v2RotateBootstrapPassword)});
  v2.add(http::verb::get, "/dashboard/summary", {requireAuthenticated(), method(&Server::v2DashboardSummary)});
  v2.add(http::verb::get, "/account/profile", {requireAuthenticated(), method(&Server::v2AccountProfile)});
  v2.add(http::verb::post, "/account/change-password", {requireAuthenticated(), method(&Server::v2ChangePassword)});

  // User, role and audit administration: only global grants pass these guards, and the
  // service checks its own permission again.
  auto global = [this](std::string_view permission) { return RequirePermission(auth_.get(), std::string(permission)); };
  const auto users = auth::kPermUsersManage;
  const auto roles = auth::kPermRolesManage;
  v2.add(http::verb::get, "/users", {global(users), method(&Server::v2ListManagedUsers)});
  v2.add(http::verb::post, "/users", {global(users), method(&Server::v2CreateManagedUser)});
  v2.add(http::verb::post, "/users/:username/role/set", {global(roles), method(&Server::v2SetManagedUserRole)});
  v2.add(http::verb::post, "/users/:username/set-enabled", {global(users), method(&Server::v2SetManagedUserEnabled)});
  v2.add(http::verb::post, "/users/:username/reset-password",
         {global(users), method(&Server::v2ResetManagedUserPassword)});
  v2.add(http::verb::get, "/roles", {global(roles), method(&Server::v2ListManagedRoles)});
  v2.add(http::verb::post, "/roles", {global(roles), method(&Server::v2CreateManagedRole)});
  v2.add(http::verb::get, "/roles/:role/policies", {global(roles), method(&Server::v2ListManagedRolePermissionPolicies)});
  v2.add(http::verb::post, "/roles/:role/policies/set",
         {global(roles), method(&Server::v2SetManagedRolePermissionPolicy)});
  v2.add(http::verb::get, "/users/:username/roles", {global(roles), method(&Server::v2ListManagedUserRoles)});
  v2.add(http::verb::get, "/users/:username/role-assignments",
         {global(roles), method(&Server::v2ListManagedUserRoleAssignments)});
  v2.add(http::verb::post, "/users/:username/roles/grant", {global(roles), method(&Server::v2GrantManagedUserRole)});
  v2.add(http::verb::post, "/users/:username/roles/revoke", {global(roles), method(&Server::v2RevokeManagedUserRole)});
  v2.add(http::verb::get, "/audit/events", {global(auth::kPermAuditView), method(&Server::v2ListAuditEvents)});

  registerInstanceRoutes(v2);

  // Last: the pages look at the API routes above to know which of them can work.
  pages_->Register(router_);
}

}  // namespace corvanta::web
