#pragma once
// Route guards without an HTTP library: the web layer asks CheckPermission and either runs the
// route's handler or answers with the given status and body (Content-Type application/json).

#include <string_view>

#include "auth/identity.hpp"
#include "auth/permission.hpp"

namespace corvanta::auth {

class Service;

inline constexpr std::string_view kAuthenticationRequiredBody =
    R"({"error":"authentication required","status":401})";
inline constexpr std::string_view kForbiddenBody = R"({"error":"forbidden","status":403})";

struct GuardDecision {
  bool allowed = false;
  int status = 0;         // 401 or 403 when refused; 0 when allowed
  std::string_view body;  // the exact JSON body to answer; empty when allowed
};

// The permission guard of a route:
//   no identity                          -> 401 {"error":"authentication required","status":401}
//   service->Allowed(identity, perm, scope) -> allowed
//   otherwise (an absent service included, and every identity that must rotate its password)
//                                        -> 403 {"error":"forbidden","status":403}
// The caller computes `scope` from the route (empty for routes without a scope function) only
// when there is an identity; it is not looked at otherwise.
GuardDecision CheckPermission(const Service* service, const Identity* identity, std::string_view permission,
                              const Scope& scope);

// The guard of routes that need only a signed-in user: 401 as above without identity.
GuardDecision CheckAuthenticated(const Identity* identity);

}  // namespace corvanta::auth
