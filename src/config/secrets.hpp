#pragma once
// Secret values that the build itself knows. Everything that has to recognise the built-in
// default bootstrap password (the bootstrap seed, the password rotation refusal, the weak-secret
// deny-list) takes it from here, so the value exists exactly once in the program.

#include <string_view>

namespace corvanta::config {

// The password the bootstrap account "admin" gets on a new database when, and only when, the
// operator allows it explicitly (COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD). Such an account must
// change its password before anything else, and no setting or new password may reuse it.
inline constexpr std::string_view kDefaultBootstrapPassword = "corvanta";

}  // namespace corvanta::config
