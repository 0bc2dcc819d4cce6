#pragma once
// The bootstrap administrator "admin": created on the first opening of a database that lacks
// it (password from the environment, read only then), and at every opening bound again to the
// role superadmin and obliged again to change its password while that password is still the
// built-in default. Private to the store; run as the last step of Store::Open.

#include <string>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace corvanta::storage::bootstrap {

inline constexpr const char* kPasswordEnv = "COR_ADMIN_BOOTSTRAP_PASSWORD";
inline constexpr const char* kAllowDefaultEnv = "COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD";

// COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD, trimmed and lower-cased, is "1", "on", "yes"
// or "true".
bool DefaultPasswordAllowed();
// The trimmed COR_ADMIN_BOOTSTRAP_PASSWORD (at least 12 bytes), else the built-in default
// when allowed, else an error.
Result<std::string> ResolvePassword();
Status SeedAdmin(Connection& conn);

}  // namespace corvanta::storage::bootstrap
