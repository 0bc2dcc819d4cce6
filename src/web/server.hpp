#pragma once
// Server: the web server of one listener (administration or public). Built once per enabled
// listener by the application object, started on a thread of its own, shut down before the
// runtimes stop. Both listeners carry the same router, middleware chain and route table; the
// listener scope decides which paths each answers (others get a bare 404).
//
// Contract with the application object:
//   - NewAdmin / NewPublic(listen, runtime name, logger, controller, store, public API CORS
//     origins, rate per minute, burst) build the server with its own authentication service
//     over the store, or fail ("configure trusted proxies: <cause>"); no socket is opened. The
//     controller must outlive the server; the store is shared.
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
// After construction everything here is read-only and shared by the request threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "auth/service.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "http/server.hpp"
#include "web/admin/instances.hpp"
#include "web/middleware.hpp"
#include "web/pages/pages.hpp"
#include "web/public/public_events.hpp"
#include "web/public/public_views.hpp"
#include "web/public/rate_limiter.hpp"
#include "web/router.hpp"
#include "web/runtime_controller.hpp"

namespace corvanta::storage {
class Store;
}


namespace corvanta::web {

inline constexpr std::uint64_t kMaxRequestBodyBytes = 1 << 20;
inline constexpr std::string_view kDefaultRuntimeName = "Corvanta Runtime";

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

// The public API's cross-origin and rate-limit settings as construction derives them.
struct PublicAPISettings {
  bool cors_allow_all = false;                   // "*" among the origins
  std::unordered_set<std::string> cors_origins;  // the other origins, trimmed
  bool rate_limit_enabled = false;               // rate and burst both above zero
  double rate_limit_per_sec = 0;                 // rate per minute / 60
  int rate_limit_burst = 0;
  int rate_limit_retry_after_seconds = 1;        // (rate + 59) / rate when enabled
};

// The runtime name trimmed; "Corvanta Runtime" when that leaves nothing.
std::string normalizeRuntimeName(std::string_view name);

// COR_ADMIN_ALLOW_INSECURE_COOKIES lower-cased and trimmed is "1", "on", "yes" or "true".
bool insecureAdminCookiesAllowed();

class Server {
 public:
  using Ptr = std::unique_ptr<Server>;

