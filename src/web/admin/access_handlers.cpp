// User, role, role-policy and audit endpoints of the administration API. One family: each
// handler reads the identity, its path parameter and its body, calls one operation of the
// authentication service (with the client address when it changes something, for the audit
// trail), and answers the result as JSON or the error with the status of its kind. Every rule
// (names, passwords, self-protection, permissions, auditing) is the service's; the handlers add
// the body binding, the role path normalisation and the audit list's query parsing.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/service.hpp"
#include "core/text.hpp"
#include "web/admin/admin_api.hpp"
#include "web/helpers.hpp"
#include "web/request_body.hpp"
#include "web/request_identity.hpp"

namespace corvanta::web {

namespace {

using Json = nlohmann::ordered_json;

// The service reports kinds, not statuses. The kinds exclude each other, so the order of the
// tests only documents which one wins where a message could suggest several.
int statusOfServiceError(const Error& e) {
  if (e.is(ErrorKind::not_found)) return 404;
  if (e.is(ErrorKind::forbidden)) return 403;
  if (e.is(ErrorKind::unauthorized)) return 401;
  return 400;
}

void answerServiceError(Context& ctx, const Error& e) { ctx.abort_with_error(statusOfServiceError(e), e.message()); }

// A change answers 200 {"updated":true}; a creation 201 {"created":true}.
void answerChange(Context& ctx, const Status& st, bool created = false) {
  if (!st) {
    answerServiceError(ctx, st.error());
    return;
  }
  if (created) {
    ctx.json(201, Json{{"created", true}});
  } else {
    ctx.json(200, Json{{"updated", true}});
  }
}

// The role path parameter as the service compares it; the policy listing echoes this form.
std::string rolePathParam(const Context& ctx) { return std::string(trim(to_lower(ctx.param("role")))); }

// A query parameter of the audit list: absent or blank gives `fallback`; otherwise a decimal
// integer of at least `minimum`, else nullopt.
std::optional<std::int64_t> auditQueryNumber(const Context& ctx, std::string_view name, std::int64_t fallback,
                                             std::int64_t minimum) {
  auto raw = ctx.request().query(name);
  std::string_view text = raw ? trim(*raw) : std::string_view{};
  if (text.empty()) return fallback;
  auto v = parseDecimal(text);
  if (!v || *v < minimum) return std::nullopt;
  return v;
}

Json textList(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

}  // namespace

void AdminAPI::v2ListManagedUsers(Context& ctx) {
  auto users = auth_->ListManagedUsers(Deadline::none(), IdentityFromContext(ctx));
  if (!users) {
    answerServiceError(ctx, users.error());
    return;
  }
  Json list = Json::array();
  for (const auto& u : *users) {
    list.push_back(Json{{"username", u.username},
                        {"enabled", u.enabled},
                        {"force_reset", u.force_reset},
                        {"last_login_at", u.last_login_at},
                        {"role", u.role}});
  }
  ctx.json(200, Json{{"users", std::move(list)}});
}

void AdminAPI::v2CreateManagedUser(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  std::string username, password, role_name;
  if (!BindRequestBody(ctx, {bind::Text("username", username), bind::Text("password", password),
                             bind::Text("role_name", role_name)})) {
    return;
  }
  answerChange(ctx,
               auth_->CreateManagedUser(Deadline::none(), identity, username, password, role_name,
                                        ctx.client_address()),
               /*created=*/true);
}

void AdminAPI::v2SetManagedUserRole(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  std::string role_name;
  if (!BindRequestBody(ctx, {bind::Text("role_name", role_name)})) return;
  answerChange(ctx, auth_->SetManagedUserPrimaryRole(Deadline::none(), identity, ctx.param("username"), role_name,
                                                     ctx.client_address()));
}

void AdminAPI::v2SetManagedUserEnabled(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  bool enabled = false;  // a body without the key disables the account
  if (!BindRequestBody(ctx, {bind::Bool("enabled", enabled)})) return;
  answerChange(ctx, auth_->SetManagedUserEnabled(Deadline::none(), identity, ctx.param("username"), enabled,
                                                 ctx.client_address()));
}

void AdminAPI::v2ResetManagedUserPassword(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  std::string new_password;
  if (!BindRequestBody(ctx, {bind::Text("new_password", new_password)})) return;
  answerChange(ctx, auth_->ResetManagedUserPassword(Deadline::none(), identity, ctx.param("username"),
                                                    new_password, ctx.client_address()));
}

void AdminAPI::v2ListManagedRoles(Context& ctx) {
  auto roles = auth_->ListManagedRoles(Deadline::none(), IdentityFromContext(ctx));
  if (!roles) {
    answerServiceError(ctx, roles.error());
    return;
  }
  Json list = Json::array();
  for (const auto& r : *roles) list.push_back(r.name);
  ctx.json(200, Json{{"roles", std::move(list)}});
}

void AdminAPI::v2CreateManagedRole(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  std::string role_name, description;
  if (!BindRequestBody(ctx, {bind::Text("role_name", role_name), bind::Text("description", description)})) return;
  answerChange(ctx, auth_->CreateManagedRole(Deadline::none(), identity, role_name, description, ctx.client_address()),
               /*created=*/true);
}

void AdminAPI::v2ListManagedRolePermissionPolicies(Context& ctx) {
  std::string role = rolePathParam(ctx);
  auto policies = auth_->ListManagedRolePermissionPolicies(Deadline::none(), IdentityFromContext(ctx), role);
  if (!policies) {
    answerServiceError(ctx, policies.error());
    return;
  }
  Json list = Json::array();
  for (const auto& p : *policies) {
    list.push_back(Json{{"permission", p.permission},
                        {"description", p.description},
                        {"enabled", p.enabled},
                        {"scope_type", p.scope_type},
                        {"scope_value", p.scope_value}});
  }
  ctx.json(200, Json{{"role_name", role}, {"policies", std::move(list)}});
}

void AdminAPI::v2SetManagedRolePermissionPolicy(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  std::string permission, scope_type, scope_value;
  if (!BindRequestBody(ctx, {bind::Text("permission", permission), bind::Text("scope_type", scope_type),
                             bind::Text("scope_value", scope_value)})) {
    return;
  }
  answerChange(ctx, auth_->SetManagedRolePermissionPolicy(Deadline::none(), identity, rolePathParam(ctx), permission,
                                                          scope_type, scope_value, ctx.client_address()));
}

void AdminAPI::v2ListManagedUserRoles(Context& ctx) {
  std::string_view username = ctx.param("username");
  auto roles = auth_->ListManagedUserRoleNames(Deadline::none(), IdentityFromContext(ctx), username);
  if (!roles) {
    answerServiceError(ctx, roles.error());
    return;
  }
  ctx.json(200, Json{{"username", username}, {"roles", textList(*roles)}});
}

void AdminAPI::v2ListManagedUserRoleAssignments(Context& ctx) {
  std::string_view username = ctx.param("username");
  auto assignments = auth_->ListManagedUserRoleAssignments(Deadline::none(), IdentityFromContext(ctx), username);
  if (!assignments) {
    answerServiceError(ctx, assignments.error());
    return;
  }
  Json list = Json::array();
  for (const auto& a : *assignments) {
    list.push_back(Json{{"role_name", a.role_name}, {"scope_type", a.scope_type}, {"scope_value", a.scope_value}});
  }
  ctx.json(200, Json{{"username", username}, {"assignments", std::move(list)}});
}

void AdminAPI::v2GrantManagedUserRole(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  std::string role_name, scope_type, scope_value;
  if (!BindRequestBody(ctx, {bind::Text("role_name", role_name), bind::Text("scope_type", scope_type),
                             bind::Text("scope_value", scope_value)})) {
    return;
  }
  answerChange(ctx, auth_->GrantManagedUserRole(Deadline::none(), identity, ctx.param("username"), role_name,
                                                scope_type, scope_value, ctx.client_address()));
}

void AdminAPI::v2RevokeManagedUserRole(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  // The body has the grant's shape; only the role counts here, but the scope members must
  // still be texts.
  std::string role_name, scope_type, scope_value;
  if (!BindRequestBody(ctx, {bind::Text("role_name", role_name), bind::Text("scope_type", scope_type),
                             bind::Text("scope_value", scope_value)})) {
    return;
  }
  answerChange(ctx, auth_->RevokeManagedUserRole(Deadline::none(), identity, ctx.param("username"), role_name,
                                                 ctx.client_address()));
}

void AdminAPI::v2ListAuditEvents(Context& ctx) {
  // The limit is read first, so a request with both wrong reports the limit. No upper bound
  // here: the store caps one page at 500 events.
  auto limit = auditQueryNumber(ctx, "limit", 100, 1);
  if (!limit) {
    ctx.abort_with_error(400, "limit must be a positive integer");
    return;
  }
  auto offset = auditQueryNumber(ctx, "offset", 0, 0);
  if (!offset) {
    ctx.abort_with_error(400, "offset must be a non-negative integer");
    return;
  }
  auto events = auth_->ListAuditEvents(Deadline::none(), IdentityFromContext(ctx), *limit, *offset);
  if (!events) {
    answerServiceError(ctx, events.error());
    return;
  }
  Json list = Json::array();
  for (const auto& e : *events) {
    list.push_back(Json{{"id", e.id},
                        {"actor_username", e.actor_username},
                        {"action", e.action},
                        {"resource_type", e.resource_type},
                        {"resource_id", e.resource_id},
                        {"result", e.result},
                        {"source_ip", e.source_ip},
                        {"details", e.details},
                        {"created_at", e.created_at}});
  }
  ctx.json(200, Json{{"events", std::move(list)}});
}

}  // namespace corvanta::web
