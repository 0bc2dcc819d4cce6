#pragma once
// The HTTP/1.1 server of one listener: a listening socket, one thread per connection, keep-
// alive, deadlines on every read and write, a cap on connections, and graceful shutdown.
//
// Timeouts (all from `HttpTimeouts`): a new connection must deliver a request's header within
// `read_header`; a kept-alive connection may wait `idle` for its next request, which must then
// arrive whole (header and body) within `read` of its first byte, its header within
// `read_header`; the answer must be written within `write` of the header's end (the handler's
// time counts). A streamed answer gets a fresh `write` deadline for every piece instead.
//
// Connection caps: at most `max_connections` connections are served at once, not counting the
// ones that became event streams, which have their own cap (`max_streams`); at most
// `max_connections_per_address` of them (streams included) come from one client address
// (addresses for which `unlimited_address` says so, such as trusted reverse proxies, are
// exempt). A newcomer over either cap makes the server close the longest-idle kept-alive
// connection within that cap (a connection that waits for its next request; its client simply
// reconnects); when there is none, the newcomer is answered "503 Service Unavailable" and
// closed at once by the accepting thread. So idle or slow peers cannot make the process start
// threads without bound, and a few clients holding idle connections cannot lock everyone else
// out.
//
// Transfer-Encoding: only "chunked" alone is understood; any other value (or several) is
// answered 400 and the connection closed, so no body can be read as the next request.
//
// Shutdown(deadline): stops accepting, ends connections that wait for a request, lets the
// requests in progress finish (their connections close afterwards), ends event streams (their
// handlers see StreamWake::shutdown), and waits for all of it until the deadline, whose passing
// gives "context deadline exceeded"; connections still busy then are left running. A server
// that never listened returns at once, and a Serve called after its Shutdown returns success
// without listening. The destructor ends every connection by force and joins its thread.
//
// Memory: a connection thread that has finished wakes the accepting thread, which joins it at
// once (not at the next accept, which may never come after a flood), and then counts the
// connection's end to the MemoryReturn (core/memory_return.hpp): only a joined thread has
// really given up its stack and its allocator cache. Each answered request is counted too, once
// what it allocated is gone, so a burst of requests on kept-alive connections is given back as
// well.
//
// Thread-safety: Listen and Serve are called from one thread; Shutdown from any other; the
// handler runs on connection threads, many at once.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/memory_return.hpp"
#include "http/message.hpp"
#include "http/socket_stream.hpp"
#include "net/tcp_listener.hpp"

namespace corvanta::http {

struct HttpTimeouts {
  std::chrono::milliseconds read_header{5000};
  std::chrono::milliseconds read{15000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds idle{60000};
};

struct HttpLimits {
  std::size_t max_connections = 256;
  std::size_t max_connections_per_address = 32;
  // Addresses exempt from the per-address cap (null: none).
  std::function<bool(const std::string& ip)> unlimited_address;
  // Event streams live as long as their clients, so they have a bound of their own: a request
  // that turns into a stream (Context::admit_stream) stops counting against max_connections
  // and counts here instead. 0: this listener serves no streams.
  std::size_t max_streams = 0;
  std::uint32_t header_limit = 64 * 1024;     // request line and headers; larger gets 431
  std::uint64_t body_limit = 1 << 20;         // until the handler chain sets its own
  std::uint64_t discard_limit = 256 * 1024;   // an unread body up to this is drained for keep-alive
  std::chrono::milliseconds linger{1000};     // draining a refused body before closing
};

class HttpServer {
 public:
  // Runs once per request on the connection's thread: reads `Request`, fills `Response` (or
  // streams through the request's exchange).
  using RequestHandler = std::function<void(Request&, Response&)>;

  // `memory` counts every ended request and connection; it must outlive the server.
  HttpServer(std::string address, HttpTimeouts timeouts, HttpLimits limits, RequestHandler handler,
             MemoryReturn* memory = &ProcessMemoryReturn());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket ("host:port", host empty for every interface, port 0 for an
  // ephemeral one). Errors read like "listen tcp 127.0.0.1:8080: bind: address already in use".
  Status Listen();
  // Accepts until Shutdown (then returns success); listens first when Listen was not called.
  Status Serve();
  Status Shutdown(Deadline deadline);

  const std::string& address() const { return address_; }
  // The bound port once listening.
  std::optional<std::uint16_t> port() const;
  // Connections being served now.
  std::size_t connection_count() const;
  // Connections that became event streams.
  std::size_t stream_count() const;
  // Connection threads not joined yet: those serving and those that have just finished.
  std::size_t thread_count() const;

 private:
  struct Connection;
  void run_connection(Connection& c);
  void serve_requests(Connection& c);
  // Joins the threads of finished connections and counts each one's end.
  void reap_finished();
  // Answers 503 and keeps the socket (write side shut) among refused_ until the client stops
  // sending or the linger time passes: closing at once would answer the request still on its
  // way with a reset, and a reset can destroy the 503 before the client reads it.
  void reject_at_capacity(int fd);
  // On the accepting thread: reads away what refused clients send and closes them at their end
  // of stream or deadline; `all` closes every one.
  void drain_refused(const std::vector<pollfd>& ready, bool all);
  // Under conns_mu_: closes the longest-idle kept-alive connection (of `ip` when given) and
  // counts it out at once; false when there is none.
  bool evict_idle_locked(const std::string* ip);
  void count_out_locked(Connection& c);

  const std::string address_;
  const HttpTimeouts timeouts_;
  const HttpLimits limits_;
  const RequestHandler handler_;
  MemoryReturn* const memory_;

  WakeSignal graceful_;
  WakeSignal abort_;
  // Rung by a connection thread as it finishes, so the accepting thread joins it.
  Doorbell finished_;

  mutable std::mutex listen_mu_;  // guards listener_ and port_
  net::TcpListener listener_;
  std::optional<std::uint16_t> port_;
  std::atomic<bool> listened_{false};

  struct Refused {
    int fd;
    SteadyTime until;
  };
  std::vector<Refused> refused_;  // the accepting thread's own

  mutable std::mutex conns_mu_;  // guards conns_, active_ and per_address_
  std::condition_variable conns_cv_;
  std::list<std::unique_ptr<Connection>> conns_;
  std::size_t active_ = 0;     // every connection being served, streams included
  std::size_t streaming_ = 0;  // those that became event streams
  std::unordered_map<std::string, std::size_t> per_address_;
};

}  // namespace corvanta::http