  static Result<Ptr> NewAdmin(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                              RuntimeController* rt, std::shared_ptr<storage::Store> store,
                              const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                              int rate_limit_burst, const ServerOptions& options = {});
  static Result<Ptr> NewPublic(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                               RuntimeController* rt, std::shared_ptr<storage::Store> store,
                               const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                               int rate_limit_burst, const ServerOptions& options = {});
  static Result<Ptr> newWithScope(std::string listen, std::string_view runtime_name, const logging::Logger& logger,
                                  RuntimeController* rt, std::shared_ptr<storage::Store> store, ListenerScope scope,
                                  const std::vector<std::string>& cors_allowed_origins, int rate_limit_per_minute,
                                  int rate_limit_burst, const ServerOptions& options = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Status Start();
  Status Shutdown(const Deadline& deadline);
  // The failed and throttled login counts of this server's own authentication service.
  auth::LoginMetricsSnapshot LoginMetrics() const;

  // Opens the listening socket ahead of Start (tests use it to learn an ephemeral port).
  Status Listen() { return http_->Listen(); }
  std::optional<std::uint16_t> port() const { return http_->port(); }

  ListenerScope scope() const { return scope_; }
  const std::string& runtime_name() const { return runtime_name_; }
  bool cookie_secure() const { return cookie_secure_; }
  const PublicAPISettings& public_api() const { return public_api_; }
  bool pathAllowed(std::string_view path) const { return web::pathAllowed(scope_, path); }

  // The public views and their last-heard store (tests read it).
  PublicViews& public_views() { return *public_views_; }
  // Event streams open now.
  std::size_t stream_count() const { return http_->stream_count(); }

 private:
  Server() = default;
  void registerRoutes();

  // Login, logout and own-account endpoints (auth_handlers.cpp).
  void v2Login(Context& ctx);
  void v2Logout(Context& ctx);
  void v2RotateBootstrapPassword(Context& ctx);
  void v2AccountProfile(Context& ctx);
  void v2ChangePassword(Context& ctx);

  // User, role, role-policy and audit endpoints (access_handlers.cpp).
  void v2ListManagedUsers(Context& ctx);
  void v2CreateManagedUser(Context& ctx);
  void v2SetManagedUserRole(Context& ctx);
  void v2SetManagedUserEnabled(Context& ctx);
  void v2ResetManagedUserPassword(Context& ctx);
  void v2ListManagedRoles(Context& ctx);
  void v2CreateManagedRole(Context& ctx);
  void v2ListManagedRolePermissionPolicies(Context& ctx);
  void v2SetManagedRolePermissionPolicy(Context& ctx);
  void v2ListManagedUserRoles(Context& ctx);
  void v2ListManagedUserRoleAssignments(Context& ctx);
  void v2GrantManagedUserRole(Context& ctx);
  void v2RevokeManagedUserRole(Context& ctx);
  void v2ListAuditEvents(Context& ctx);

  // Dashboard summary (dashboard.cpp).
  void v2DashboardSummary(Context& ctx);
  std::vector<std::string_view> visibleDashboardModes(const auth::Identity* identity) const;

  // Instance endpoints of every registered mode (instances.cpp); the creations are the modes'
  // own (instances_<mode>.cpp).
  void registerInstanceRoutes(RouteGroup& v2);
  void v2ListInstances(Context& ctx, const InstanceModeEntry& entry);
  void v2GetInstance(Context& ctx, const InstanceModeEntry& entry);
  void v2GetInstanceConfig(Context& ctx, const InstanceModeEntry& entry);
  void v2UpdateInstanceConfig(Context& ctx, const InstanceModeEntry& entry);
  void v2InstanceAction(Context& ctx, const InstanceModeEntry& entry);
  std::string canonicalInstanceName(const InstanceModeEntry& entry, const std::string& requested);
  std::optional<Refusal> updateListenerRefusal(const InstanceModeEntry& entry, const std::string& name,
                                               const SettingsJSON& config);
  // The shared flow of every creation: name, existence, the mode's checks (all under the
  // instance-change lock), CreateInstance under 5 seconds, then the settings write.
  void createInstance(Context& ctx, const InstanceModeEntry& entry, std::string_view requested, bool enabled,
                      const CreationChecks& checks);
  void createTalkgroupInstance(Context& ctx, std::string_view mode);  // NXDN and P25

 public:
  // Public only so that the table of modes (instances.cpp) can name them; routes call them.
  void v2CreateDMRInstance(Context& ctx);
  void v2CreateDStarInstance(Context& ctx);
  void v2CreateM17Instance(Context& ctx);
  void v2CreateNXDNInstance(Context& ctx);
  void v2CreateP25Instance(Context& ctx);
  void v2CreateYSFInstance(Context& ctx);
  void v2CreateQELBInstance(Context& ctx);

 private:
  // The public API (public_routes.cpp).
  void registerPublicRoutes();
  bool publicAPIOriginAllowed(std::string_view origin) const;
  Handler publicAPICORS();
  Handler publicAPIRateLimit();
  void publicAPIOverview(Context& ctx);
  void publicAPIInstanceDetail(Context& ctx);
  void publicAPILiveness(Context& ctx);
  void publicAPILivenessDetail(Context& ctx);
  void publicAPIActivity(Context& ctx);
  void publicOverviewEvents(Context& ctx);
  void publicInstanceEvents(Context& ctx);
  void publicActivityEvents(Context& ctx);
  void streamEvents(Context& ctx, SnapshotPublisher& publisher);
  void publicAPISpec(Context& ctx);
  void publicAPIDocs(Context& ctx);

  std::string runtime_name_;
  logging::Logger logger_;
  RuntimeController* rt_ = nullptr;
  std::shared_ptr<storage::Store> store_;
  std::unique_ptr<auth::Service> auth_;
  bool cookie_secure_ = true;
  ListenerScope scope_ = ListenerScope::all;
  PublicAPISettings public_api_;
  std::unique_ptr<AdminPages> pages_;
  // Held from the checks of a creation or settings update to its write: the checks of one
  // request then see what every earlier one wrote.
  std::mutex instance_changes_;
  const Clock* clock_ = &Clock::real();
  SSETiming sse_;
  std::unique_ptr<PublicViews> public_views_;
  std::unique_ptr<RateLimiter> rate_limiter_;
  std::shared_ptr<SnapshotPublisher> overview_events_;
  std::shared_ptr<SnapshotPublisher> activity_events_;
  PublisherTable instance_events_;
  std::string_view public_api_spec_;  // the built-in OpenAPI document, as stored
  std::string_view public_api_docs_;  // the documentation page's template
  Router router_;
  std::unique_ptr<corvanta::http::HttpServer> http_;
};

// GET "/healthz": "ok\n" as text/plain; takes no lock and calls nothing.
void healthz(Context& ctx);

}  // namespace corvanta::web
