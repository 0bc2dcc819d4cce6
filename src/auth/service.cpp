/*
 * Supplies the permission guards, the guarded transaction and the audit writing that the login,
 * password and role operations share. A role operation first passes RequireGlobal, which asks the
 * evaluator about the caller's grants. Changes that could cost the last administrator their rights
 * then run through ChangeKeepingAdministrator, and a successful one ends in AuditChange.
 */
#include "auth/service.hpp"

#include "auth/dummy_hash.hpp"
#include "auth/rules.hpp"
#include "storage/store.hpp"

namespace corvanta::auth {

// The throttle is built from *clock_, so clock_ must stay declared before throttle_ in the class:
// members are initialised in declaration order.
Service::Service(std::shared_ptr<storage::Store> store, const logging::Logger& logger, ServiceOptions options)
    : store_(std::move(store)),
      logger_(logger.with({{"component", "auth"}})),
      clock_(options.clock != nullptr ? options.clock : &Clock::real()),
      throttle_(*clock_) {
  // Made before the first request can arrive, so no login pays for it.
  (void)DummyHash();
}

Service::~Service() = default;

LoginMetricsSnapshot Service::LoginMetrics() const {
  // Two separate relaxed loads: good enough for statistics, but the pair need not belong to one
  // instant.
  return {failed_attempts_.load(std::memory_order_relaxed), throttled_attempts_.load(std::memory_order_relaxed)};
}

LoginMetricsSnapshot LoginMetricsOf(const Service* service) {
  return service == nullptr ? LoginMetricsSnapshot{} : service->LoginMetrics();
}

bool Service::Allowed(const Identity* identity, std::string_view permission, const Scope& scope) const {
  if (identity == nullptr || identity->must_rotate) return false;
  return evaluator_.HasPermission(identity->permissions, permission, scope);
}

// The empty Scope is met only by global grants, so a caller with the permission for one mode gets
// forbidden. Unauthorized is kept for a missing identity or store.
Status Service::RequireGlobal(const Identity* identity, std::string_view permission) const {
  if (!store_ || identity == nullptr) return fail(Error::unauthorized());
  if (!Allowed(identity, permission, Scope{})) return fail(Error::forbidden());
  return {};
}

// Each permission of the target must be held by the actor globally. An actor limited to "mode:dmr"
// is therefore refused even when the target's grant has that same scope.
Status Service::RequireNoEscalation(const Deadline& deadline, const Identity& actor,
                                    const storage::AdminUserRecord& target) {
  // One's own account holds nothing the caller does not already have.
  if (target.id == actor.user_id) return {};
  auto grants = store_->ListPermissionGrantsByUserID(deadline, target.id);
  if (!grants) return fail(grants.error());
  for (const auto& g : *grants) {
    if (!evaluator_.HasPermission(actor.permissions, g.permission, Scope{})) return fail(Error::forbidden());
  }
  return {};
}

Status Service::ChangeKeepingAdministrator(const Deadline& deadline,
                                           const std::function<Status(storage::Tx&)>& change) {
  // The change runs first and the accounts are read through the same transaction, so the test
  // judges the state the change would leave.
  return store_->WithTx(deadline, [&](storage::Tx& tx) -> Status {
    if (auto s = change(tx); !s) return s;
    auto accounts = store_->ListEnabledAccountGrants(tx);
    if (!accounts) return fail(accounts.error());
    for (const auto& [user_id, grants] : *accounts) {
      std::vector<PermissionGrant> held;
      held.reserve(grants.size());
      for (const auto& g : grants) held.push_back({g.permission, g.scope_type, g.scope_value});
      // One account must hold both permissions; two accounts with one each do not count.
      if (evaluator_.HasPermission(held, kPermUsersManage, Scope{}) &&
          evaluator_.HasPermission(held, kPermRolesManage, Scope{})) {
        return {};
      }
    }
    return fail(std::string(kLastAdministratorMessage));
  });
}

Status Service::EndSessionsOfUser(const Deadline& deadline, std::int64_t user_id,
                                  std::string_view keep_token_hash) {
  auto ended = store_->RevokeUserSessions(deadline, user_id, keep_token_hash);
  // Logged here and also returned, so callers can finish their audit row before reporting it.
  if (!ended) logger_.warn("end sessions failed", {{"user_id", user_id}, logging::err(ended.error())});
  return ended;
}

void Service::Audit(const Deadline& deadline, const storage::AuditEventRecord& event, std::string_view warning) {
  auto s = store_->CreateAuditEvent(deadline, event);
  // An empty warning means a failed write stays silent, as AuditLogin chooses.
  if (!s && !warning.empty()) logger_.warn(warning, {logging::err(s.error())});
}

void Service::AuditChange(const Deadline& deadline, const Identity& actor, std::string_view action,
                          std::string_view resource_type, std::string_view resource_id, std::string_view details,
                          std::string_view source, std::string_view warning) {
  storage::AuditEventRecord e;
  e.actor_user_id = actor.user_id;
  e.action = action;
  e.resource_type = resource_type;
  e.resource_id = resource_id;
  e.result = "success";
  e.source_ip = source;
  e.details = details;
  Audit(deadline, e, warning);
}

// The name goes into resource_id because refused logins pass 0 as the actor.
void Service::AuditLogin(const Deadline& deadline, std::int64_t actor, std::string_view username,
                         std::string_view result, std::string_view details, std::string_view source) {
  storage::AuditEventRecord e;
  e.actor_user_id = actor;
  e.action = "admin.auth.login";
  e.resource_type = "auth";
  e.resource_id = username;
  e.result = result;
  e.source_ip = source;
  e.details = details;
  Audit(deadline, e, {});
}

}  // namespace corvanta::auth
