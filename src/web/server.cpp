#include "web/server.hpp"

#include <cstdint>
#include <cstdlib>

#include "auth/service.hpp"
#include "core/text.hpp"
#include "web/assets.hpp"
#include "web/client_address.hpp"
#include "web/embedded_files.hpp"
#include "web/ip_address.hpp"
#include "web/request_identity.hpp"

namespace corvanta::web {

std::string normalizeRuntimeName(std::string_view name) {
  std::string_view t = trim(name);
  return t.empty() ? std::string(kDefaultRuntimeName) : std::string(t);
}

bool insecureAdminCookiesAllowed() {
  const char* v = std::getenv("COR_ADMIN_ALLOW_INSECURE_COOKIES");
  if (v == nullptr) return false;
  std::string s = to_lower(trim(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

namespace {

PublicAPISettings public_api_settings(const std::vector<std::string>& origins, int per_minute, int burst) {
  PublicAPISettings s;
  for (const auto& o : origins) {
    std::string_view t = trim(o);
    if (t.empty()) continue;
    if (t == "*") {
      s.cors_allow_all = true;
    } else {
      s.cors_origins.emplace(t);
    }
  }
  s.rate_limit_enabled = per_minute > 0 && burst > 0;
  s.rate_limit_per_sec = static_cast<double>(per_minute) / 60.0;
  s.rate_limit_burst = burst;
  // Widened: a rate near the largest int must not overflow on its way to "1 second".
  s.rate_limit_retry_after_seconds =
      s.rate_limit_enabled ? static_cast<int>((static_cast<std::int64_t>(per_minute) + 59) / per_minute) : 1;
  return s;
}

// Installs the proxies of COR_ADMIN_TRUSTED_PROXIES in the router.
Status configureTrustedProxies(Router* router) {
  if (router == nullptr) return fail("router is required");
  auto list = trustedProxyListFromEnv();
  if (!list) return fail(list.error());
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

Result<Server::Ptr> Server::NewAdmin(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                                     RuntimeController* rt, std::shared_ptr<storage::Store> store,
                                     const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                                     int rate_limit_burst, const ServerOptions& options) {
  return newWithScope(std::move(listen), runtime_name, logger, rt, std::move(store), ListenerScope::admin,
                      cors_allowed_origins, rate_limit_per_minute, rate_limit_burst, options);
}

Result<Server::Ptr> Server::NewPublic(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                                      RuntimeController* rt, std::shared_ptr<storage::Store> store,
                                      const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                                      int rate_limit_burst, const ServerOptions& options) {
  return newWithScope(std::move(listen), runtime_name, logger, rt, std::move(store), ListenerScope::public_api,
                      cors_allowed_origins, rate_limit_per_minute, rate_limit_burst, options);
}

Result<Server::Ptr> Server::newWithScope(std::string listen, std::string_view runtime_name,
                                         const logging::Logger& logger, RuntimeController* rt,
                                         std::shared_ptr<storage::Store> store, ListenerScope scope,
                                         const std::vector<std::string>& cors_allowed_origins,
                                         int rate_limit_per_minute, int rate_limit_burst,
                                         const ServerOptions& options) {
  Ptr s(new Server());
  // Each listener has its own service, so login throttling and the login counters are per
  // listener. Its records carry the listener's component and then "auth".
  s->auth_ = std::make_unique<auth::Service>(store, logger);
  s->public_api_ = public_api_settings(cors_allowed_origins, rate_limit_per_minute, rate_limit_burst);

  bool insecure = insecureAdminCookiesAllowed();
  if (insecure) {
    logger.warn("COR_ADMIN_ALLOW_INSECURE_COOKIES is set: admin session cookies will be issued without the Secure flag");
  }
  s->cookie_secure_ = !insecure;
  s->runtime_name_ = normalizeRuntimeName(runtime_name);
  s->logger_ = logger;
  s->rt_ = rt;
  s->store_ = std::move(store);
  s->scope_ = scope;
  // The API description and its page are read once; the routes never read a file.
  const std::string_view* spec = BuiltinFiles().find("public/ui/openapi.json");
  if (spec == nullptr) return fail("read public API spec: open public/ui/openapi.json: file does not exist");
  s->public_api_spec_ = *spec;
  const std::string_view* docs = BuiltinFiles().find("public/ui/api_docs.html");
  if (docs == nullptr) return fail("parse admin UI templates: public/ui/api_docs.html: file does not exist");
  s->public_api_docs_ = *docs;
  if (options.clock != nullptr) s->clock_ = options.clock;
  s->sse_ = options.sse;
  s->public_views_ = std::make_unique<PublicViews>(rt, s->runtime_name_, options.public_view_max_age, *s->clock_);
  s->rate_limiter_ = std::make_unique<RateLimiter>(s->public_api_.rate_limit_per_sec, s->public_api_.rate_limit_burst,
                                                   *s->clock_);

  if (auto st = configureTrustedProxies(&s->router_); !st) {
    return fail(st.error().wrap("configure trusted proxies"));
  }

  s->router_.use(Recovery());
  s->router_.use(maxRequestBodySize(kMaxRequestBodyBytes));
  s->router_.use(routeScopeMiddleware(scope));
  s->router_.use(securityHeaders());
  s->router_.use(IdentityMiddleware(s->auth_.get()));
  s->router_.use(refuse_cross_site());

  // Parsed once here; a template that does not parse stops the start instead of a page later.
  auto templates = TemplateSet::Load(options.ui_files != nullptr ? *options.ui_files : BuiltinFiles(),
                                     {"admin/ui", "public/ui"});
  if (!templates) return fail(templates.error().wrap("parse admin UI templates"));
  s->pages_ = std::make_unique<AdminPages>(s->auth_.get(), std::move(*templates), logger, rt);

  RegisterAssetRoutes(s->router_, "/admin/assets/", BuiltinFiles().sub("admin/ui/assets"));
  s->registerRoutes();

  Server* self = s.get();
  corvanta::http::HttpLimits limits = options.limits;
  if (scope == ListenerScope::public_api) limits.max_streams = options.max_event_streams;
  // A trusted reverse proxy carries many clients over its connections, so the cap per client
  // address does not apply to it.
  if (!limits.unlimited_address) {
    limits.unlimited_address = [self](const std::string& ip) {
      auto parsed = ParseIP(ip);
      return parsed && self->router_.trusted_proxies().trusts(*parsed);
    };
  }
  s->http_ = std::make_unique<corvanta::http::HttpServer>(
      std::move(listen), options.timeouts, std::move(limits),
      as_request_handler([self](Context& ctx) { self->router_.dispatch(ctx); }));
  return s;
}

Server::~Server() = default;

Status Server::Start() {
  logger_.info("starting web server", {{"scope", listenerScopeName(scope_)}, {"listen", http_->address()}});
  return http_->Serve();
}

Status Server::Shutdown(const Deadline& deadline) { return http_->Shutdown(deadline); }

auth::LoginMetricsSnapshot Server::LoginMetrics() const { return auth::LoginMetricsOf(auth_.get()); }

}  // namespace corvanta::web
