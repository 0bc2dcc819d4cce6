#pragma once
// Permission names, scopes, grants and the evaluator that decides whether a list of grants
// satisfies a check. Pure values and pure functions: no lock, no state, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::auth {

// The permission catalogue as stored. The evaluator itself accepts any text.
inline constexpr std::string_view kPermDashboardView = "admin.dashboard.view";
inline constexpr std::string_view kPermInstancesView = "admin.instances.view";
inline constexpr std::string_view kPermInstancesManage = "admin.instances.manage";
inline constexpr std::string_view kPermUsersManage = "admin.users.manage";
inline constexpr std::string_view kPermRolesManage = "admin.roles.manage";
inline constexpr std::string_view kPermAuditView = "admin.audit.view";

// The built-in role that holds every permission at global scope.
inline constexpr std::string_view kSuperadminRole = "superadmin";

// Scope types of a grant. Any other text never matches.
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeMode = "mode";
inline constexpr std::string_view kScopeInstance = "instance";
// Only a role policy may name it: it removes the permission from the role.
inline constexpr std::string_view kScopeNone = "none";

// What a permission is checked against. Either part may be empty; the empty Scope (user, role
// and audit administration) is met only by global grants.
struct Scope {
  std::string mode;      // a mode key ("dmr", "dstar", ...)
  std::string instance;  // an instance name; matched in every mode
};

// One effective grant of an account: a permission at one scope. For "global" the value "*"
// and the empty value both mean "everything"; for "mode" and "instance" "*" means any.
struct PermissionGrant {
  std::string permission;
  std::string scope_type;
  std::string scope_value;

  bool operator==(const PermissionGrant&) const = default;
};

// Decides whether grants satisfy a permission check.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual bool HasPermission(const std::vector<PermissionGrant>& grants, std::string_view permission,
                             const Scope& scope) const = 0;
};

// Role-based evaluation: the first grant of the asked permission whose scope covers the check
// wins. Names, scope types and values compare lower-cased and trimmed; an empty permission
// name never matches.
class RBACEvaluator final : public Evaluator {
 public:
  bool HasPermission(const std::vector<PermissionGrant>& grants, std::string_view permission,
                     const Scope& scope) const override;
};

// Whether one grant covers the already-normalised permission and scope.
bool GrantSatisfies(const PermissionGrant& grant, std::string_view permission, std::string_view mode,
                    std::string_view instance);

}  // namespace corvanta::auth
