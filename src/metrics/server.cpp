#include "metrics/server.hpp"

#include <chrono>

#include "metrics/exposition.hpp"

namespace corvanta::metrics {

namespace {

// Only the header has a time limit; a scrape may take as long as it takes.
web::HttpTimeouts metrics_timeouts() {
  using namespace std::chrono_literals;
  web::HttpTimeouts t;
  t.read_header = 5s;
  t.read = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365));
  t.write = t.read;
  t.idle = t.read;
  return t;
}

}  // namespace

Server::Ptr Server::New(std::string listen, std::string version, logging::Logger logger, const Supervisor& sup,
                        RuntimeMetricsProvider* provider, const Clock& clock) {
  return Ptr(new Server(std::move(listen), std::move(version), std::move(logger), sup, provider, clock));
}

Server::Server(std::string listen, std::string version, logging::Logger logger, const Supervisor& sup,
               RuntimeMetricsProvider* provider, const Clock& clock)
    : listen_(std::move(listen)),
      version_(std::move(version)),
      logger_(std::move(logger)),
      sup_(sup),
      provider_(provider),
      clock_(clock),
      started_at_(clock.steady_now()) {
  http_ = std::make_unique<web::HttpServer>(listen_, metrics_timeouts(), web::HttpLimits{},
                                            [this](web::Context& ctx) { serve(ctx); });
}

Status Server::Listen() {
  std::lock_guard lock(start_mu_);
  if (shut_down_) return {};
  return http_->Listen();
}

Status Server::Start() {
  logger_.info("starting metrics server", {{"listen", listen_}});
  {
    std::lock_guard lock(start_mu_);
    if (shut_down_) return {};
    if (auto st = http_->Listen(); !st) return st;
  }
  return http_->Serve();
}

Status Server::Shutdown(const Deadline& deadline) {
  {
    std::lock_guard lock(start_mu_);
    shut_down_ = true;
  }
  return http_->Shutdown(deadline);
}

void Server::serve(web::Context& ctx) const {
  if (ctx.request().path() != "/metrics") {
    ctx.set_header("X-Content-Type-Options", "nosniff");
    ctx.text(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  prom(ctx);
}

void Server::prom(web::Context& ctx) const {
  const double uptime = std::chrono::duration<double>(clock_.steady_now() - started_at_).count();
  ctx.text(200, kContentType, RenderMetrics(uptime, version_, sup_.List(), provider_));
}

}  // namespace corvanta::metrics
