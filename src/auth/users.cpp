// Administration of accounts: listing, creation, enabling, password reset.

#include "auth/rules.hpp"
#include "auth/service.hpp"
#include "core/text.hpp"
#include "storage/password.hpp"
#include "storage/store.hpp"

namespace corvanta::auth {

Result<std::vector<ManagedUser>> Service::ListManagedUsers(const Deadline& deadline, const Identity* identity) {
  if (auto s = RequireGlobal(identity, kPermUsersManage); !s) return fail(s.error());
  auto users = store_->ListAdminUsers(deadline);
  if (!users) return fail(users.error());
  auto roles = store_->ListAllUserRoleNames(deadline);
  if (!roles) return fail(roles.error());

  std::vector<ManagedUser> out;
  out.reserve(users->size());
  for (auto& u : *users) {
    ManagedUser m;
    m.username = std::move(u.username);
    m.enabled = u.enabled;
    m.force_reset = u.force_reset;
    if (u.last_login_at) m.last_login_at = format_utc_seconds(*u.last_login_at);
    if (auto it = roles->find(m.username); it != roles->end() && !it->second.empty()) m.role = it->second.front();
    out.push_back(std::move(m));
  }
  return out;
}

Status Service::CreateManagedUser(const Deadline& deadline, const Identity* identity, std::string_view username_in,
                                  std::string_view password_in, std::string_view role_in, std::string_view source) {
  if (auto s = RequireGlobal(identity, kPermUsersManage); !s) return s;
  const std::string username = NormalizeName(username_in);
  const std::string_view password = trim(password_in);
  const std::string role = NormalizeName(role_in);
  if (username.empty() || password.empty() || role.empty()) {
    return fail("username, password, and role name are required");
  }
  if (auto s = ValidateManagedName("username", username); !s) return s;
  if (auto s = ValidateManagedName("role name", role); !s) return s;
  if (!Allowed(identity, kPermRolesManage, Scope{})) return fail(Error::forbidden());

  // The role is looked up before the password is judged, and before anything is written.
  auto roles = store_->ListRoleNames(deadline);
  if (!roles) return fail(roles.error());
  if (!RoleExists(*roles, role)) return fail(Error::not_found());

  if (auto s = ValidateNewPassword(password); !s) return s;
  auto hash = storage::HashPassword(password);
  if (!hash) return fail(hash.error().wrap("hash password"));
  if (auto s = store_->CreateAdminUser(deadline, username, *hash, true, true); !s) return s;
  // The account stays when the role cannot be given; the next grant repairs it.
  if (auto s = store_->GrantUserRole(deadline, username, role); !s) return NotFoundOr(s.error());
  if (auto s = store_->SetUserRoleScope(deadline, username, role, kScopeGlobal, "*"); !s) {
    return NotFoundOr(s.error());
  }
  AuditChange(deadline, *identity, "admin.users.create", "admin_user", username,
              "user created with role=" + role + " and forced reset", source, "audit create user failed");
  return {};
}

Status Service::SetManagedUserEnabled(const Deadline& deadline, const Identity* identity, std::string_view username_in,
                                      bool enabled, std::string_view source) {
  if (auto s = RequireGlobal(identity, kPermUsersManage); !s) return s;
  const std::string username = NormalizeName(username_in);
  if (username.empty()) return fail("username is required");
  if (auto s = ValidateManagedName("username", username); !s) return s;
  if (!enabled && iequals(username, identity->username)) return fail("cannot disable your own account");

  if (!enabled) {
    // Disabling locks an account out; it must not reach an account stronger than the caller.
    auto target = store_->GetAdminUserByUsername(deadline, username);
    if (!target) return NotFoundOr(target.error());
    if (auto s = RequireNoEscalation(deadline, *identity, *target); !s) return s;
  }
  // Enabling can only add an administrator; disabling may take away the last one.
  const Status set = enabled ? store_->SetAdminUserEnabled(deadline, username, enabled)
                             : ChangeKeepingAdministrator(deadline, [&](storage::Tx& tx) {
                                 return store_->SetAdminUserEnabled(tx, username, enabled);
                               });
  if (!set) return NotFoundOr(set.error());
  AuditChange(deadline, *identity, "admin.users.set_enabled", "admin_user", username,
              enabled ? "enabled=true" : "enabled=false", source, "audit set user enabled failed");
  return {};
}

Status Service::ResetManagedUserPassword(const Deadline& deadline, const Identity* identity,
                                         std::string_view username_in, std::string_view password_in,
                                         std::string_view source) {
  if (auto s = RequireGlobal(identity, kPermUsersManage); !s) return s;
  const std::string username = NormalizeName(username_in);
  const std::string_view password = trim(password_in);
  if (username.empty() || password.empty()) return fail("username and new password are required");
  if (auto s = ValidateManagedName("username", username); !s) return s;
  if (auto s = ValidateNewPassword(password); !s) return s;

  auto target = store_->GetAdminUserByUsername(deadline, username);
  if (!target) return NotFoundOr(target.error());
  // Setting someone's password is taking over the account: only for accounts that hold
  // nothing the caller lacks.
  if (auto s = RequireNoEscalation(deadline, *identity, *target); !s) return s;
  auto hash = storage::HashPassword(password);
  if (!hash) return fail(hash.error().wrap("hash password"));
  if (auto s = store_->UpdateAdminPassword(deadline, target->id, *hash, false); !s) return s;
  // Whoever held the account's sessions must sign in again with the new password; a reset that
  // leaves them alive is audited (the password did change) but not reported as done. Resetting
  // one's own password keeps the session that asked for it, which must rotate before anything
  // else: ending it too would sign the caller out before its page could show the new password.
  const std::string_view keep = target->id == identity->user_id ? identity->session_token_hash : std::string_view{};
  const Status ended = EndSessionsOfUser(deadline, target->id, keep);
  AuditChange(deadline, *identity, "admin.users.reset_password", "admin_user", username,
              "password reset with forced rotation", source, "audit reset user password failed");
  return ended;
}

}  // namespace corvanta::auth
