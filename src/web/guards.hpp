#pragma once
// Route guards: they stand in front of a route's handler and either let the request through
// or stop it with 401 {"error":"authentication required","status":401} (no identity) or 403
// {"error":"forbidden","status":403} (not allowed, which includes every identity that must
// rotate its password). A stopped request runs no later handler and changes nothing.

#include <functional>
#include <string>
#include <string_view>

#include "auth/permission.hpp"
#include "web/context.hpp"

namespace corvanta::auth {
class Service;
}

namespace corvanta::web {

// Computes the Scope a guard checks for a request. Guards without one check the empty Scope,
// which only global grants satisfy.
using ScopeFunc = std::function<auth::Scope(Context&)>;

// The route's fixed mode key, no instance.
ScopeFunc ModeScope(std::string mode);
// The route's fixed mode key and the path parameter "instance" trimmed (empty when absent).
ScopeFunc InstanceScope(std::string mode);

// Any identity passes; none gets 401.
Handler requireAuthenticated();

// 401 without identity (the scope function is not called); then `service->Allowed` for the
// permission at the scope, else 403. `service` must outlive the handler.
Handler RequirePermission(const auth::Service* service, std::string permission, ScopeFunc scope = nullptr);

}  // namespace corvanta::web
