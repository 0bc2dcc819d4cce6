#pragma once
// The refusal of well-known weak values for the secrets of instance settings.

#include <array>
#include <string_view>

#include "config/secrets.hpp"
#include "core/error.hpp"

namespace corvanta::config {

// Stored in lower case; compared without regard to letter case. Fixed at build time.
inline constexpr std::array<std::string_view, 5> kWeakSecrets = {
    "password", "passw0rd", "changeme", "123456", kDefaultBootstrapPassword,
};

// Trims blanks from both ends; an empty result is acceptable (whether a secret is required is
// the caller's rule). A deny-listed value fails with "must not use the known weak default value
// \"<entry>\"", quoting the list's lower-case entry rather than the caller's spelling; callers
// put the key's name in front ("password must not use ...").
Status IsWeakSecret(std::string_view value);

}  // namespace corvanta::config
