#pragma once
// The server-wide middleware chain, in the order the server installs it:
//   Recovery -> maxRequestBodySize -> routeScopeMiddleware -> securityHeaders -> identity step
// (the identity step lives with the server, which owns the authentication service).

#include <cstdint>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace corvanta::web {

// Which paths a server answers.
enum class ListenerScope : int {
  all = 0,         // every path (the application never builds one)
  admin = 1,       // administration pages, assets and API, "/", "/healthz"
  public_api = 2,  // public API, "/", "/healthz"
};

// "admin", "public", or "all" for any other value.
std::string_view listenerScopeName(ListenerScope scope);

// Whether `scope` answers the decoded path: trimmed (empty counts as "/"); "/healthz" always;
// admin: "/", "/admin", "/admin/..." or anything beginning "/api/admin"; public: "/" or
// anything beginning "/api/public"; every other scope: everything. Case-sensitive.
bool pathAllowed(ListenerScope scope, std::string_view path);

// The request value under which the security-headers step leaves the request's nonce.
inline constexpr std::string_view kCSPNonceKey = "cspNonce";

// The https origin of the content-delivery network that the pages load the Tabler kit from;
// the Content-Security-Policy admits it for scripts and fonts.
inline constexpr std::string_view kAssetCDNOrigin = "https://cdn.jsdelivr.net";

// Outermost: a handler or middleware that throws is reported on standard error and, unless an
// answer was already given, the request ends with 500 and no body. The server keeps serving.
Handler Recovery();

// Caps every request body at `limit` bytes: a longer body fails to read with "http: request
// body too large" (the handler gives its own answer); nothing else happens at the cap.
Handler maxRequestBodySize(std::uint64_t limit);

// Stops a path outside the scope with a bare 404: no body, no further header.
Handler routeScopeMiddleware(ListenerScope scope);

// A fresh nonce under "cspNonce", then X-Frame-Options, X-Content-Type-Options,
// Referrer-Policy and Content-Security-Policy (replacing earlier values). A failing random
// source throws (the recovery step answers 500).
Handler securityHeaders();

// 16 random bytes as unpadded URL-safe Base64 (22 characters). Throws std::runtime_error
// "web: failed to generate CSP nonce: <cause>" when the random source fails.
std::string newCSPNonce();

// The Content-Security-Policy value for a nonce.
std::string ContentSecurityPolicy(std::string_view nonce);

// The nonce stored on the request, or empty.
std::string_view CSPNonce(const Context& ctx);

}  // namespace corvanta::web
