// Administration of roles, role policies and role assignments, and the audit listing.

#include <algorithm>

#include "auth/rules.hpp"
#include "auth/service.hpp"
#include "core/text.hpp"
#include "storage/store.hpp"

namespace corvanta::auth {

namespace {

// Expects both names already normalised, because the pattern admits neither capitals nor blanks.
// The emptiness test runs first so that a missing field is reported as required and not as a
// pattern mismatch; with two bad names only the username is reported.
Status ValidateUserAndRole(std::string_view username, std::string_view role) {
  if (username.empty() || role.empty()) return fail("username and role name are required");
  if (auto s = ValidateManagedName("username", username); !s) return s;
  return ValidateManagedName("role name", role);
}

}  // namespace

// Replaces the roles the user holds by one role at global scope. For example, a user with "viewer"
// and "operator" who is set to "operator" loses "viewer", keeps "operator" and has its scope set
// to global "*", even if it was limited to one mode before.
Status Service::SetManagedUserPrimaryRole(const Deadline& deadline, const Identity* identity,
                                          std::string_view username_in, std::string_view role_in,
                                          std::string_view source) {
  // Must stay first: it also refuses a null identity and an absent store, and the code below
  // dereferences both without testing them again.
  if (auto s = RequireGlobal(identity, kPermRolesManage); !s) return s;
  const std::string username = NormalizeName(username_in);
  const std::string role = NormalizeName(role_in);
  if (auto s = ValidateUserAndRole(username, role); !s) return s;

  auto current = store_->ListUserRoleNames(deadline, username);
  if (!current) return fail(current.error());
  // Stops a superadmin from demoting themselves. It needs the user's present roles, which is why
  // they are read before anything is changed; setting "superadmin" on one's own account passes, as
  // does any change by a caller who does not hold that role.
  if (iequals(username, identity->username) && role != kSuperadminRole &&
      std::any_of(current->begin(), current->end(), [](const std::string& r) { return iequals(r, kSuperadminRole); })) {
    return fail("cannot remove superadmin role from your own account");
  }
  // A missing role must leave the user's roles as they were.
  auto roles = store_->ListRoleNames(deadline);
  if (!roles) return fail(roles.error());
  // Answered before the transaction starts, so an unknown role revokes nothing.
  if (!RoleExists(*roles, role)) return fail(Error::not_found());

  // The revocations, the grant and the scope share one transaction, and the check for a remaining
  // administrator sees their combined result. Checked step by step, a harmless swap of roles could
  // be refused halfway.
  const Status changed = ChangeKeepingAdministrator(deadline, [&](storage::Tx& tx) -> Status {
    for (const std::string& r : *current) {
      if (iequals(r, role)) continue;
      // A role that has disappeared since the list was read is already in the wanted state, so
      // not_found is passed over; another error ends the change.
      if (auto s = store_->RevokeUserRole(tx, username, r); !s && !s.error().is(ErrorKind::not_found)) return s;
    }
    if (auto s = store_->GrantUserRole(tx, username, role); !s) return s;
    // The grant carries no scope, so the scope is written separately and after it.
    return store_->SetUserRoleScope(tx, username, role, kScopeGlobal, "*");
  });
  if (!changed) return NotFoundOr(changed.error());
  // Reached only once the change has succeeded. A failure to write the audit row is logged with
  // the last argument as its text and does not turn the result into an error.
  AuditChange(deadline, *identity, "admin.roles.set_primary", "admin_user", username, "role=" + role, source,
              "audit set user role failed");
  return {};
}

// Adds a role at a scope and leaves the user's other roles alone. Type and value are normalised
// like names, so " Mode " with "DMR" is stored as "mode" and "dmr" and audited as
// "role=operator,scope=mode:dmr" for the role "operator".
Status Service::GrantManagedUserRole(const Deadline& deadline, const Identity* identity, std::string_view username_in,
                                     std::string_view role_in, std::string_view scope_type_in,
                                     std::string_view scope_value_in, std::string_view source) {
  if (auto s = RequireGlobal(identity, kPermRolesManage); !s) return s;
  const std::string username = NormalizeName(username_in);
  const std::string role = NormalizeName(role_in);
  if (auto s = ValidateUserAndRole(username, role); !s) return s;
  std::string scope_type = NormalizeName(scope_type_in);
  std::string scope_value = NormalizeName(scope_value_in);
  // A missing type means global here, whereas SetManagedRolePermissionPolicy reads it as "none".
  if (scope_type.empty()) scope_type = kScopeGlobal;
  // "none" is refused along with unknown text, because an assignment cannot remove a permission;
  // only a role policy can.
  if (scope_type != kScopeGlobal && scope_type != kScopeMode && scope_type != kScopeInstance) {
    return fail("invalid scope type");
  }
  // A global scope has no narrower value, so whatever the caller sent is replaced: "global" with
  // "dmr" becomes "global:*".
  if (scope_type == kScopeGlobal) {
    scope_value.assign(1, '*');  // not = "*": GCC 12 reports a false -Wrestrict there
  } else if (scope_value.empty()) {
    return fail("scope value is required");
  }

  // A grant can take rights away too, since it also sets the role's scope: giving the sole
  // administrator their role again at "mode:dmr" would leave nobody with global management. Hence
  // it runs under the same check as a revocation.
  const Status changed = ChangeKeepingAdministrator(deadline, [&](storage::Tx& tx) -> Status {
    if (auto s = store_->GrantUserRole(tx, username, role); !s) return s;
    return store_->SetUserRoleScope(tx, username, role, scope_type, scope_value);
  });
  if (!changed) return NotFoundOr(changed.error());
  std::string details = "role=";
  details.append(role).append(",scope=").append(scope_type).append(":").append(scope_value);
  AuditChange(deadline, *identity, "admin.roles.grant", "admin_user", username, details, source,
              "audit role grant failed");
  return {};
}

// Takes one role from a user. Unlike SetManagedUserPrimaryRole, which skips not_found while
// revoking, this returns it to the caller and audits nothing.
Status Service::RevokeManagedUserRole(const Deadline& deadline, const Identity* identity, std::string_view username_in,
                                      std::string_view role_in, std::string_view source) {
  if (auto s = RequireGlobal(identity, kPermRolesManage); !s) return s;
  const std::string username = NormalizeName(username_in);
  const std::string role = NormalizeName(role_in);
  if (auto s = ValidateUserAndRole(username, role); !s) return s;
  // Refused without looking up whether the caller holds the role. The role is already lower case,
  // so a plain comparison is enough for it.
  if (role == kSuperadminRole && iequals(username, identity->username)) {
    return fail("cannot revoke superadmin from your own account");
  }
  const Status revoked = ChangeKeepingAdministrator(
      deadline, [&](storage::Tx& tx) { return store_->RevokeUserRole(tx, username, role); });
  if (!revoked) return NotFoundOr(revoked.error());
  AuditChange(deadline, *identity, "admin.roles.revoke", "admin_user", username, "role=" + role, source,
              "audit role revoke failed");
  return {};
}

// Returns the role names without their scopes; ListManagedUserRoleAssignments gives both.
Result<std::vector<std::string>> Service::ListManagedUserRoleNames(const Deadline& deadline, const Identity* identity,
                                                                   std::string_view username_in) {
  // The guard yields a Status, so its error is wrapped again to fit the Result returned here.
  if (auto s = RequireGlobal(identity, kPermRolesManage); !s) return fail(s.error());
  const std::string username = NormalizeName(username_in);
  if (username.empty()) return fail("username is required");
  if (auto s = ValidateManagedName("username", username); !s) return fail(s.error());
  return store_->ListUserRoleNames(deadline, username);
}

Result<std::vector<ManagedRoleAssignment>> Service::ListManagedUserRoleAssignments(const Deadline& deadline,
                                                                                   const Identity* identity,
                                                                                   std::string_view username_in) {
  if (auto s = RequireGlobal(identity, kPermRolesManage); !s) return fail(s.error());
  const std::string username = NormalizeName(username_in);
  if (username.empty()) return fail("username is required");
  if (auto s = ValidateManagedName("username", username); !s) return fail(s.error());
  auto rows = store_->ListUserRoleAssignments(deadline, username);
  if (!rows) return fail(rows.error());
  std::vector<ManagedRoleAssignment> out;
  out.reserve(rows->size());
  // The braces fill the fields by position, and all three are strings: a changed order here or in
  // the struct would still compile and mix them up. The rows belong to this function, so their
  // strings can be moved out.
  for (auto& r : *rows) out.push_back({std::move(r.role_name), std::move(r.scope_type), std::move(r.scope_value)});
  return out;
}

// Lists the roles in the order the store returns them.
Result<std::vector<ManagedRole>> Service::ListManagedRoles(const Deadline& deadline, const Identity* identity) {
  if (auto s = RequireGlobal(identity, kPermRolesManage); !s) return fail(s.error());
  auto names = store_->ListRoleNames(deadline);
  if (!names) return fail(names.error());
  std::vector<ManagedRole> out;
  out.reserve(names->size());
  for (auto& n : *names) out.push_back({std::move(n)});
  return out;
}

// Needs no ChangeKeepingAdministrator, because adding a role takes no grant from an account. The
// store's error is returned unchanged, without NotFoundOr.
Status Service::CreateManagedRole(const Deadline& deadline, const Identity* identity, std::string_view role_in,
                                  std::string_view description, std::string_view source) {
  if (auto s = RequireGlobal(identity, kPermRolesManage); !s) return s;
  const std::string role = NormalizeName(role_in);
  if (role.empty()) return fail("role name is required");
  if (auto s = ValidateManagedName("role name", role); !s) return s;
  // The description is only trimmed; its letter case is kept, unlike the name's.
  if (auto s = store_->CreateRole(deadline, role, trim(description)); !s) return s;
  AuditChange(deadline, *identity, "admin.roles.create", "role", role, "role created", source,
              "audit role creation failed");
  return {};
}

Result<std::vector<ManagedRolePermissionPolicy>> Service::ListManagedRolePermissionPolicies(
    const Deadline& deadline, const Identity* identity, std::string_view role_in) {
  if (auto s = RequireGlobal(identity, kPermRolesManage); !s) return fail(s.error());
  const std::string role = NormalizeName(role_in);
  if (role.empty()) return fail("role name is required");
  if (auto s = ValidateManagedName("role name", role); !s) return fail(s.error());
  auto rows = store_->ListRolePermissionPolicies(deadline, role);
  if (!rows) return fail(rows.error());
  std::vector<ManagedRolePermissionPolicy> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    // Filled by position like the assignments above, with the description and the enabled flag
    // between permission and scope.
    out.push_back({std::move(r.permission), std::move(r.description), r.enabled, std::move(r.scope_type),
                   std::move(r.scope_value)});
  }
  return out;
}

