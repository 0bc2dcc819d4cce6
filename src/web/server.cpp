/*
 * Builds one listener's server and runs it. New reads the cookie and proxy settings from the
 * environment, sets up the middleware chain and makes the router's dispatch the HTTP server's
 * request handler; starting and stopping then pass through to that HTTP server. Its callbacks hold
 * a raw pointer to the Server, so the object must stay at one address for as long as they can run.
 */
#include "web/server.hpp"

#include <cstdlib>

#include "auth/service.hpp"
#include "core/text.hpp"
#include "web/client_address.hpp"
#include "web/ip_address.hpp"
#include "web/request_identity.hpp"

namespace corvanta::web {

std::string normalizeRuntimeName(std::string_view name) {
  std::string_view t = trim(name);
  return t.empty() ? std::string(kDefaultRuntimeName) : std::string(t);
}

bool insecureAdminCookiesAllowed() {
  const char* v = std::getenv("COR_ADMIN_ALLOW_INSECURE_COOKIES");
  // Unset or unrecognised values leave the Secure flag on; " TRUE " turns it off.
  if (v == nullptr) return false;
  std::string s = to_lower(trim(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

namespace {

// Installs the proxies of COR_ADMIN_TRUSTED_PROXIES in the router.
Status configureTrustedProxies(Router* router) {
  if (router == nullptr) return fail("router is required");
  auto list = trustedProxyListFromEnv();
  if (!list) return fail(list.error());
  // The result has two layers: an error was returned above, while an absent list is valid and
  // installs a default TrustedProxies.
  if (!*list) {
    router->set_trusted_proxies(TrustedProxies());
    return {};
  }
  auto proxies = TrustedProxies::FromEntries(**list);
  if (!proxies) return fail(proxies.error());
  router->set_trusted_proxies(std::move(*proxies));
  return {};
}

}  // namespace

Result<Server::Ptr> Server::New(std::string listen, ListenerScope scope, std::string_view runtime_name,
                                const logging::Logger& logger, std::shared_ptr<storage::Store> store,
                                const corvanta::http::HttpTimeouts& timeouts, corvanta::http::HttpLimits limits) {
  // The constructor is private, so make_unique cannot be used.
  Ptr s(new Server());
  // Each listener has its own service, so login throttling and the login counters are per
  // listener. Its records carry the listener's component and then "auth".
  s->auth_ = std::make_unique<auth::Service>(std::move(store), logger);

  bool insecure = insecureAdminCookiesAllowed();
  if (insecure) {
    logger.warn("COR_ADMIN_ALLOW_INSECURE_COOKIES is set: admin session cookies will be issued without the Secure flag");
  }
  s->cookie_secure_ = !insecure;
  s->runtime_name_ = normalizeRuntimeName(runtime_name);
  s->logger_ = logger;
  s->scope_ = scope;

  if (auto st = configureTrustedProxies(&s->router_); !st) {
    return fail(st.error().wrap("configure trusted proxies"));
  }

  // Middleware runs in the order added. Recovery stands outermost, and the scope filter precedes
  // the identity step, so a path refused there needs no session authentication.
  s->router_.use(Recovery());
  s->router_.use(maxRequestBodySize(kMaxRequestBodyBytes));
  s->router_.use(routeScopeMiddleware(scope));
  s->router_.use(securityHeaders());
  s->router_.use(IdentityMiddleware(s->auth_.get()));
  s->router_.use(refuse_cross_site());

  // A raw pointer, because `s` itself is moved out to the caller while the Server stays where it
  // is.
  Server* self = s.get();
  // A trusted reverse proxy carries many clients over its connections, so the cap per client
  // address does not apply to it.
  if (!limits.unlimited_address) {
    // An address that does not parse stays under the cap. A rule supplied by the caller is kept
    // instead of this one.
    limits.unlimited_address = [self](const std::string& ip) {
      auto parsed = ParseIP(ip);
      return parsed && self->router_.trusted_proxies().trusts(*parsed);
    };
  }
  s->http_ = std::make_unique<corvanta::http::HttpServer>(
      std::move(listen), timeouts, std::move(limits),
      as_request_handler([self](Context& ctx) { self->router_.dispatch(ctx); }));
  return s;
}

// http_ is the last member and so is destroyed first, while the router, groups and authentication
// service its handlers use still exist.
Server::~Server() = default;

void healthz(Context& ctx) { ctx.text(200, "text/plain; charset=utf-8", "ok\n"); }

Status Server::Start() {
  logger_.info("starting web server", {{"scope", listenerScopeName(scope_)}, {"listen", http_->address()}});
  return http_->Serve();
}

Status Server::Shutdown(const Deadline& deadline) { return http_->Shutdown(deadline); }

auth::LoginMetricsSnapshot Server::LoginMetrics() const { return auth::LoginMetricsOf(auth_.get()); }

}  // namespace corvanta::web
