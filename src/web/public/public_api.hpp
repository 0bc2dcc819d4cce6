#pragma once
// PublicAPI: the public API ("/api/public/v1/..."): its route group, the cross-origin and
// rate-limit steps in front of it, and the handlers of its views and event streams
// (public_routes.cpp; its construction in public_api.cpp). The views are built by PublicViews;
// the streams send snapshots published once per tick (public_events.hpp). A handler group: it
// holds its settings, views, rate limiter and publishers, and nothing per request; Register
// adds its routes.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "web/public/public_events.hpp"
#include "web/public/public_views.hpp"
#include "web/public/rate_limiter.hpp"
#include "web/router.hpp"
#include "web/runtime_controller.hpp"

namespace corvanta::web {

// The public API's cross-origin and rate-limit settings as construction derives them.
struct PublicAPISettings {
  bool cors_allow_all = false;                   // "*" among the origins
  std::unordered_set<std::string> cors_origins;  // the other origins, trimmed
  bool rate_limit_enabled = false;               // rate and burst both above zero
  double rate_limit_per_sec = 0;                 // rate per minute / 60
  int rate_limit_burst = 0;
  int rate_limit_retry_after_seconds = 1;        // (rate + 59) / rate when enabled
};

// What the public API takes besides the application's controller and its settings.
struct PublicAPIOptions {
  SSETiming sse;
  // How old an overview, activity or liveness answer may be: one build serves every request
  // within it (zero: a build per request).
  std::chrono::milliseconds view_max_age{500};
  // The time of the views, the rate limiter and the last-heard store.
  const Clock* clock = &Clock::real();
};

class PublicAPI : public HandlerGroup {
 public:
  // Reads the built-in API description and its page once ("read public API spec: ..." or
  // "parse admin UI templates: ..." when one is missing); the routes never read a file. `rt`
  // must outlive the group; `runtime_name` is already normalised.
  static Result<std::unique_ptr<PublicAPI>> New(RuntimeController* rt, std::string runtime_name,
                                                const std::vector<std::string>& cors_allowed_origins,
                                                int rate_limit_per_minute, int rate_limit_burst,
                                                const PublicAPIOptions& options);

  // Adds every route below "/api/public/v1" and starts the overview and activity publishers.
  void Register(Router& router) override;

  const PublicAPISettings& settings() const { return public_api_; }
  // The public views and their last-heard store.
  PublicViews& views() { return *public_views_; }

 private:
  PublicAPI() = default;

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
  PublicAPISettings public_api_;
  const Clock* clock_ = &Clock::real();
  SSETiming sse_;
  std::unique_ptr<PublicViews> public_views_;
  std::unique_ptr<RateLimiter> rate_limiter_;
  std::shared_ptr<SnapshotPublisher> overview_events_;
  std::shared_ptr<SnapshotPublisher> activity_events_;
  PublisherTable instance_events_;
  std::string_view public_api_spec_;  // the built-in OpenAPI document, as stored
  std::string_view public_api_docs_;  // the documentation page's template
};

}  // namespace corvanta::web
