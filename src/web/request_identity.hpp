#pragma once
// Who a request comes from: the identity step of the middleware chain, which attaches the
// session's Identity to the request, and the readers of what it attached.

#include <cstdint>
#include <string>
#include <utility>

#include "auth/identity.hpp"
#include "web/context.hpp"

namespace corvanta::auth {
class Service;
}

namespace corvanta::web {

// The identity step: without a service, or a service without a store, it does nothing; else it
// takes the request's session token (a Bearer "Authorization" header first, else the
// "cor_admin_session" cookie), authenticates it and keeps the Identity under
// "cor.admin.identity". It never answers: an unknown, revoked or expired token, a disabled
// account or a storage failure leaves the request anonymous, without a log record.
// `service` must outlive the handler.
Handler IdentityMiddleware(auth::Service* service);

// The Identity the identity step attached, or nullptr.
const auth::Identity* IdentityFromContext(const Context& ctx);

// The session token the request presents (Bearer header first, else the cookie), or empty.
std::string SessionTokenFromRequest(const Context& ctx);

// Every "Cookie" header of the request joined by "; ".
std::string CookieHeader(const Context& ctx);

// The acting user for the audit trail: the identity's user id (0 without one) and the client
// address (trusted proxies applied).
std::pair<std::int64_t, std::string> actorFromContext(Context& ctx);

}  // namespace corvanta::web
