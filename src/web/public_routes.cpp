// The public API: its route group, the cross-origin and rate-limit steps in front of it, and
// the handlers of its views and event streams. The views are built by PublicViews; the
// streams send snapshots published once per tick (public_events.hpp).

#include <kainjow/mustache.hpp>

#include "core/text.hpp"
#include "web/json_text.hpp"
#include "web/public_naming.hpp"
#include "web/server.hpp"

namespace corvanta::web {

namespace {

// Calls into the application from the public handlers run under the request's own life.
Deadline request_deadline() { return Deadline::none(); }

void preflight(Context& ctx) { ctx.status(204); }

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// An event stream's snapshot goes stale with the views it is made of, when an operator's
// change comes in, not only at the end of its tick.
SnapshotPublisher::Generation generation_of(const PublicViews& views) {
  return [&views] { return views.generation(); };
}

}  // namespace

bool Server::publicAPIOriginAllowed(std::string_view origin) const {
  return public_api_.cors_allow_all || public_api_.cors_origins.contains(std::string(origin));
}

Handler Server::publicAPICORS() {
  return [this](Context& ctx) {
    std::string_view origin = trim(ctx.request().header(http::field::origin));
    if (origin.empty()) return;
    ctx.set_header("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    if (publicAPIOriginAllowed(origin)) {
      ctx.set_header("Access-Control-Allow-Origin", public_api_.cors_allow_all ? std::string_view("*") : origin);
      ctx.set_header("Access-Control-Allow-Methods", "GET, OPTIONS");
      ctx.set_header("Access-Control-Max-Age", "600");
      return;
    }
    // A refused preflight takes no token; any other request goes on without cross-origin
    // headers, so the browser keeps the answer from the page.
    if (ctx.request().method() == http::verb::options) ctx.abort_with_error(403, "origin not allowed");
  };
}

Handler Server::publicAPIRateLimit() {
  return [this](Context& ctx) {
    if (!public_api_.rate_limit_enabled) return;
    if (rate_limiter_->allow(ctx.client_address())) return;
    ctx.set_header("Retry-After", std::to_string(public_api_.rate_limit_retry_after_seconds));
    ctx.abort_with_error(429, "rate limit exceeded");
  };
}

void Server::registerPublicRoutes() {
  auto method = [this](void (Server::*handler)(Context&)) -> Handler {
    return [this, handler](Context& ctx) { (this->*handler)(ctx); };
  };
  auto v1 = router_.group("/api/public/v1", {publicAPICORS(), publicAPIRateLimit()});
  const std::pair<std::string_view, void (Server::*)(Context&)> routes[] = {
      {"/overview", &Server::publicAPIOverview},
      {"/instances/:mode/:instance", &Server::publicAPIInstanceDetail},
      {"/liveness", &Server::publicAPILiveness},
      {"/liveness/:mode/:instance", &Server::publicAPILivenessDetail},
      {"/events/overview", &Server::publicOverviewEvents},
      {"/events/instances/:mode/:instance", &Server::publicInstanceEvents},
      {"/activity", &Server::publicAPIActivity},
      {"/events/activity", &Server::publicActivityEvents},
      {"/openapi.json", &Server::publicAPISpec},
      {"/docs", &Server::publicAPIDocs},
  };
  for (const auto& [path, handler] : routes) {
    v1.add(http::verb::get, path, {method(handler)});
    v1.add(http::verb::options, path, {preflight});
  }

  // The overview and activity streams each share one publisher; a snapshot is reused for the
  // rest of the tick in which it was built, unless an operator's change outdates it.
  overview_events_ = std::make_shared<SnapshotPublisher>(
      [this] { return SnapshotEventOf(public_views_->OverviewSnapshot()->body); }, sse_.snapshot_every, *clock_,
      &public_views_->worker(), generation_of(*public_views_));
  activity_events_ = std::make_shared<SnapshotPublisher>(
      [this] { return SnapshotEventOf(public_views_->ActivitySnapshot()->body); }, sse_.snapshot_every, *clock_,
      &public_views_->worker(), generation_of(*public_views_));
}

void Server::publicAPIOverview(Context& ctx) { ctx.text(200, kJSONType, public_views_->OverviewSnapshot()->body); }

void Server::publicAPIActivity(Context& ctx) { ctx.text(200, kJSONType, public_views_->ActivitySnapshot()->body); }

void Server::publicAPILiveness(Context& ctx) { ctx.text(200, kJSONType, public_views_->LivenessSnapshot()->body); }

void Server::publicAPILivenessDetail(Context& ctx) {
  PublicDetail d = public_views_->LivenessDetail(request_deadline(), ctx.param("mode"), ctx.param("instance"));
  ctx.json(d.status, d.view);
}

void Server::publicAPIInstanceDetail(Context& ctx) {
  PublicDetail d = public_views_->InstanceDetail(request_deadline(), ctx.param("mode"), ctx.param("instance"));
  if (d.status == 307) {
    ctx.redirect(307, d.redirect_path);
    return;
  }
  ctx.json(d.status, d.view);
}

void Server::publicAPISpec(Context& ctx) { ctx.text(200, kJSONType, std::string(public_api_spec_)); }

void Server::publicAPIDocs(Context& ctx) {
  kainjow::mustache::mustache page{std::string(public_api_docs_)};
  kainjow::mustache::data values;
  values.set("RuntimeName", runtime_name_);
  values.set("Nonce", std::string(CSPNonce(ctx)));
  ctx.text(200, "text/html; charset=utf-8", page.render(values));
}

void Server::streamEvents(Context& ctx, SnapshotPublisher& publisher) {
  if (!ctx.admit_stream()) {
    ctx.json(503, errorResponse("too many event streams", 503));
    return;
  }
  streamPublicSSE(ctx, publisher, sse_);
}

void Server::publicOverviewEvents(Context& ctx) { streamEvents(ctx, *overview_events_); }

void Server::publicActivityEvents(Context& ctx) { streamEvents(ctx, *activity_events_); }

void Server::publicInstanceEvents(Context& ctx) {
  std::string mode(trim(ctx.param("mode")));
  std::string instance(trim(ctx.param("instance")));
  // One publisher per requested mode and name as the view normalises them; names that differ
  // in letter case are different requests (their views differ in `instance`).
  std::string key = publicModeKey(mode);
  key.push_back('\0');
  key += instance;
  auto publisher = instance_events_.get(key, [this, mode, instance](const std::string&) {
    return std::make_shared<SnapshotPublisher>(
        [this, mode, instance] { return SnapshotEvent(public_views_->InstanceEventView(request_deadline(), mode, instance)); },
        sse_.snapshot_every, *clock_, &public_views_->worker(), generation_of(*public_views_));
  });
  streamEvents(ctx, *publisher);
}

}  // namespace corvanta::web
