#pragma once
// The web server of each listener with everything it serves: the administration API
// (web/admin), the administration pages (web/pages) and the public API (web/public) as handler
// groups on one Server (web/server.hpp), plus the few routes that belong to no surface ("/",
// "/admin", "/healthz" and the administration's images). Both listeners carry every route; the
// listener scope decides which of them each answers.
//
// Contract with the application object:
//   - NewAdmin / NewPublic(listen, runtime name, logger, controller, store, public
//     API CORS origins, rate per minute, burst) build the server with its own authentication
//     service over the store, or fail ("configure trusted proxies: <cause>", "parse admin UI
//     templates: <cause>"); no socket is opened. The controller must outlive the server; the
//     store is shared.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "http/server.hpp"
#include "logging/logger.hpp"
#include "web/embedded_files.hpp"
#include "web/public/public_events.hpp"
#include "web/runtime_controller.hpp"
#include "web/server.hpp"

namespace corvanta::storage {
class Store;
}

namespace corvanta::web {

// Event streams the public listener holds at once, beside its ordinary connections.
inline constexpr std::size_t kPublicEventStreamLimit = 2048;

// Knobs the application leaves at their defaults; tests shorten the timeouts.
struct ServerOptions {
  corvanta::http::HttpTimeouts timeouts;
  corvanta::http::HttpLimits limits;
  // The files the page templates are read from; the program's own (BuiltinFiles) when null.
  const FileTree* ui_files = nullptr;
  // The public listener's bound on event streams (HttpLimits::max_streams); the
  // administration listener serves none.
  std::size_t max_event_streams = kPublicEventStreamLimit;
  SSETiming sse;
  // How old an overview, activity or liveness answer may be: one build serves every request
  // within it (zero: a build per request).
  std::chrono::milliseconds public_view_max_age{500};
  // The time of the public views, the rate limiter and the last-heard store; nullptr for the
  // real clock.
  const Clock* clock = nullptr;
};

Result<Server::Ptr> NewAdmin(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                             RuntimeController* rt, std::shared_ptr<storage::Store> store,
                             const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                             int rate_limit_burst, const ServerOptions& options = {});
Result<Server::Ptr> NewPublic(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                              RuntimeController* rt, std::shared_ptr<storage::Store> store,
                              const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                              int rate_limit_burst, const ServerOptions& options = {});
Result<Server::Ptr> newWithScope(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                                 RuntimeController* rt, std::shared_ptr<storage::Store> store, ListenerScope scope,
                                 const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                                 int rate_limit_burst, const ServerOptions& options = {});

}  // namespace corvanta::web
