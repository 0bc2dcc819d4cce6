#pragma once
// The rows the store hands out and takes in. Plain values: a caller owns every record it gets
// and may keep it as long as it likes. Texts are stored and returned byte for byte (quotes,
// semicolons, non-ASCII bytes and all); the store validates no value, its callers do.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/instance.hpp"

namespace corvanta::storage {

// ---- instances --------------------------------------------------------------------------

// One row of `instances`. (mode, instance) is the key, matched exactly, letter case included.
struct InstanceRecord {
  std::string mode;      // the mode key: "dmr", "dstar", "m17", "nxdn", "p25", "ysf", "qelb"
  std::string instance;  // the instance name
  bool enabled = true;
  InstanceState state = InstanceState::stopped;  // unknown stored texts read as stopped
};

// The per-mode settings records live in each mode's storage file (storage/<mode>_settings.hpp).

// ---- accounts, roles, grants ------------------------------------------------------------

struct AdminUserRecord {
  std::int64_t id = 0;
  std::string username;
  std::string password_hash;  // bcrypt
  bool enabled = false;
  bool force_reset = false;  // the account must change its password before anything else
  std::optional<WallTime> last_login_at;  // UTC; absent when the account never logged in
};

struct PermissionRecord {
  std::string name;
  std::string description;
};

// One scope of one permission of a role; a permission not mapped to the role appears once
// with enabled=false, scope_type "none" and an empty scope_value.
struct RolePermissionPolicyRecord {
  std::string permission;
  std::string description;
  bool enabled = false;
  std::string scope_type;
  std::string scope_value;
};

// One effective grant: a permission at a scope ("global" "*", "mode" <key>, "instance" <name>).
struct PermissionGrantRecord {
  std::string permission;
  std::string scope_type;
  std::string scope_value;

  bool operator==(const PermissionGrantRecord&) const = default;
};

// One role of an account with one scope of that assignment ("global" "*" when it has none).
struct UserRoleAssignmentRecord {
  std::string role_name;
  std::string scope_type;
  std::string scope_value;

  bool operator==(const UserRoleAssignmentRecord&) const = default;
};

// ---- sessions and audit -----------------------------------------------------------------

// A live session: not revoked, account enabled, not yet expired.
struct SessionRecord {
  std::int64_t user_id = 0;
  std::string username;  // the account's current name
  WallTime expires_at{};
  bool force_reset = false;
};

// What a writer hands to CreateAuditEvent. actor_user_id 0 means no acting account.
struct AuditEventRecord {
  std::int64_t actor_user_id = 0;
  std::string action;
  std::string resource_type;
  std::string resource_id;
  std::string result;
  std::string source_ip;
  std::string details;
};

// What ListAuditEvents returns.
struct AuditEventListRecord {
  std::int64_t id = 0;
  std::string actor_username;  // empty when the row has no actor
  std::string action;
  std::string resource_type;
  std::string resource_id;
  std::string result;
  std::string source_ip;
  std::string details;
  WallTime created_at{};  // UTC, whole seconds
};

}  // namespace corvanta::storage
