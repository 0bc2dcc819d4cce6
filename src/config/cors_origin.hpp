#pragma once
// The rule for one entry of public_api.cors_allowed_origins.

#include <string_view>

#include "core/error.hpp"

namespace corvanta::config {

// The key named in front of every origin message.
inline constexpr std::string_view kCORSOriginsKey = "public_api.cors_allowed_origins";

// Accepts exactly "*" or an http/https origin that has a host and no path, query or fragment
// (a port and user information are allowed). Checks, in order, each with `key` and the quoted
// origin in front of its message:
//   1. "*" alone is accepted
//   2. the text must read as a URL reference: "... is not a valid origin: <reason>"
//   3. the scheme must be http or https:        "... must use http or https"
//   4. the host name must not be empty:         "... must include a host"
//   5. no path, query or fragment:              "... must be an origin only (scheme://host[:port]), not a full URL"
Status validatePublicAPICORSOrigin(std::string_view origin, std::string_view key);

}  // namespace corvanta::config
