/*
 * Guards and prepares requests before page and API code runs. Each factory returns a handler over
 * the shared Context: returning lets the chain go on, an abort stops it, and Recovery alone calls
 * next() itself so that later steps run inside its try block. securityHeaders leaves its nonce in
 * the Context and CSPNonce reads it back, so that step must run before a page is rendered. The
 * path and origin decisions are plain functions that need no Context.
 */
#include "web/middleware.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <optional>
#include <exception>
#include <stdexcept>

#include "core/text.hpp"
#include "web/request_identity.hpp"

namespace corvanta::web {

std::string_view listenerScopeName(ListenerScope scope) {
  switch (scope) {
    case ListenerScope::admin: return "admin";
    case ListenerScope::public_api: return "public";
    default: return "all";
  }
}

// The slash in "/admin/" matters: "/admin/dmr" passes the admin scope, "/administrator" does not.
bool pathAllowed(ListenerScope scope, std::string_view path) {
  path = trim(path);
  if (path.empty()) path = "/";
  if (path == "/healthz") return true;
  switch (scope) {
    case ListenerScope::admin:
      return path == "/" || path == "/admin" || path.starts_with("/admin/") || path.starts_with("/api/admin");
    case ListenerScope::public_api:
      return path == "/" || path.starts_with("/api/public");
    default:
      return true;
  }
}

namespace {

void report_failure(Context& ctx, std::string_view what) {
  // Written as one call so that reports of concurrent requests do not interleave.
  std::string line = "web: recovered from a failing handler: " + std::string(ctx.request().method_text()) +
                     " " + quote(ctx.request().path()) + ": " + std::string(what) + "\n";
  std::fputs(line.c_str(), stderr);
  if (!ctx.response().written) {
    // A handler may have filled in part of an answer before it threw, so body and content type are
    // dropped; other headers, such as the security headers, stay.
    ctx.response().status = 500;
    ctx.response().body.clear();
    ctx.response().headers.erase(http::field::content_type);
    ctx.response().written = true;
  }
  ctx.abort();
}

}  // namespace

Handler Recovery() {
  return [](Context& ctx) {
    try {
      ctx.next();
    } catch (const std::exception& e) {
      report_failure(ctx, e.what());
    } catch (...) {
      report_failure(ctx, "unknown failure");
    }
  };
}

Handler maxRequestBodySize(std::uint64_t limit) {
  // Only the limit is set here, so this step must come before anything that reads the body.
  return [limit](Context& ctx) { ctx.request().set_body_limit(limit); };
}

Handler routeScopeMiddleware(ListenerScope scope) {
  return [scope](Context& ctx) {
    if (!pathAllowed(scope, ctx.request().path())) ctx.abort_with_status(404);
  };
}

std::string newCSPNonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char buf[256] = "random source failed";
    // An empty OpenSSL error queue gives code 0, and the default text in buf then stays.
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
    throw std::runtime_error(std::string("web: failed to generate CSP nonce: ") + buf);
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(22);
  std::size_t i = 0;
  // Five rounds turn bytes 0 to 14 into 20 characters and leave i at 15, the index of the last
  // byte.
  for (; i + 3 <= sizeof raw; i += 3) {
    unsigned v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // 16 = 5*3 + 1: one byte left, two characters without padding.
  unsigned v = raw[i] << 16;
  // The byte's low two bits are followed by four zero bits: 0xFF gives indexes 63 and 48, so "_w".
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  return out;
}

// The nonce goes between single quotes unescaped, so it must hold no quote, space or semicolon;
// newCSPNonce's alphabet has none.
std::string ContentSecurityPolicy(std::string_view nonce) {
  std::string csp;
  csp.reserve(320);
  csp.append("default-src 'self'; script-src 'self' 'nonce-")
      .append(nonce)
      .append("' ")
      .append(kAssetCDNOrigin)
      .append("; style-src 'self' 'unsafe-inline' https:; font-src 'self' ")
      .append(kAssetCDNOrigin)
      .append("; img-src 'self' data: https:; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; "
              "form-action 'self'");
  return csp;
}

Handler securityHeaders() {
  return [](Context& ctx) {
    // Drawn before any header is set, so a throw leaves none of them behind. Header and Context
    // must carry the same nonce, or the browser refuses the page's inline scripts.
    std::string nonce = newCSPNonce();
    auto& h = ctx.response().headers;
    h.set("X-Frame-Options", "DENY");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.set("Content-Security-Policy", ContentSecurityPolicy(nonce));
    ctx.set(std::string(kCSPNonceKey), std::move(nonce));
  };
}

// The view points into the string held by the Context and is valid only while that value stays
// there. A value of another type reads as empty.
std::string_view CSPNonce(const Context& ctx) {
  const std::any* v = ctx.get(kCSPNonceKey);
  if (v == nullptr) return {};
  const auto* s = std::any_cast<std::string>(v);
  return s == nullptr ? std::string_view{} : std::string_view(*s);
}

namespace {

struct Authority {
  std::string host;
  std::string port;
};

// "host[:port]" or "[v6]:port", host lower-cased, the default port filled in.
std::optional<Authority> parse_authority(std::string_view text, std::string_view default_port) {
  if (text.empty()) return std::nullopt;
  Authority a;
  std::string_view port;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, so "[::1]:8080" gives host "[::1]" and port "8080".
    a.host = to_lower(text.substr(0, close + 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    auto colon = text.find(':');
    a.host = to_lower(text.substr(0, colon));
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  // Splitting at the first colon leaves "::1" without a host and "a:b:80" with port "b:80"; both
  // are refused here.
  if (a.host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  a.port = port.empty() ? std::string(default_port) : std::string(port);
  return a;
}

}  // namespace

bool is_same_origin(std::string_view origin, std::string_view host) {
  origin = trim(origin);
  std::string_view default_port;
  if (origin.starts_with("http://")) {
    default_port = "80";
    origin.remove_prefix(7);
  } else if (origin.starts_with("https://")) {
    default_port = "443";
    origin.remove_prefix(8);
  } else {
    return false;  // "null" (an opaque origin) or another scheme
  }
  // The request's own scheme is not known here (a proxy may end TLS in front), so the Host
  // header is read with the Origin's default port.
  auto theirs = parse_authority(origin, default_port);
  auto ours = parse_authority(trim(host), default_port);
  return theirs && ours && theirs->host == ours->host && theirs->port == ours->port;
}

Handler refuse_cross_site() {
  return [](Context& ctx) {
    const Request& req = ctx.request();
    const auto method = req.method();
    // These methods pass unchecked, so their handlers must not change state.
    if (method == http::verb::get || method == http::verb::head || method == http::verb::options) return;
    const std::string_view authorization = trim(req.header(http::field::authorization));
    // The prefix is seven characters long; a longer trimmed value therefore has a token after it.
    if (authorization.size() > 7 && iequals(authorization.substr(0, 7), "bearer ")) return;
    if (SessionTokenFromRequest(ctx).empty()) return;  // no cookie: nothing a browser adds by itself

    const std::string_view site = trim(req.header("Sec-Fetch-Site"));
    const bool other_site = !site.empty() && !iequals(site, "same-origin") && !iequals(site, "none");
    const std::string_view origin = req.header(http::field::origin);
    const bool other_origin = !origin.empty() && !is_same_origin(origin, req.header(http::field::host));
    // Either sign is enough. A header that is absent counts as no sign, so a browser without
    // Sec-Fetch-Site is still judged by its Origin.
    if (other_site || other_origin) ctx.abort_with_error(403, "forbidden");
  };
}

}  // namespace corvanta::web
