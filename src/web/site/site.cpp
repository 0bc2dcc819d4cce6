// The route table of every listener. Every server gets the same routes; the listener-scope
// filter decides which of them each listener answers.

#include "web/site/site.hpp"

#include "web/admin/admin_api.hpp"
#include "web/assets.hpp"
#include "web/pages/pages.hpp"
#include "web/pages/templates.hpp"
#include "web/public/public_api.hpp"

namespace corvanta::web {

// Builds one web server for a listener and hangs every handler group on it. NewAdmin and NewPublic
// only choose the listener scope; newWithScope does the work for both. It creates the server
// first, because the pages and both APIs take the runtime name, the authentication service or the
// router from it, then prepares the parts that can fail, and registers routes once these have
// succeeded. A failure on the way returns its error and no server.
Result<Server::Ptr> NewAdmin(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                             RuntimeController* rt, std::shared_ptr<storage::Store> store,
                             const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                             int rate_limit_burst, const ServerOptions& options) {
  return newWithScope(std::move(listen), runtime_name, logger, rt, std::move(store), ListenerScope::admin,
                      cors_allowed_origins, rate_limit_per_minute, rate_limit_burst, options);
}

Result<Server::Ptr> NewPublic(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                              RuntimeController* rt, std::shared_ptr<storage::Store> store,
                              const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                              int rate_limit_burst, const ServerOptions& options) {
  return newWithScope(std::move(listen), runtime_name, logger, rt, std::move(store), ListenerScope::public_api,
                      cors_allowed_origins, rate_limit_per_minute, rate_limit_burst, options);
}

// Three steps can fail, in this order: the server, the public API, the templates. Only the
// template error gets a prefix here; the other two are passed on as they are.
Result<Server::Ptr> newWithScope(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                                 RuntimeController* rt, std::shared_ptr<storage::Store> store, ListenerScope scope,
                                 const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                                 int rate_limit_burst, const ServerOptions& options) {
  corvanta::http::HttpLimits limits = options.limits;
  // Overwrites any max_streams set in options.limits, but for the public listener only: 2048 by
  // default. The administration listener keeps the value it was given.
  if (scope == ListenerScope::public_api) limits.max_streams = options.max_event_streams;
  auto server = Server::New(std::move(listen), scope, runtime_name, logger, std::move(store), options.timeouts,
                            std::move(limits));
  if (!server) return fail(server.error());
  Server& s = **server;

  PublicAPIOptions public_options;
  public_options.sse = options.sse;
  public_options.view_max_age = options.public_view_max_age;
  // A null clock leaves the default that PublicAPIOptions brings along.
  if (options.clock != nullptr) public_options.clock = options.clock;
  auto public_api = PublicAPI::New(rt, s.runtime_name(), cors_allowed_origins, rate_limit_per_minute,
                                   rate_limit_burst, public_options);
  if (!public_api) return fail(public_api.error());

  // Parsed once here; a template that does not parse stops the start instead of a page later.
  auto templates = TemplateSet::Load(options.ui_files != nullptr ? *options.ui_files : BuiltinFiles(),
                                     {"admin/ui", "public/ui"});
  if (!templates) return fail(templates.error().wrap("parse admin UI templates"));
  auto pages = std::make_unique<AdminPages>(s.auth(), std::move(*templates), logger, rt);
  // Taken before the pages move into the server below, after which the unique_ptr is empty. The
  // "/" handler uses this pointer, so the page group must live as long as the router does.
  const AdminPages* shell = pages.get();

  Router& router = s.router();
  // The images come from the built-in files even when options.ui_files supplies other templates.
  RegisterAssetRoutes(router, "/admin/assets/", BuiltinFiles().sub("admin/ui/assets"));
  // The one route here whose answer depends on the scope: the shell page for administration, a
  // redirect to the API documentation otherwise.
  router.add(http::verb::get, "/", {[shell, scope](Context& ctx) {
               if (scope == ListenerScope::admin) {
                 shell->renderAdminShell(ctx);
               } else {
                 ctx.redirect(302, "/api/public/v1/docs");
               }
             }});
  router.add(http::verb::get, "/admin", {[](Context& ctx) { ctx.redirect(307, "/admin/"); }});
  router.add(http::verb::get, "/healthz", {healthz});
  s.Add(std::move(*public_api));
  s.Add(std::make_unique<AdminAPI>(s.auth(), rt, s.cookie_secure()));
  // Last: the pages look at the API routes above to know which of them can work.
  s.Add(std::move(pages));
  return server;
}

}  // namespace corvanta::web
