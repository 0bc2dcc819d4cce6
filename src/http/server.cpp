#include "http/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "http/exchange.hpp"
#include "net/errno_text.hpp"

namespace corvanta::http {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

// A fixed answer written by the server itself (malformed requests, capacity), with the
// connection closed afterwards.
std::string canned(int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

bool is_quiet_close(const beast::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::error::timed_out || ec == boost::asio::error::operation_aborted ||
         ec == boost::asio::error::connection_reset || ec == beast::http::error::partial_message;
}

// How long a connection keeps the room of its last request's body while it waits for the next
// request. A client that sends bodies back to back is back well within it, and its next body
// fills pages already mapped: a body of a MiB in fresh memory cost more in page faults than
// reading it. A connection idle for longer gives the room back, so connections kept alive hold
// no body while they wait.
constexpr auto kBodyRoomGrace = std::chrono::milliseconds(50);

}  // namespace

struct HttpServer::Connection {
  // busy: reading or answering a request (or waiting for its first one); idle: kept alive and
  // waiting for its next request, so the accepting thread may close it for a newcomer;
  // evicted: closed that way. The connection thread and the evicting thread each move the
  // state with a compare-and-swap, so exactly one of them decides a request's fate.
  enum State : int { busy, idle, evicted };

  int fd = -1;  // closed under conns_mu_, so an eviction never touches a reused descriptor
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  SteadyTime accepted{};
  std::thread thread;
  std::atomic<int> state{busy};
  std::atomic<SteadyTime::rep> idle_since{0};
  bool limited = true;       // counts against its address's cap
  bool finished = false;     // under conns_mu_
  bool streaming = false;    // under conns_mu_
  bool counted_out = false;  // under conns_mu_: no longer in active_ and per_address_
};

HttpServer::HttpServer(std::string address, HttpTimeouts timeouts, HttpLimits limits, RequestHandler handler,
                       MemoryReturn* memory)
    : address_(std::move(address)),
      timeouts_(timeouts),
      limits_(limits),
      handler_(std::move(handler)),
      memory_(memory) {}

HttpServer::~HttpServer() {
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
  listener_.close();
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

std::size_t HttpServer::thread_count() const {
  std::lock_guard lock(conns_mu_);
  return conns_.size();
}

Status HttpServer::Listen() {
  std::lock_guard lock(listen_mu_);
  if (listener_.is_open()) return {};
  // An address without a port is refused in the words the listener's callers know.
  if (auto hp = net::split_host_port(address_); !hp) return fail(hp.error().wrap("listen tcp"));
  auto l = net::TcpListener::listen(address_);
  if (!l) return fail(l.error());
  // Non-blocking: the accept loop waits in poll() beside the shutdown signals, and a
  // connection that is gone between poll() and accept() must not block it.
  if (!net::set_nonblocking(l->fd())) return fail("listen tcp " + address_ + ": " + net::errno_text(errno));
  listener_ = std::move(*l);
  port_ = listener_.local_endpoint().port();
  listened_ = true;
  return {};
}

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
    if (memory_ != nullptr) memory_->ended();
  }
}

