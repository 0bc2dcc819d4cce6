#pragma once
// The authentication and authorisation service of one web listener.
//
// Contract for the web layer (which never touches the database itself):
//
// Ownership and lifetime
//   - Each listener builds its own Service over the shared Store (std::shared_ptr, may be
//     null: every operation then refuses as described below). The Service keeps the store
//     alive; the logger is copied; ServiceOptions::clock must outlive the Service.
//   - The throttle table and the two login counters live in memory only, per Service.
//
// Threads and locks
//   - Every operation may be called from any number of request threads at once. The only lock
//     is the throttle table's, held for a check or a record and never across a database call
//     or a bcrypt computation; it nests in no other lock. The counters are atomics.
//
// Errors (core/error.hpp kinds; texts are the system's messages)
//   - ErrorKind::unauthorized ("unauthorized"), ErrorKind::forbidden ("forbidden"),
//     ErrorKind::not_found ("not found": the user, role or permission named does not exist).
//   - Every other error is a rule's bare message ("username must match ^[a-z0-9._-]{3,32}$",
//     "password must be at least 12 characters", ...) or a storage step's wrapped message
//     ("create admin user: ..."), of kind other (or deadline when the deadline passed).
//   - Suggested statuses: not_found 404, forbidden 403, unauthorized 401, anything else 400.
//
// Per request
//   - Token: SessionTokenFromHeaders(authorization, cookie) in auth/token.hpp (Bearer header
//     first, then the cor_admin_session cookie).
//   - Identity step: IdentifyRequest(deadline, authorization, cookie) gives the Identity to keep
//     under kIdentityContextKey, or nothing; it never refuses and logs nothing for a bad token.
//   - Guards: CheckPermission(service, identity, permission, scope) in auth/guard.hpp tells
//     whether to continue or which status and exact JSON body to answer.
//
// Password changes end sessions: an administrator's reset ends every session of the account,
// an own change or rotation every session but the caller's (Identity::session_token_hash).
// When the sessions cannot be ended the new password stays in force and is audited, and the
// store's error is returned: the caller must not take the old sessions for ended.
//
// Identities are passed as pointers: nullptr means "no identity" (the operation then refuses
// with unauthorized). Times are UTC instants; the *_at texts of the result records are RFC 3339
// UTC with whole seconds ("2026-03-01T17:04:05Z"), empty when absent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity.hpp"
#include "auth/permission.hpp"
#include "auth/throttle.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"

namespace corvanta::storage {
class Store;
class Tx;
struct AuditEventRecord;
struct AdminUserRecord;
}  // namespace corvanta::storage

namespace corvanta::auth {

struct LoginResult {
  std::string session_token;  // handed to the client once (as the cookie), never stored
  WallTime expires_at{};      // login time + 12 hours
  std::string username;       // as stored
  bool must_rotate = false;   // the account must set a new password before anything else
};

struct LoginMetricsSnapshot {
  std::uint64_t failed_attempts = 0;
  std::uint64_t throttled_attempts = 0;
};

struct ManagedUser {
  std::string username;
  bool enabled = false;
  bool force_reset = false;
  std::string last_login_at;  // empty when the account never logged in
  std::string role;           // the first role name in name order; empty without roles
};

struct ManagedRole {
  std::string name;
};

struct ManagedRoleAssignment {
  std::string role_name;
  std::string scope_type;
  std::string scope_value;
};

struct ManagedRolePermissionPolicy {
  std::string permission;
  std::string description;
  bool enabled = false;
  std::string scope_type;  // "none" with an empty value when the role lacks the permission
  std::string scope_value;
};

struct AuditEvent {
  std::int64_t id = 0;
  std::string actor_username;  // empty without actor
  std::string action;
  std::string resource_type;
  std::string resource_id;
  std::string result;
  std::string source_ip;
  std::string details;
  std::string created_at;
};

struct ServiceOptions {
  // Source of the session expiry and of the throttle's time. Must outlive the Service. Tests
  // pass a ManualClock (and the same one to the Store, whose expiry check reads its own).
  const Clock* clock = &Clock::real();
};

class Service {
 public:
  static constexpr std::chrono::hours kSessionTTL{12};

