// The route table. Every server gets the same routes; the listener-scope filter decides which
// of them each listener answers. The asset routes are added by the constructor.

#include "web/guards.hpp"
#include "web/server.hpp"

namespace corvanta::web {

void healthz(Context& ctx) { ctx.text(200, "text/plain; charset=utf-8", "ok\n"); }

void Server::registerRoutes() {
  auto method = [this](void (Server::*handler)(Context&)) -> Handler {
    return [this, handler](Context& ctx) { (this->*handler)(ctx); };
  };

  // The administration shell at "/" belongs to the pages; until they exist only the other
  // listeners have a "/" route.
  if (scope_ != ListenerScope::admin) {
    router_.add(http::verb::get, "/", {[](Context& ctx) { ctx.redirect(302, "/api/public/v1/docs"); }});
  }
  router_.add(http::verb::get, "/admin", {[](Context& ctx) { ctx.redirect(307, "/admin/"); }});
  router_.add(http::verb::get, "/healthz", {healthz});

  auto v2 = router_.group("/api/admin/v2");
  v2.add(http::verb::post, "/auth/login", {method(&Server::v2Login)});
  v2.add(http::verb::post, "/auth/logout", {requireAuthenticated(), method(&Server::v2Logout)});
  v2.add(http::verb::post, "/auth/rotate-bootstrap",
         {requireAuthenticated(), method(&Server::v2RotateBootstrapPassword)});
  v2.add(http::verb::get, "/account/profile", {requireAuthenticated(), method(&Server::v2AccountProfile)});
  v2.add(http::verb::post, "/account/change-password", {requireAuthenticated(), method(&Server::v2ChangePassword)});
}

}  // namespace corvanta::web
