#pragma once
// The authenticated administrator of a request.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/permission.hpp"
#include "core/clock.hpp"

namespace corvanta::auth {

// The key under which the web layer keeps a request's Identity.
inline constexpr std::string_view kIdentityContextKey = "cor.admin.identity";

// Built by Service::AuthenticateSession from the session row and the account's grants, read
// fresh at every request, so a change of roles, password flag or enabled flag takes effect at
// the account's next request. A plain value: the request owns its copy.
struct Identity {
  std::int64_t user_id = 0;
  std::string username;                      // as stored (lower case)
  std::vector<PermissionGrant> permissions;  // effective grants, in the store's order
  WallTime expires_at{};                     // the session's expiry (UTC instant)
  bool must_rotate = false;                  // while set, every permission check fails

  // SHA-256 of the token this identity was authenticated from. A password change uses it to
  // keep the caller's own session while ending the account's others; never shown to anyone.
  std::string session_token_hash;
};

}  // namespace corvanta::auth