  // Adds component=auth to the logger. Cannot fail. The first Service of the process makes the
  // dummy bcrypt hash (a process that cannot make it stops at once).
  Service(std::shared_ptr<storage::Store> store, const logging::Logger& logger, ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::shared_ptr<storage::Store>& store() const { return store_; }

  // ---- login and own account ----------------------------------------------------------------

  // The name is lower-cased and trimmed, the password used as sent. Empty name or password,
  // a throttled attempt, an unknown or disabled account and a wrong password: unauthorized
  // (every path past the throttle costs one bcrypt comparison). No store: "auth service
  // unavailable". Storage failures other than not found are returned unchanged. Every attempt
  // past the empty-input check is audited.
  Result<LoginResult> Login(const Deadline& deadline, std::string_view username, std::string_view password,
                            std::string_view source, std::string_view user_agent);

  // Revokes the token's session (an unknown token is no error). Empty token: unauthorized.
  // Audited when an identity is given.
  Status Logout(const Deadline& deadline, std::string_view token, const Identity* identity,
                std::string_view source);

  // Sets a new password without the current one; only for an identity that must rotate
  // (forbidden otherwise). Password rules, "new password cannot match bootstrap default",
  // "new password must differ from current password" (compared with the stored hash; an
  // account that is gone is unauthorized), "hash new password: ...". Clears the forced-reset
  // flag and ends the account's other sessions (the caller's own stays). Stored only while the
  // account still must rotate: a rotation that finds the flag cleared by another one stored
  // meanwhile stores nothing and is forbidden too.
  Status RotateBootstrapPassword(const Deadline& deadline, const Identity* identity,
                                 std::string_view new_password, std::string_view source);

  // In this order: unauthorized without identity; forbidden while the identity must rotate;
  // "current and new passwords are required"; the password rules; "new password must differ
  // from current password"; unauthorized for an unknown account or a wrong current password.
  // Ends the account's other sessions (the caller's own stays).
  Status ChangeOwnPassword(const Deadline& deadline, const Identity* identity, std::string_view current_password,
                           std::string_view new_password, std::string_view source);

  LoginMetricsSnapshot LoginMetrics() const;

  // ---- identity and permissions ---------------------------------------------------------------

  // The Identity of a live session. Empty token, unknown, revoked or expired session, disabled
  // account: unauthorized; other storage errors unchanged. Stamps the session's last use (a
  // failure is only logged as "touch session failed"). Grants and the rotation flag are read
  // fresh at every call.
  Result<Identity> AuthenticateSession(const Deadline& deadline, std::string_view token);

  // The identity step of a listener: the token of the request's headers (see
  // SessionTokenFromHeaders) authenticated, or nothing on any failure (never logged here).
  std::optional<Identity> IdentifyRequest(const Deadline& deadline, std::string_view authorization_header,
                                          std::string_view cookie_header);

  // False without identity or while it must rotate its password; else the evaluator's answer.
  bool Allowed(const Identity* identity, std::string_view permission, const Scope& scope) const;

  // ---- user, role and policy administration ------------------------------------------------------
  // Each checks its permission at global scope first (unauthorized without identity, forbidden
  // without the permission or while the identity must rotate), then normalises names (lower
  // case, trimmed), then applies its rules. Changes are audited; a failed audit write is
  // logged as a warning and never fails the operation.
  //
  // Disabling an account, granting, revoking or setting a role and changing a role policy are
  // refused, after their own rules, with kLastAdministratorMessage (auth/rules.hpp) when they
  // would leave no enabled account holding both admin.users.manage and admin.roles.manage at
  // global scope; the change and that check run in one transaction.

  // [admin.users.manage]
  Result<std::vector<ManagedUser>> ListManagedUsers(const Deadline& deadline, const Identity* identity);
  // [admin.users.manage, then admin.roles.manage] The account is created enabled, must change its
  // password, and holds the role at global scope.
  Status CreateManagedUser(const Deadline& deadline, const Identity* identity, std::string_view username,
                           std::string_view password, std::string_view role_name, std::string_view source);
  // [admin.users.manage] Disabling refuses one's own account, and an account holding a permission
  // the caller does not hold at global scope (forbidden).
  Status SetManagedUserEnabled(const Deadline& deadline, const Identity* identity, std::string_view username,
                               bool enabled, std::string_view source);
  // [admin.users.manage] Refuses (forbidden) an account holding a permission the caller does not
  // hold at global scope. Marks the account for a forced reset and ends all its sessions; a reset
  // of the caller's own account keeps the calling session, which must then rotate.
  Status ResetManagedUserPassword(const Deadline& deadline, const Identity* identity, std::string_view username,
                                  std::string_view new_password, std::string_view source);
  // [admin.roles.manage] The account ends up holding exactly that role at global scope.
  Status SetManagedUserPrimaryRole(const Deadline& deadline, const Identity* identity, std::string_view username,
                                   std::string_view role_name, std::string_view source);
  // [admin.roles.manage] Scope type "global" (default), "mode" or "instance".
  Status GrantManagedUserRole(const Deadline& deadline, const Identity* identity, std::string_view username,
                              std::string_view role_name, std::string_view scope_type, std::string_view scope_value,
                              std::string_view source);
  // [admin.roles.manage]
  Status RevokeManagedUserRole(const Deadline& deadline, const Identity* identity, std::string_view username,
                               std::string_view role_name, std::string_view source);
  // [admin.roles.manage] An unknown user gives an empty list.
  Result<std::vector<std::string>> ListManagedUserRoleNames(const Deadline& deadline, const Identity* identity,
                                                            std::string_view username);
  Result<std::vector<ManagedRoleAssignment>> ListManagedUserRoleAssignments(const Deadline& deadline,
                                                                            const Identity* identity,
                                                                            std::string_view username);
  // [admin.roles.manage]
  Result<std::vector<ManagedRole>> ListManagedRoles(const Deadline& deadline, const Identity* identity);
  Status CreateManagedRole(const Deadline& deadline, const Identity* identity, std::string_view role_name,
                           std::string_view description, std::string_view source);
  // [admin.roles.manage] An unknown role gives not_found.
  Result<std::vector<ManagedRolePermissionPolicy>> ListManagedRolePermissionPolicies(const Deadline& deadline,
                                                                                     const Identity* identity,
                                                                                     std::string_view role_name);
  // [admin.roles.manage] Scope type "none" (default) removes the permission from the role.
  Status SetManagedRolePermissionPolicy(const Deadline& deadline, const Identity* identity,
                                        std::string_view role_name, std::string_view permission,
                                        std::string_view scope_type, std::string_view scope_value,
                                        std::string_view source);
  // [admin.audit.view] Newest first; limit <= 0 means 100, above 500 means 500; offset >= 0.
  Result<std::vector<AuditEvent>> ListAuditEvents(const Deadline& deadline, const Identity* identity,
                                                  std::int64_t limit, std::int64_t offset);

 private:
  // Unauthorized without store or identity, forbidden unless `permission` is held globally.
  Status RequireGlobal(const Identity* identity, std::string_view permission) const;
  // Forbidden when the target holds a permission the actor does not hold at global scope.
  Status RequireNoEscalation(const Deadline& deadline, const Identity& actor,
                             const storage::AdminUserRecord& target);
  // Runs `change` in one store transaction, then refuses it (rolled back, kLastAdministratorMessage)
  // when no enabled account is left holding both user and role management at global scope. The
  // transaction takes the database's write lock first, so of two changes that would each remove
  // one of the last two administrators, the second sees the first and is refused. Errors of
  // `change` come back unchanged.
  Status ChangeKeepingAdministrator(const Deadline& deadline, const std::function<Status(storage::Tx&)>& change);
  // Ends the account's sessions, all but the one of `keep_token_hash` (empty: all of them).
  // A failure is logged and returned.
  Status EndSessionsOfUser(const Deadline& deadline, std::int64_t user_id, std::string_view keep_token_hash);
  // Writes one audit row; a failure logs `warning` (nothing when `warning` is empty).
  void Audit(const Deadline& deadline, const storage::AuditEventRecord& event, std::string_view warning);
  void AuditChange(const Deadline& deadline, const Identity& actor, std::string_view action,
                   std::string_view resource_type, std::string_view resource_id, std::string_view details,
                   std::string_view source, std::string_view warning);
  void AuditLogin(const Deadline& deadline, std::int64_t actor, std::string_view username,
                  std::string_view result, std::string_view details, std::string_view source);

  std::shared_ptr<storage::Store> store_;
  logging::Logger logger_;
  RBACEvaluator evaluator_;
  const Clock* clock_;
  LoginThrottle throttle_;
  std::atomic<std::uint64_t> failed_attempts_{0};
  std::atomic<std::uint64_t> throttled_attempts_{0};
};

// The counters of a Service that may be absent (zeros then).
LoginMetricsSnapshot LoginMetricsOf(const Service* service);

}  // namespace corvanta::auth
