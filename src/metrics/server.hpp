#pragma once
// The metrics listener: "/metrics" in the Prometheus text format, any method, exact path (every
// other path gets the plain 404). No authentication and no state between requests: each
// request reads the supervisor and the provider afresh.
//
// Contract with the application object (the same as the web servers'):
//   - New builds the server and records the uptime's start; no socket is opened.
//   - Start logs "starting metrics server" (listen), listens and serves until Shutdown; it
//     returns success after Shutdown and the listen or accept error otherwise. Call it once,
//     on a thread of its own.
//   - Shutdown(deadline) stops accepting and waits for the requests in progress until the
//     deadline ("context deadline exceeded" when it passes first). Shutdown before Start has
//     listened makes Start return at once without listening.
// The supervisor and the provider must outlive the server. Requests run on the HTTP server's
// connection threads, several at once; rendering takes no lock of its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/supervisor.hpp"
#include "logging/logger.hpp"
#include "metrics/provider.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace corvanta::metrics {

class Server {
 public:
  using Ptr = std::unique_ptr<Server>;

  // `provider` may be null (the text then ends after the instance family). `clock` measures
  // the uptime and must outlive the server.
  // `timeouts` are DefaultTimeouts() unless a test needs shorter ones.
  static Ptr New(std::string listen, std::string version, logging::Logger logger, const Supervisor& sup,
                 RuntimeMetricsProvider* provider, const Clock& clock = Clock::real(),
                 http::HttpTimeouts timeouts = DefaultTimeouts());

  // 5 s for a request's header, 15 s for the whole request, 60 s to write the answer and 60 s
  // of idleness between requests on a kept-alive connection.
  static http::HttpTimeouts DefaultTimeouts();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket ahead of Start (idempotent; Start listens itself otherwise). After
  // Shutdown it opens nothing and succeeds.
  Status Listen();
  Status Start();
  Status Shutdown(const Deadline& deadline);

  // The bound port while listening (tests listen on port 0).
  std::optional<std::uint16_t> port() const { return http_->port(); }

  // The handler of every request ("/metrics" or the 404 answer).
  void serve(const http::Request& request, http::Response& response) const;

 private:
  Server(std::string listen, std::string version, logging::Logger logger, const Supervisor& sup,
         RuntimeMetricsProvider* provider, const Clock& clock, http::HttpTimeouts timeouts);
  void prom(http::Response& response) const;

  const std::string listen_;
  const std::string version_;
  const logging::Logger logger_;
  const Supervisor& sup_;
  RuntimeMetricsProvider* const provider_;
  const Clock& clock_;
  const SteadyTime started_at_;
  std::unique_ptr<http::HttpServer> http_;

  // Orders Start's listen against Shutdown, so a shutdown that comes first is never missed.
  std::mutex start_mu_;
  bool shut_down_ = false;  // guarded by start_mu_
};

}  // namespace corvanta::metrics
