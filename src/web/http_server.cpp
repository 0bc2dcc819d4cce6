/*
 * Serves HTTP/1.1 with one thread per connection. Listen opens the socket, Serve polls, accepts
 * and starts the threads, and each thread loops in serve_requests: read a header, run the handler,
 * write the answer. Shutdown raises graceful_ and waits until active_ is zero. The connection list
 * and its counters belong to conns_mu_, the listening socket to listen_mu_. The destructor joins
 * connection threads only, so Serve must have returned before it runs.
 */
#include "web/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "web/ip_address.hpp"
#include "web/request_exchange.hpp"

namespace corvanta::web {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter so the text reads on after a prefix: "bind: address already in use".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port", ":port".
Result<HostPort> split_host_port(const std::string& addr) {
  auto bad = [&](const char* why) { return fail("listen tcp: address " + addr + ": " + why); };
  // "[::1]:80" splits into "::1" and "80". Without brackets, "::1:80" is refused below, because
  // the part before its last colon still holds colons.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return bad("missing port in address");
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) return bad("too many colons in address");
  return HostPort{host, addr.substr(colon + 1)};
}

// A fixed answer written by the server itself (malformed requests, capacity), with the
// connection closed afterwards.
std::string canned(int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

// Endings that get no answer: the client left, the time ran out or the wait was cancelled. The
// caller answers other read errors with 431 or 400.
bool is_quiet_close(const beast::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::error::timed_out || ec == boost::asio::error::operation_aborted ||
         ec == boost::asio::error::connection_reset || ec == beast::http::error::partial_message;
}

}  // namespace

// conns_ owns it through a unique_ptr, so its address stays fixed while the thread uses it; it is
// destroyed only after the thread has been joined.
struct HttpServer::Connection {
  int fd = -1;
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  SteadyTime accepted{};
  std::thread thread;
  bool finished = false;   // under conns_mu_
  bool streaming = false;  // under conns_mu_
};