void HttpServer::count_out_locked(Connection& c) {
  if (c.counted_out) return;
  c.counted_out = true;
  --active_;
  if (c.streaming) --streaming_;
  if (c.limited) {
    auto it = per_address_.find(c.peer_ip);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
}

bool HttpServer::evict_idle_locked(const std::string* ip) {
  for (;;) {
    Connection* oldest = nullptr;
    SteadyTime::rep oldest_since = 0;
    for (auto& c : conns_) {
      if (c->counted_out || (ip != nullptr && c->peer_ip != *ip)) continue;
      if (c->state.load(std::memory_order_acquire) != Connection::idle) continue;
      const SteadyTime::rep since = c->idle_since.load(std::memory_order_relaxed);
      if (oldest == nullptr || since < oldest_since) {
        oldest = c.get();
        oldest_since = since;
      }
    }
    if (oldest == nullptr) return false;
    int expected = Connection::idle;
    // Lost the race: its next request has just arrived, so it is busy now; look again.
    if (!oldest->state.compare_exchange_strong(expected, Connection::evicted, std::memory_order_acq_rel)) continue;
    // Wakes its thread, which sees the state and ends; the slot is free from now on.
    ::shutdown(oldest->fd, SHUT_RDWR);
    count_out_locked(*oldest);
    return true;
  }
}

void HttpServer::reject_at_capacity(int fd) {
  static const std::string kBusy = canned(503, "Service Unavailable", "server at capacity\n");
  // Bounded, so a flood of refused connections costs descriptors only briefly: past the bound
  // the longest-kept one is closed at once.
  constexpr std::size_t kMaxRefused = 64;
  [[maybe_unused]] auto n = ::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  if (refused_.size() >= kMaxRefused) {
    ::close(refused_.front().fd);
    refused_.erase(refused_.begin());
  }
  refused_.push_back({fd, Clock::now() + limits_.linger});
}

void HttpServer::drain_refused(const std::vector<pollfd>& ready, bool all) {
  const auto now = Clock::now();
  std::erase_if(refused_, [&](const Refused& r) {
    bool done = all || now >= r.until;
    auto it = std::find_if(ready.begin(), ready.end(), [&](const pollfd& p) { return p.fd == r.fd; });
    if (!done && it != ready.end() && it->revents != 0) {
      char scratch[4096];
      for (int i = 0; i < 16; ++i) {
        const ssize_t got = ::recv(r.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) done = true;
        break;
      }
    }
    if (done) ::close(r.fd);
    return done;
  });
}

Status HttpServer::Serve() {
  // Shut down before it served: that Shutdown has already reported success, so serving now
  // would run on with nobody left to stop it.
  if (graceful_.raised()) return {};
  if (auto st = Listen(); !st) return st;
  int lfd;
  {
    std::lock_guard lock(listen_mu_);
    lfd = listener_.fd();
  }
  Status result;
  int backoff_ms = 5;
  std::vector<pollfd> fds;
  while (!graceful_.raised() && !abort_.raised()) {
    fds = {{lfd, POLLIN, 0}, {graceful_.fd(), POLLIN, 0}, {abort_.fd(), POLLIN, 0}, {finished_.fd(), POLLIN, 0}};
    int wait_ms = -1;
    for (const auto& r : refused_) {
      fds.push_back({r.fd, POLLIN, 0});
      const long long left =
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(r.until - Clock::now()).count());
      if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      result = fail("accept tcp " + address_ + ": poll: " + net::errno_text(errno));
      break;
    }
    if (fds[1].revents != 0 || fds[2].revents != 0) break;
    if (fds[3].revents != 0) {
      finished_.take();
      reap_finished();
    }
    if (!refused_.empty()) drain_refused(fds, false);
    if (fds[0].revents == 0) continue;
    auto accepted = listener_.accept();
    if (!accepted) {
      const int e = static_cast<int>(accepted.error());
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait and try again rather than spin or give up.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      result = fail("accept tcp " + address_ + ": " + net::errno_text(e));
      break;
    }
    backoff_ms = 5;
    const int fd = accepted->fd;
    const net::Endpoint& peer = accepted->peer;
    // Connection threads wait in poll() for their deadlines and the server's signals.
    net::set_nonblocking(fd);

    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->accepted = Clock::now();
    conn->peer_ip = net::ip_text(peer);
    conn->peer_port = peer.port();

    conn->limited = !(limits_.unlimited_address && limits_.unlimited_address(conn->peer_ip));

    std::lock_guard lock(conns_mu_);
    if (conn->limited) {
      auto it = per_address_.find(conn->peer_ip);
      if (it != per_address_.end() && it->second >= limits_.max_connections_per_address &&
          !evict_idle_locked(&conn->peer_ip)) {
        reject_at_capacity(fd);
        continue;
      }
    }
    if (active_ - streaming_ >= limits_.max_connections && !evict_idle_locked(nullptr)) {
      reject_at_capacity(fd);
      continue;
    }
    Connection* raw = conn.get();
    try {
      raw->thread = std::thread([this, raw] { run_connection(*raw); });
    } catch (const std::system_error&) {
      reject_at_capacity(fd);
      continue;
    }
    ++active_;
    if (raw->limited) ++per_address_[raw->peer_ip];
    conns_.push_back(std::move(conn));
  }
  drain_refused({}, true);
  {
    std::lock_guard lock(listen_mu_);
    listener_.close();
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
    HttpServer& server;
    Connection& c;
    ~Done() {
      {
        std::lock_guard lock(server.conns_mu_);
        ::close(c.fd);
        c.finished = true;
        server.count_out_locked(c);
      }
      server.conns_cv_.notify_all();
      server.finished_.ring();
    }
  } done{*this, c};
  try {
    serve_requests(c);
  } catch (const std::exception& e) {
    // The handler chain recovers from its own failures; this is the server's own last resort.
    std::string line = std::string("http: connection ended by a failure: ") + e.what() + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

void HttpServer::serve_requests(Connection& c) {
  SocketStream stream(c.fd, graceful_, abort_);
  beast::flat_buffer buffer;
  // The last request's body, emptied, kept for the next request's (kBodyRoomGrace); at most
  // the listener's body limit.
  std::string body_room;
  bool first = true;
  bool linger = false;

  for (;;) {
    // What the last request allocated is gone with the loop's scope.
    if (!first && memory_ != nullptr) memory_->ended();
    // Wait for the next request. Only here (and in event streams) does a graceful shutdown
    // end a wait: a request that has begun is always finished.
    if (buffer.size() == 0) {
      SteadyTime until = first ? c.accepted + timeouts_.read_header : Clock::now() + timeouts_.idle;
      if (!first) {
        c.idle_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        c.state.store(Connection::idle, std::memory_order_release);
      }
      WaitResult woke;
      if (body_room.capacity() > std::string().capacity()) {
        woke = stream.wait_readable(std::min(until, Clock::now() + kBodyRoomGrace), true);
        if (woke == WaitResult::timeout) {
          std::string().swap(body_room);
          woke = stream.wait_readable(until, true);
        }
      } else {
        woke = stream.wait_readable(until, true);
      }
      if (!first) {
        int expected = Connection::idle;
        if (!c.state.compare_exchange_strong(expected, Connection::busy, std::memory_order_acq_rel)) break;
      }
      if (woke != WaitResult::ready) break;
    } else if (graceful_.raised()) {
      break;
    }
    // A new connection has read_header from its accept for the whole header, however late
    // its first byte came; a kept-alive one from the first byte of its next request.
    auto t0 = Clock::now();
    SteadyTime header_start = first ? c.accepted : t0;
    stream.set_read_deadline(std::min(header_start + timeouts_.read_header, t0 + timeouts_.read));

    beast_http::request_parser<RequestBody> parser(std::piecewise_construct,
                                                   std::forward_as_tuple(std::move(body_room)));
    parser.header_limit(limits_.header_limit);
    parser.body_limit(boost::none);  // the body is capped when it is read
    beast::error_code ec;
    beast_http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == beast_http::error::header_limit) {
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
    stream.set_write_deadline(Clock::now() + timeouts_.write);

    const auto& msg = parser.get();
    auto fail_request = [&](std::string_view body) {
      std::string text = canned(400, "Bad Request", body);
      stream.write_all(text.data(), text.size());
      linger = true;
    };
    // Only "chunked" alone says where the body ends. Any other transfer coding ("xchunked",
    // "chunked, identity", two headers) was once read as no body at all, and the body then
    // served as the next request: a request smuggled past whatever sits in front. HTTP/1.1
    // asks for 400 and closing the connection.
    if (auto te = msg.equal_range(beast_http::field::transfer_encoding); te.first != te.second) {
      if (std::next(te.first) != te.second || !iequals(trim(te.first->value()), "chunked")) {
        fail_request("400 Bad Request: unsupported transfer encoding");
        break;
      }
    }
    if (msg.version() >= 11 && msg.find(beast_http::field::host) == msg.end()) {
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
      if (target == "*") {
        path = raw_path = "*";
      } else if (!url) {
        fail_request("400 Bad Request");
        break;
      } else {
        path = url->path();
        raw_path = std::string(url->encoded_path());
        if (raw_path.empty()) raw_path = path = "/";
        if (url->has_query()) raw_query = std::string(url->encoded_query());
      }
    }

    bool msg_keep_alive_off = false;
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
    Response response;
    try {
      handler_(request, response);
    } catch (const std::exception& e) {
      std::string line = std::string("http: request failed outside the handler chain: ") + e.what() + "\n";
      std::fputs(line.c_str(), stderr);
      if (exchange.streamed()) break;
      response = Response{};
      response.status = 500;
      msg_keep_alive_off = true;
    }

    if (exchange.streamed()) {
      exchange.finish_stream();
      break;
    }

    bool keep = msg.keep_alive() && !graceful_.raised() && !msg_keep_alive_off;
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
        auto drained = exchange.read_body(limits_.discard_limit);
        if (!drained) {
          keep = false;
          linger = true;
        }
      } else {
        linger = true;
      }
    }

    Response& r = response;
    beast_http::response<beast_http::string_body> res{static_cast<beast_http::status>(r.status), 11};
    for (const auto& f : r.headers) res.insert(f.name_string(), f.value());
    res.set(beast_http::field::date, http_date_now());
    res.keep_alive(keep);
    std::size_t body_size = r.body.size();
    res.body() = std::move(r.body);
    res.content_length(body_size);
    stream.set_write_deadline(std::max(Clock::now(), t0) + timeouts_.write);
    beast::error_code wec;
    if (msg.method() == beast_http::verb::head) {
      beast_http::response_serializer<beast_http::string_body> sr{res};
      beast_http::write_header(stream, sr, wec);
    } else {
      beast_http::write(stream, res, wec);
    }
    if (wec || !keep) break;
    body_room = std::move(parser.get().body());
    body_room.clear();
    if (body_room.capacity() > limits_.body_limit) std::string().swap(body_room);
    first = false;
  }

  if (linger && !abort_.raised()) {
    // Read away what the client still sends before closing, so the kernel does not answer its
    // data with a reset that could destroy the answer we just wrote.
    ::shutdown(c.fd, SHUT_WR);
    auto until = Clock::now() + limits_.linger;
    stream.set_read_deadline(until);
    char scratch[16384];
    std::size_t total = 0;
    while (total < (16u << 20)) {
      beast::error_code ec;
      std::size_t n = stream.read_some(boost::asio::buffer(scratch), ec);
      if (ec) break;
      total += n;
    }
  }
}

}  // namespace corvanta::http
