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

// Refuses (403, the usual error body) a state-changing request (any method but GET, HEAD and
// OPTIONS) that carries the session cookie and no Bearer token when a browser says it comes
// from another site: "Sec-Fetch-Site" present and neither "same-origin" nor "none", or an
// "Origin" that is not the request's own (scheme, host and port of "Host"). SameSite=Lax alone
// lets a page on another port of the same host, or a sibling subdomain, post with the cookie.
// Requests with a Bearer token are sent by programs that hold the token, so they pass.
Handler refuse_cross_site();

// Whether `origin` ("http://host:port", "https://host") names the same origin as a request with
// this "Host" header; a default port may be written or left out. "null" and anything that is
// not an http(s) origin are another origin.
bool is_same_origin(std::string_view origin, std::string_view host);

// 16 random bytes as unpadded URL-safe Base64 (22 characters). Throws std::runtime_error
// "web: failed to generate CSP nonce: <cause>" when the random source fails.
std::string newCSPNonce();

// The Content-Security-Policy value for a nonce.
std::string ContentSecurityPolicy(std::string_view nonce);

// The nonce stored on the request, or empty.
std::string_view CSPNonce(const Context& ctx);

}  // namespace corvanta::web
