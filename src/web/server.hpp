#pragma once
// Server: the web server of one listener (administration or public): the listener, the
// middleware chain and the router, and the listener's own authentication service. What the
// listener serves comes from handler groups (the administration API, the administration pages,
// the public API, under web/admin, web/pages and web/public), each registering its own routes;
// web/site puts them together for each listener (NewAdmin, NewPublic). Both
// listeners carry the same routes; the listener scope decides which paths each answers (others
// get a bare 404).
//
// Contract:
//   - New(listen, scope, runtime name, logger, store, timeouts, limits) builds the server with
//     its own authentication service over the store, or fails ("configure trusted proxies:
//     <cause>"); no route is registered and no socket is opened. The store is shared.
//   - Add(group) registers a handler group's routes and keeps the group for the server's life;
//     call it before Start only.
//   - LoginMetrics() reads the login counters of the server's own authentication service.
//   - Start() logs "starting web server" (scope, listen), listens and serves until Shutdown;
//     it returns success after Shutdown and the listen or accept error otherwise. Call it once,
//     on a thread of its own.
//   - Shutdown(deadline) stops accepting, closes idle connections, ends open event streams,
//     lets running requests finish and waits for them until the deadline ("context deadline
//     exceeded" when it passes first). A server that never listened returns at once.
//   - The server must not be destroyed while Start runs; destroying it ends every remaining
//     connection by force (event streams included) and waits for handlers still running.
//
// After the groups are added everything here is read-only and shared by the request threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/service.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "http/server.hpp"
#include "logging/logger.hpp"
#include "web/middleware.hpp"
#include "web/router.hpp"

namespace corvanta::storage {
class Store;
}


namespace corvanta::web {

inline constexpr std::uint64_t kMaxRequestBodyBytes = 1 << 20;
inline constexpr std::string_view kDefaultRuntimeName = "Corvanta Runtime";

// The runtime name trimmed; "Corvanta Runtime" when that leaves nothing.
std::string normalizeRuntimeName(std::string_view name);

// COR_ADMIN_ALLOW_INSECURE_COOKIES lower-cased and trimmed is "1", "on", "yes" or "true".
bool insecureAdminCookiesAllowed();

class Server {
 public:
  using Ptr = std::unique_ptr<Server>;

  static Result<Ptr> New(std::string listen, ListenerScope scope, std::string_view runtime_name,
                         const logging::Logger& logger, std::shared_ptr<storage::Store> store,
                         const corvanta::http::HttpTimeouts& timeouts, corvanta::http::HttpLimits limits);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the group's routes and keeps it; the group answers through the returned
  // reference until the server is destroyed.
  template <class G>
  G& Add(std::unique_ptr<G> group) {
    G& added = *group;
    added.Register(router_);
    groups_.push_back(std::move(group));
    return added;
  }
  // The first group of type G the server serves, or nullptr.
  template <class G>
  G* Group() const {
    for (const auto& g : groups_) {
      if (auto* found = dynamic_cast<G*>(g.get())) return found;
    }
    return nullptr;
  }
  // For the routes that belong to no group (see web/site).
  Router& router() { return router_; }
  // The listener's own authentication service; the groups check sessions and permissions with it.
  auth::Service* auth() const { return auth_.get(); }

  Status Start();
  Status Shutdown(const Deadline& deadline);
  // The failed and throttled login counts of this server's own authentication service.
  auth::LoginMetricsSnapshot LoginMetrics() const;

  // Opens the listening socket ahead of Start (tests use it to learn an ephemeral port).
  Status Listen() { return http_->Listen(); }
  std::optional<std::uint16_t> port() const { return http_->port(); }

  ListenerScope scope() const { return scope_; }
  const std::string& runtime_name() const { return runtime_name_; }
  const logging::Logger& logger() const { return logger_; }
  bool cookie_secure() const { return cookie_secure_; }
  bool pathAllowed(std::string_view path) const { return web::pathAllowed(scope_, path); }

  // Event streams open now.
  std::size_t stream_count() const { return http_->stream_count(); }

 private:
  Server() = default;

  std::string runtime_name_;
  logging::Logger logger_;
  std::unique_ptr<auth::Service> auth_;
  bool cookie_secure_ = true;
  ListenerScope scope_ = ListenerScope::all;
  Router router_;
  std::vector<std::unique_ptr<HandlerGroup>> groups_;
  std::unique_ptr<corvanta::http::HttpServer> http_;
};

// GET "/healthz": "ok\n" as text/plain; takes no lock and calls nothing.
void healthz(Context& ctx);

}  // namespace corvanta::web
