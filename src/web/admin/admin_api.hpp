#pragma once
// AdminAPI: the administration API ("/api/admin/v2/..."): login, logout and the own account
// (auth_handlers.cpp), users, roles, role policies and the audit trail (access_handlers.cpp),
// the dashboard summary (dashboard.cpp) and the instance endpoints of every registered mode
// (instances.cpp; each mode's creation in instances_<mode>.cpp). A handler group: it holds the
// listener's authentication service, the application's controller and the cookie setting,
// and nothing per request; Register adds its routes.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity.hpp"
#include "web/admin/instances.hpp"
#include "web/router.hpp"
#include "web/runtime_controller.hpp"

namespace corvanta::auth {
class Service;
}

namespace corvanta::web {

class AdminAPI : public HandlerGroup {
 public:
  // `auth` and `rt` must outlive the group; without `rt` no instance endpoint is routed.
  // `cookie_secure` sets the Secure flag of the session cookie.
  AdminAPI(auth::Service* auth, RuntimeController* rt, bool cookie_secure)
      : auth_(auth), rt_(rt), cookie_secure_(cookie_secure) {}

  // Adds every route below "/api/admin/v2".
  void Register(Router& router) override;

  // Public only so that the table of modes (instances.cpp) can name them; routes call them.
  void v2CreateDMRInstance(Context& ctx);
  void v2CreateDStarInstance(Context& ctx);
  void v2CreateM17Instance(Context& ctx);
  void v2CreateNXDNInstance(Context& ctx);
  void v2CreateP25Instance(Context& ctx);
  void v2CreateYSFInstance(Context& ctx);
  void v2CreateQELBInstance(Context& ctx);

 private:
  // Login, logout and own-account endpoints (auth_handlers.cpp).
  void v2Login(Context& ctx);
  void v2Logout(Context& ctx);
  void v2RotateBootstrapPassword(Context& ctx);
  void v2AccountProfile(Context& ctx);
  void v2ChangePassword(Context& ctx);

  // User, role, role-policy and audit endpoints (access_handlers.cpp).
  void v2ListManagedUsers(Context& ctx);
  void v2CreateManagedUser(Context& ctx);
  void v2SetManagedUserRole(Context& ctx);
  void v2SetManagedUserEnabled(Context& ctx);
  void v2ResetManagedUserPassword(Context& ctx);
  void v2ListManagedRoles(Context& ctx);
  void v2CreateManagedRole(Context& ctx);
  void v2ListManagedRolePermissionPolicies(Context& ctx);
  void v2SetManagedRolePermissionPolicy(Context& ctx);
  void v2ListManagedUserRoles(Context& ctx);
  void v2ListManagedUserRoleAssignments(Context& ctx);
  void v2GrantManagedUserRole(Context& ctx);
  void v2RevokeManagedUserRole(Context& ctx);
  void v2ListAuditEvents(Context& ctx);

  // Dashboard summary (dashboard.cpp).
  void v2DashboardSummary(Context& ctx);
  std::vector<std::string_view> visibleDashboardModes(const auth::Identity* identity) const;

  // Instance endpoints of every registered mode (instances.cpp).
  void registerInstanceRoutes(RouteGroup& v2);
  void v2ListInstances(Context& ctx, const InstanceModeEntry& entry);
  void v2GetInstance(Context& ctx, const InstanceModeEntry& entry);
  void v2GetInstanceConfig(Context& ctx, const InstanceModeEntry& entry);
  void v2UpdateInstanceConfig(Context& ctx, const InstanceModeEntry& entry);
  void v2InstanceAction(Context& ctx, const InstanceModeEntry& entry);
  std::string canonicalInstanceName(const InstanceModeEntry& entry, const std::string& requested);
  std::optional<Refusal> updateListenerRefusal(const InstanceModeEntry& entry, const std::string& name,
                                               const SettingsJSON& config);
  // The shared flow of every creation: name, existence, the mode's checks (all under the
  // instance-change lock), CreateInstance under 5 seconds, then the settings write.
  void createInstance(Context& ctx, const InstanceModeEntry& entry, std::string_view requested, bool enabled,
                      const CreationChecks& checks);
  void createTalkgroupInstance(Context& ctx, std::string_view mode);  // NXDN and P25

  auth::Service* auth_;
  RuntimeController* rt_;
  bool cookie_secure_;
  // Held from the checks of a creation or settings update to its write: the checks of one
  // request then see what every earlier one wrote.
  std::mutex instance_changes_;
};

}  // namespace corvanta::web
