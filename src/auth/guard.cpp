/*
 * Turns an identity, and for permissions the service's answer, into a decision the web layer can
 * act on.
 */
#include "auth/guard.hpp"

#include "auth/service.hpp"

namespace corvanta::auth {

GuardDecision CheckAuthenticated(const Identity* identity) {
  if (identity == nullptr) return {false, 401, kAuthenticationRequiredBody};
  return {true, 0, {}};
}

GuardDecision CheckPermission(const Service* service, const Identity* identity, std::string_view permission,
                              const Scope& scope) {
  if (identity == nullptr) return {false, 401, kAuthenticationRequiredBody};
  // The null test comes first, so an absent service falls through to the 403.
  if (service != nullptr && service->Allowed(identity, permission, scope)) return {true, 0, {}};
  return {false, 403, kForbiddenBody};
}

}  // namespace corvanta::auth
