/*
 * Finds who sent a request from its Authorization and Cookie headers. The middleware puts the
 * identity in the request context and the readers take it from there, so it must run before them.
 * It aborts nothing: without an identity the request goes on, with actor id 0.
 */
#include "web/request_identity.hpp"

#include "auth/service.hpp"
#include "auth/token.hpp"

namespace corvanta::web {

std::string CookieHeader(const Context& ctx) {
  std::string joined;
  const auto& msg = ctx.request().message();
  // Repeated Cookie fields become one: "a=1" and "b=2" give "a=1; b=2".
  auto range = msg.equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    if (!joined.empty()) joined.append("; ");
    joined.append(it->value());
  }
  return joined;
}

std::string SessionTokenFromRequest(const Context& ctx) {
  return auth::SessionTokenFromHeaders(ctx.request().header(http::field::authorization), CookieHeader(ctx));
}

Handler IdentityMiddleware(auth::Service* service) {
  return [service](Context& ctx) {
    if (service == nullptr || !service->store()) return;
    auto& req = ctx.request();
    // The request carries no deadline of its own; the store bounds each statement.
    auto identity =
        service->IdentifyRequest(Deadline::none(), req.header(http::field::authorization), CookieHeader(ctx));
    if (identity) ctx.set(std::string(auth::kIdentityContextKey), std::move(*identity));
  };
}

const auth::Identity* IdentityFromContext(const Context& ctx) {
  const std::any* v = ctx.get(auth::kIdentityContextKey);
  // This pointer cast gives null on a type mismatch; the result points into the context's own
  // value.
  return v == nullptr ? nullptr : std::any_cast<auth::Identity>(v);
}

std::pair<std::int64_t, std::string> actorFromContext(Context& ctx) {
  const auth::Identity* id = IdentityFromContext(ctx);
  return {id == nullptr ? 0 : id->user_id, ctx.client_address()};
}

}  // namespace corvanta::web
