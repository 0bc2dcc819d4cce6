/*
 * Answers HTTP requests with freshly rendered metrics. The constructor hands the HTTP server a
 * handler that leads to serve(), which picks between the metrics text and the 404. Listen, Start
 * and Shutdown may meet on different threads; a flag under start_mu_ decides whether the socket
 * may still be opened.
 */
#include "metrics/server.hpp"

#include <chrono>

#include "metrics/exposition.hpp"

namespace corvanta::metrics {

http::HttpTimeouts Server::DefaultTimeouts() {
  using namespace std::chrono_literals;
  http::HttpTimeouts t;
  t.read_header = 5s;
  t.read = 15s;
  // A scraper's request is small and its answer rendered at once; a minute is ample even for
  // a slow network. Before these bounds an idle or stalled client held its connection for
  // good, and 256 of them locked every scraper out.
  t.write = 60s;
  t.idle = 60s;
  return t;
}

Server::Ptr Server::New(std::string listen, std::string version, logging::Logger logger, const Supervisor& sup,
                        RuntimeMetricsProvider* provider, const Clock& clock, http::HttpTimeouts timeouts) {
  // The constructor is private, so std::make_unique cannot call it.
  return Ptr(new Server(std::move(listen), std::move(version), std::move(logger), sup, provider, clock, timeouts));
}

Server::Server(std::string listen, std::string version, logging::Logger logger, const Supervisor& sup,
               RuntimeMetricsProvider* provider, const Clock& clock, http::HttpTimeouts timeouts)
    : listen_(std::move(listen)),
      version_(std::move(version)),
      logger_(std::move(logger)),
      sup_(sup),
      provider_(provider),
      clock_(clock),
      started_at_(clock.steady_now()) {
  // The handler keeps this, so the object must stay at its address. http_ is declared after the
  // fields the handler reads and is therefore destroyed before them.
  http_ = std::make_unique<http::HttpServer>(
      listen_, timeouts, http::HttpLimits{},
      [this](http::Request& request, http::Response& response) { serve(request, response); });
}

Status Server::Listen() {
  std::lock_guard lock(start_mu_);
  if (shut_down_) return {};
  return http_->Listen();
}

Status Server::Start() {
  logger_.info("starting metrics server", {{"listen", listen_}});
  {
    // Held across the check and the listen, so a shutdown cannot slip in between them.
    std::lock_guard lock(start_mu_);
    if (shut_down_) return {};
    if (auto st = http_->Listen(); !st) return st;
  }
  // Called without the lock: it blocks while serving, and Shutdown needs start_mu_ to get through.
  return http_->Serve();
}

Status Server::Shutdown(const Deadline& deadline) {
  {
    std::lock_guard lock(start_mu_);
    // Set before the HTTP server is stopped, so a later Listen or Start opens nothing.
    shut_down_ = true;
  }
  return http_->Shutdown(deadline);
}

namespace {

void answer(http::Response& response, int status, std::string_view content_type, std::string body) {
  response.status = status;
  response.headers.set(http::beast_http::field::content_type, content_type);
  response.body = std::move(body);
  response.written = true;
}

}  // namespace

void Server::serve(const http::Request& request, http::Response& response) const {
  // An exact match: "/metrics/" gets the 404.
  if (request.path() != "/metrics") {
    response.headers.set("X-Content-Type-Options", "nosniff");
    answer(response, 404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  prom(response);
}

void Server::prom(http::Response& response) const {
  // Steady time, so setting the system clock does not move the uptime.
  const double uptime = std::chrono::duration<double>(clock_.steady_now() - started_at_).count();
  answer(response, 200, kContentType, RenderMetrics(uptime, version_, sup_.List(), provider_));
}

}  // namespace corvanta::metrics