HttpServer::HttpServer(std::string address, HttpTimeouts timeouts, HttpLimits limits, RequestHandler handler)
    : address_(std::move(address)), timeouts_(timeouts), limits_(limits), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  // Both signals go up before the joins so that waiting threads wake. The list is swapped out
  // first because each ending thread needs conns_mu_ for its last bookkeeping; joining under that
  // lock would deadlock.
  graceful_.raise();
  abort_.raise();
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(conns_mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  std::lock_guard lock(listen_mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::optional<std::uint16_t> HttpServer::port() const {
  std::lock_guard lock(listen_mu_);
  return port_;
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(conns_mu_);
  return active_;
}

std::size_t HttpServer::stream_count() const {
  std::lock_guard lock(conns_mu_);
  return streaming_;
}

Status HttpServer::Listen() {
  std::lock_guard lock(listen_mu_);
  // A repeated call keeps the open socket, so a caller may use Listen first to learn the port and
  // Serve later.
  if (listen_fd_ >= 0) return {};
  auto hp = split_host_port(address_);
  if (!hp) return fail(hp.error());

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  // A null host with AI_PASSIVE means every interface. Port "0" lets the kernel choose one, which
  // getsockname reads back below.
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  std::string port = hp->port.empty() ? "0" : hp->port;
  if (int rc = ::getaddrinfo(host, port.c_str(), &hints, &list); rc != 0) {
    return fail("listen tcp: lookup " + (hp->host.empty() ? address_ : hp->host) + ": " + gai_strerror(rc));
  }
  // Every interface: one dual-stack IPv6 socket when the system has IPv6 (IPv4 peers then
  // arrive as mapped addresses, which the peer address undoes); otherwise IPv4. A named host:
  // its first IPv4 address, else its first address.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (host == nullptr ? a->ai_family == AF_INET6 : a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  if (pick == nullptr) pick = list;
  int fd = -1;
  int err = 0;
  const char* step = "socket";
  // The second round is an IPv4 fallback for the every-interface case. With a named host it breaks
  // at once, and err and step still describe the first failure.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    const addrinfo* a = attempt == 0 ? pick : nullptr;
    if (attempt == 1) {
      if (host != nullptr) break;
      for (const addrinfo* b = list; b != nullptr; b = b->ai_next) {
        if (b->ai_family == AF_INET) a = b;
      }
      if (a == nullptr) break;
    }
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      step = "socket";
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The system default may be IPv6 only, and the option has to be set before bind to take
    // effect.
    if (a->ai_family == AF_INET6 && host == nullptr) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      step = "bind";
      ::close(fd);
      fd = -1;
      // Only a missing address family or address leads to the IPv4 try. A port in use ends the
      // loop, so it is reported instead of the server quietly coming up on IPv4 alone.
      if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) break;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      step = "listen";
      ::close(fd);
      fd = -1;
      break;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) return fail("listen tcp " + address_ + ": " + step + ": " + errno_text(err));

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  if (bound.ss_family == AF_INET) {
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  } else {
    port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  listen_fd_ = fd;
  // Stays true after Serve closes the socket, so a Shutdown at that point still waits for open
  // connections.
  listened_ = true;
  return {};
}

// Finished entries are moved out under the lock and joined outside it, so other connections are
// not held up. It runs after an accept, so a finished connection stays in the list until the next
// client arrives.
void HttpServer::reap_finished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void HttpServer::reject_at_capacity(int fd) {
  static const std::string kBusy = canned(503, "Service Unavailable", "server at capacity\n");
  // MSG_DONTWAIT keeps a slow client from blocking the accept loop, and MSG_NOSIGNAL turns a
  // vanished peer into an error instead of SIGPIPE. The result does not matter, as the socket is
  // closed next.
  [[maybe_unused]] auto n = ::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

Status HttpServer::Serve() {
  // Shut down before it served: that Shutdown has already reported success, so serving now
  // would run on with nobody left to stop it.
  if (graceful_.raised()) return {};
  if (auto st = Listen(); !st) return st;
  int lfd;
  {
    std::lock_guard lock(listen_mu_);
    lfd = listen_fd_;
  }
  Status result;
  // Pause after running out of resources: 5, 10, 20 and so on to 640, then 1000 ms; a successful
  // accept resets it.
  int backoff_ms = 5;
  while (!graceful_.raised() && !abort_.raised()) {
    // The poll has no timeout, so both signals are watched beside the socket to wake it for a
    // shutdown.
    pollfd fds[3] = {{lfd, POLLIN, 0}, {graceful_.fd(), POLLIN, 0}, {abort_.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      result = fail("accept tcp " + address_ + ": poll: " + errno_text(errno));
      break;
    }
    if (fds[1].revents != 0 || fds[2].revents != 0) break;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // The client vanished between poll and accept, or a signal interrupted the call; the loop
      // simply polls again.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait and try again rather than spin or give up.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      result = fail("accept tcp " + address_ + ": " + errno_text(e));
      break;
    }
    backoff_ms = 5;
    reap_finished();

    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->accepted = Clock::now();
    if (auto ip = IPFromSockaddr(reinterpret_cast<sockaddr*>(&peer))) conn->peer_ip = ip->to_string();
    if (peer.ss_family == AF_INET) {
      conn->peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      conn->peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    }
    // Without this, small writes such as stream chunks could be held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Held until the connection is in the list. A thread that ends at once waits for this lock
    // before it counts itself out, so active_ is always raised before it is lowered.
    std::lock_guard lock(conns_mu_);
    // Streams have their own cap and do not count here: with 130 active, 40 of them streams, 90 is
    // compared with max_connections.
    if (active_ - streaming_ >= limits_.max_connections) {
      reject_at_capacity(fd);
      continue;
    }
    Connection* raw = conn.get();
    try {
      raw->thread = std::thread([this, raw] { run_connection(*raw); });
    } catch (const std::system_error&) {
      // No thread started, so nothing else would close the descriptor; the Connection itself does
      // not.
      reject_at_capacity(fd);
      continue;
    }
    ++active_;
    conns_.push_back(std::move(conn));
  }
  {
    // Closing stops new clients while running connections carry on; waiting for those is
    // Shutdown's part. The -1 keeps the destructor from closing the number a second time.
    std::lock_guard lock(listen_mu_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  return result;
}

Status HttpServer::Shutdown(Deadline deadline) {
  // Raised also when nothing listens yet: a Serve that starts afterwards (or is still opening
  // its socket) then stops at once instead of serving past its shutdown.
  graceful_.raise();
  if (!listened_) return {};
  std::unique_lock lock(conns_mu_);
  auto idle = [&] { return active_ == 0; };
  if (deadline.unbounded()) {
    conns_cv_.wait(lock, idle);
  } else if (!conns_cv_.wait_until(lock, deadline.at(), idle)) {
    return fail(Error::deadline_exceeded());
  }
  return {};
}

void HttpServer::run_connection(Connection& c) {
  // Whatever happens below, the descriptor is closed and the connection counted out, so that
  // Shutdown and the connection cap never wait for a connection that is gone.
  struct Done {
    // Declared before serve_requests runs, so its destructor closes the descriptor only after the
    // stream using it is gone. Touching c after finished is set stays valid, because whoever
    // removes it joins this thread first.
    HttpServer& server;
    Connection& c;
    ~Done() {
      ::close(c.fd);
      {
        std::lock_guard lock(server.conns_mu_);
        c.finished = true;
        --server.active_;
        if (c.streaming) --server.streaming_;
      }
      server.conns_cv_.notify_all();
    }
  } done{*this, c};
  // An exception that left the thread function would terminate the whole process.
  try {
    serve_requests(c);
  } catch (const std::exception& e) {
    // The handler chain recovers from its own failures; this is the server's own last resort.
    std::string line = std::string("web: connection ended by a failure: ") + e.what() + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

void HttpServer::serve_requests(Connection& c) {
  SocketStream stream(c.fd, graceful_, abort_);
  // Lives across requests, because a read may already have taken in bytes of the next one.
  beast::flat_buffer buffer;
  bool first = true;
  // Set when the server ends the connection while the client may still be sending.
  bool linger = false;

  for (;;) {
    // Wait for the next request. Only here (and in event streams) does a graceful shutdown
    // end a wait: a request that has begun is always finished.
    if (buffer.size() == 0) {
      SteadyTime until = first ? c.accepted + timeouts_.read_header : Clock::now() + timeouts_.idle;
      if (stream.wait_readable(until, true) != WaitResult::ready) break;
    } else if (graceful_.raised()) {
      // The next request is already partly buffered but not yet begun, so a shutdown may still
      // drop it.
      break;
    }
    // A new connection has read_header from its accept for the whole header, however late
    // its first byte came; a kept-alive one from the first byte of its next request.
    auto t0 = Clock::now();
    SteadyTime header_start = first ? c.accepted : t0;
    // The header gets the earlier limit and the body the later one. With read_header 5 s and read
    // 30 s, a first byte 2 s after the accept leaves 3 s for the header; the body then has until
    // 30 s after t0.
    stream.set_read_deadline(std::min(header_start + timeouts_.read_header, t0 + timeouts_.read));

    // A parser handles one message, so each request needs a fresh one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits_.header_limit);
    parser.body_limit(boost::none);  // the body is capped when it is read
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        static const std::string k431 =
            canned(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
        stream.set_write_deadline(Clock::now() + timeouts_.write);
        stream.write_all(k431.data(), k431.size());
        linger = true;
      } else if (!is_quiet_close(ec)) {
        static const std::string k400 = canned(400, "Bad Request", "400 Bad Request");
        stream.set_write_deadline(Clock::now() + timeouts_.write);
        stream.write_all(k400.data(), k400.size());
        linger = true;
      }
      break;
    }
    stream.set_read_deadline(t0 + timeouts_.read);
    // Covers the early 400 answers below; the final answer gets a new deadline.
    stream.set_write_deadline(Clock::now() + timeouts_.write);

    const auto& msg = parser.get();
    auto fail_request = [&](std::string_view body) {
      std::string text = canned(400, "Bad Request", body);
      stream.write_all(text.data(), text.size());
      linger = true;
    };
    // Version 11 means HTTP/1.1, which requires Host; a 1.0 request may go without.
    if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
      fail_request("400 Bad Request: missing required Host header");
      break;
    }
    // Origin form ("/path?query") as browsers send it; absolute form as proxies may.
    std::string path, raw_path, raw_query;
    {
      std::string_view target = msg.target();
      auto origin = boost::urls::parse_origin_form(target);
      boost::system::result<boost::urls::url_view> url = origin;
      if (!origin) url = boost::urls::parse_absolute_uri(target);
      // "*" is taken whatever the two parsers made of it, so it has to be tested before the error
      // branch.
      if (target == "*") {
        path = raw_path = "*";
      } else if (!url) {
        fail_request("400 Bad Request");
        break;
      } else {
        // Both forms are kept: "/a%20b" gives the path "/a b" and the raw path "/a%20b".
        path = url->path();
        raw_path = std::string(url->encoded_path());
        if (raw_path.empty()) raw_path = path = "/";
        if (url->has_query()) raw_query = std::string(url->encoded_query());
      }
    }

    bool msg_keep_alive_off = false;
    // Called when the handler asks to become a long-lived stream. A second call succeeds without
    // counting twice, and test and increment share one lock, so two connections cannot both take
    // the last place. The count is given back when the connection ends.
    RequestExchange exchange(stream, buffer, parser, timeouts_, graceful_, [this, &c] {
      std::lock_guard lock(conns_mu_);
      if (c.streaming) return true;
      if (streaming_ >= limits_.max_streams) return false;
      c.streaming = true;
      ++streaming_;
      return true;
    });
    Request request(msg, std::move(path), std::move(raw_path), std::move(raw_query), c.peer_ip, c.peer_port,
                    &exchange);
    request.set_body_limit(limits_.body_limit);
    Context ctx(request, &exchange);
    try {
      handler_(ctx);
    } catch (const std::exception& e) {
      std::string line = std::string("web: request failed outside the handler chain: ") + e.what() + "\n";
      std::fputs(line.c_str(), stderr);
      // The head of a streamed answer may already be out, so a 500 can no longer be sent; closing
      // is all that is left.
      if (exchange.streamed()) break;
      // Drops whatever status, headers and body the handler had set before it failed.
      ctx.response() = Response{};
      ctx.response().status = 500;
      msg_keep_alive_off = true;
    }

    // A streamed answer ends the connection; it is not reused for another request.
    if (exchange.streamed()) {
      exchange.finish_stream();
      break;
    }

    bool keep = msg.keep_alive() && !graceful_.raised() && !msg_keep_alive_off;
    // A body over the limit may still be arriving, so the close lingers; on a broken connection
    // there is nothing to wait for.
    if (exchange.too_large() || exchange.broken()) {
      keep = false;
      linger = exchange.too_large();
    } else if (!parser.is_done()) {
      // The handler left the body unread. Drain a small one to keep the connection; for a
      // large one, or one the client holds back waiting for "100 Continue", close instead.
      if (exchange.expects_continue() && !exchange.sent_continue()) {
        keep = false;
        linger = true;
      } else if (keep) {
        // The unread body would otherwise be parsed as the start of the next request.
        auto drained = exchange.read_body(limits_.discard_limit);
        if (!drained) {
          keep = false;
          linger = true;
        }
      } else {
        linger = true;
      }
    }

    Response& r = ctx.response();
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    // insert keeps repeated fields, so several Set-Cookie headers survive. Date uses set and
    // replaces one from the handler.
    for (const auto& f : r.headers) res.insert(f.name_string(), f.value());
    res.set(http::field::date, http_date_now());
    res.keep_alive(keep);
    // Taken before the move, which leaves the old body's size unspecified.
    std::size_t body_size = r.body.size();
    res.body() = std::move(r.body);
    res.content_length(body_size);
    // The write time starts afresh, so a slow handler does not use it up.
    stream.set_write_deadline(std::max(Clock::now(), t0) + timeouts_.write);
    beast::error_code wec;
    // HEAD gets the header alone, with the Content-Length of the body that was built but is not
    // sent.
    if (msg.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(stream, sr, wec);
    } else {
      http::write(stream, res, wec);
    }
    if (wec || !keep) break;
    // From here on, waits for a request use the idle timeout instead of read_header from the
    // accept.
    first = false;
  }

  if (linger && !abort_.raised()) {
    // Read away what the client still sends before closing, so the kernel does not answer its
    // data with a reset that could destroy the answer we just wrote.
    ::shutdown(c.fd, SHUT_WR);
    // One fixed end for the whole drain; a client that keeps sending does not extend it.
    auto until = Clock::now() + limits_.linger;
    stream.set_read_deadline(until);
    char scratch[16384];
    std::size_t total = 0;
    // At about 16 MiB (16777216 bytes) the drain stops even if time is left, so a fast sender
    // cannot hold the thread for the full period.
    while (total < (16u << 20)) {
      beast::error_code ec;
      std::size_t n = stream.read_some(boost::asio::buffer(scratch), ec);
      if (ec) break;
      total += n;
    }
  }
}

}  // namespace corvanta::web