// Sets the scope at which a role carries one permission. An empty type counts as "none", so
// leaving it out removes the permission from the role.
Status Service::SetManagedRolePermissionPolicy(const Deadline& deadline, const Identity* identity,
                                               std::string_view role_in, std::string_view permission_in,
                                               std::string_view scope_type_in, std::string_view scope_value_in,
                                               std::string_view source) {
  if (auto s = RequireGlobal(identity, kPermRolesManage); !s) return s;
  const std::string role = NormalizeName(role_in);
  const std::string permission = NormalizeName(permission_in);
  if (role.empty() || permission.empty()) return fail("role name and permission name are required");
  if (auto s = ValidateManagedName("role name", role); !s) return s;
  std::string scope_type = NormalizeName(scope_type_in);
  std::string scope_value = NormalizeName(scope_value_in);
  if (scope_type.empty()) scope_type = kScopeNone;
  if (scope_type != kScopeNone && scope_type != kScopeGlobal && scope_type != kScopeMode &&
      scope_type != kScopeInstance) {
    return fail("invalid scope type");
  }
  // Global forces "*", mode and instance demand a value, and "none" passes its value on as given,
  // empty or not.
  if (scope_type == kScopeGlobal) {
    scope_value.assign(1, '*');  // not = "*": GCC 12 reports a false -Wrestrict there
  } else if ((scope_type == kScopeMode || scope_type == kScopeInstance) && scope_value.empty()) {
    return fail("scope value is required for mode/instance");
  }

  // A policy touches the accounts that hold the role, so taking "admin.users.manage" from the only
  // role that supplies it would lock everyone out of user management; the check refuses that.
  const Status set = ChangeKeepingAdministrator(deadline, [&](storage::Tx& tx) {
    return store_->SetRolePermissionPolicy(tx, role, permission, scope_type, scope_value);
  });
  if (!set) return NotFoundOr(set.error());
  std::string_view short_name = permission;
  // Shortens the audit text only; the store has received the full name. Removing
  // "admin.users.manage" is recorded as "permission=users.manage,scope=none:" when no value was
  // sent. The view points into `permission`, which outlives it.
  if (short_name.starts_with("admin.")) short_name.remove_prefix(6);
  std::string details = "permission=";
  details.append(short_name).append(",scope=").append(scope_type).append(":").append(scope_value);
  AuditChange(deadline, *identity, "admin.roles.set_permission_policy", "role", role, details, source,
              "audit role permission policy update failed");
  return {};
}

// Guarded by the audit permission, so managing roles does not by itself open the log. Limit and
// offset go to the store unchanged.
Result<std::vector<AuditEvent>> Service::ListAuditEvents(const Deadline& deadline, const Identity* identity,
                                                         std::int64_t limit, std::int64_t offset) {
  if (auto s = RequireGlobal(identity, kPermAuditView); !s) return fail(s.error());
  auto rows = store_->ListAuditEvents(deadline, limit, offset);
  if (!rows) return fail(rows.error());
  std::vector<AuditEvent> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    // Positional again, with a run of neighbouring strings, so the order must follow AuditEvent
    // exactly. The time leaves as formatted UTC text, not as a time value.
    out.push_back({r.id, std::move(r.actor_username), std::move(r.action), std::move(r.resource_type),
                   std::move(r.resource_id), std::move(r.result), std::move(r.source_ip), std::move(r.details),
                   format_utc_seconds(r.created_at)});
  }
  return out;
}

}  // namespace corvanta::auth
