#include "web/middleware.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "core/text.hpp"

namespace corvanta::web {

std::string_view listenerScopeName(ListenerScope scope) {
  switch (scope) {
    case ListenerScope::admin: return "admin";
    case ListenerScope::public_api: return "public";
    default: return "all";
  }
}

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
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
    throw std::runtime_error(std::string("web: failed to generate CSP nonce: ") + buf);
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(22);
  std::size_t i = 0;
  for (; i + 3 <= sizeof raw; i += 3) {
    unsigned v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // 16 = 5*3 + 1: one byte left, two characters without padding.
  unsigned v = raw[i] << 16;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  return out;
}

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
    std::string nonce = newCSPNonce();
    auto& h = ctx.response().headers;
    h.set("X-Frame-Options", "DENY");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.set("Content-Security-Policy", ContentSecurityPolicy(nonce));
    ctx.set(std::string(kCSPNonceKey), std::move(nonce));
  };
}

std::string_view CSPNonce(const Context& ctx) {
  const std::any* v = ctx.get(kCSPNonceKey);
  if (v == nullptr) return {};
  const auto* s = std::any_cast<std::string>(v);
  return s == nullptr ? std::string_view{} : std::string_view(*s);
}

}  // namespace corvanta::web
