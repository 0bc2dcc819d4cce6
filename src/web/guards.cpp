/*
 * Builds handlers that put an auth decision in front of a route. A guard takes the request's
 * identity, asks the auth functions for a decision and, when refused, writes that decision's
 * answer and aborts the chain; when allowed it just returns.
 */
#include "web/guards.hpp"

#include "auth/guard.hpp"
#include "core/text.hpp"
#include "web/request_identity.hpp"

namespace corvanta::web {

namespace {

void answerDenied(Context& ctx, const auth::GuardDecision& d) {
  ctx.text(d.status, "application/json; charset=utf-8", std::string(d.body));
  ctx.abort();
}

}  // namespace

ScopeFunc ModeScope(std::string mode) {
  return [mode = std::move(mode)](Context&) { return auth::Scope{mode, {}}; };
}

ScopeFunc InstanceScope(std::string mode) {
  return [mode = std::move(mode)](Context& ctx) {
    // The mode is copied, not moved, because one ScopeFunc serves many requests.
    return auth::Scope{mode, std::string(trim(ctx.param("instance")))};
  };
}

Handler requireAuthenticated() {
  return [](Context& ctx) {
    auto d = auth::CheckAuthenticated(IdentityFromContext(ctx));
    if (!d.allowed) answerDenied(ctx, d);
  };
}

Handler RequirePermission(const auth::Service* service, std::string permission, ScopeFunc scope) {
  return [service, permission = std::move(permission), scope = std::move(scope)](Context& ctx) {
    const auth::Identity* identity = IdentityFromContext(ctx);
    auth::Scope s;
    if (identity != nullptr && scope) s = scope(ctx);
    // A missing identity is passed on as null, so the refusal still comes from CheckPermission.
    auto d = auth::CheckPermission(service, identity, permission, s);
    if (!d.allowed) answerDenied(ctx, d);
  };
}

}  // namespace corvanta::web
