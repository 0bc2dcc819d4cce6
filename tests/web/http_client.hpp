#pragma once
// A small blocking HTTP/1.1 client for the web tests: a plain socket with receive and send
// timeouts (so a test that goes wrong fails instead of hanging) under Beast's parser and
// serializer. One Client is one connection; requests on it use keep-alive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace corvanta::web::test {

namespace http = boost::beast::http;

// The value of the cookie a Set-Cookie header sets (between its '=' and its first ';').
inline std::string cookie_token(const std::string& set_cookie) {
  auto eq = set_cookie.find('=');
  auto semi = set_cookie.find(';');
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

// SyncReadStream / SyncWriteStream over a blocking descriptor with SO_RCVTIMEO / SO_SNDTIMEO.
struct BlockingSocket {
  int fd = -1;

  template <class MB>
  std::size_t read_some(const MB& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = boost::asio::error::timed_out;
      } else {
        ec = boost::system::error_code(errno, boost::system::system_category());
      }
      return 0;
    }
    return 0;
  }
  template <class MB>
  std::size_t read_some(const MB& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class CB>
  std::size_t write_some(const CB& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    return 0;
  }
  template <class CB>
  std::size_t write_some(const CB& buffers) {
    boost::system::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

struct Reply {
  bool ok = false;  // a whole reply was read
  std::string error;
  int status = 0;
  std::string body;
  http::fields headers;

  bool has(std::string_view name) const { return headers.find(name) != headers.end(); }
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    auto r = headers.equal_range(name);
    for (auto it = r.first; it != r.second; ++it) out.emplace_back(it->value());
    return out;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // `source`: the local address to connect from (another loopback address such as 127.0.0.2
  // makes the server see another client); the system's choice when null.
  explicit Client(std::uint16_t port, const char* host = "127.0.0.1",
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000), const char* source = nullptr) {
    sock_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(sock_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock_.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(sock_.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      if (::bind(sock_.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    connected_ = ::connect(sock_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return sock_.fd; }
  void close() {
    if (sock_.fd >= 0) ::close(sock_.fd);
    sock_.fd = -1;
  }

  bool write_raw(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(sock_.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Reply send(http::verb method, std::string target, std::string body = {}, const Headers& headers = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.insert(k, v);
    if (!body.empty() || method == http::verb::post || method == http::verb::put) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    boost::system::error_code ec;
    http::write(sock_, req, ec);
    if (ec) {
      Reply r;
      r.error = "write: " + ec.message();
      return r;
    }
    return read_reply(method == http::verb::head);
  }

  Reply get(std::string target, const Headers& headers = {}) { return send(http::verb::get, std::move(target), {}, headers); }
  Reply post(std::string target, std::string body, const Headers& headers = {}) {
    return send(http::verb::post, std::move(target), std::move(body), headers);
  }

  Reply read_reply(bool head = false) {
    Reply r;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    boost::system::error_code ec;
    http::read(sock_, buffer_, parser, ec);
    if (ec) {
      r.error = ec.message();
      return r;
    }
    auto msg = parser.release();
    r.ok = true;
    r.status = static_cast<int>(msg.result_int());
    r.body = std::move(msg.body());
    for (const auto& f : msg) r.headers.insert(f.name_string(), f.value());
    return r;
  }

  // Reads a response head and then raw body bytes as they come, for chunked streams.
  std::optional<Reply> read_head() {
    parser_.emplace();
    parser_->body_limit(64 << 20);
    boost::system::error_code ec;
    http::read_header(sock_, buffer_, *parser_, ec);
    if (ec) return std::nullopt;
    Reply r;
    r.ok = true;
    r.status = static_cast<int>(parser_->get().result_int());
    for (const auto& f : parser_->get()) r.headers.insert(f.name_string(), f.value());
    return r;
  }
  // Raw bytes after a head read by read_head (chunk framing included), collected until `needle`
  // shows up, the server closes (sets *closed) or `d` passes.
  std::string read_until(std::string_view needle, std::chrono::milliseconds d, bool* closed = nullptr) {
    std::string got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    if (closed != nullptr) *closed = false;
    auto until = std::chrono::steady_clock::now() + d;
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{sock_.fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(sock_.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        if (closed != nullptr) *closed = true;
        break;
      }
    }
    return got;
  }

  // True when the server closes the connection (end of stream or reset) within `d`.
  bool closed_within(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{sock_.fd, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char c;
      ssize_t n = ::recv(sock_.fd, &c, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }

 private:
  BlockingSocket sock_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  bool connected_ = false;
};

// Whether the peer closes the connection `fd` within `limit`, without sending anything first.
inline bool ClosedByPeer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Runs a server's serving call on a thread of its own and shuts it down at the end.
// T: Listen(), port(), Shutdown(Deadline), and `serve` calls Start() or Serve().
template <class T>
class Running {
 public:
  template <class Serve>
  Running(T& server, Serve serve) : server_(server) {
    auto st = server_.Listen();
    listen_ok_ = st.has_value();
    if (listen_ok_) thread_ = std::thread([this, serve] { result_ = serve(server_); });
  }
  ~Running() { stop(); }
  bool listening() const { return listen_ok_; }
  std::uint16_t port() const { return server_.port().value_or(0); }
  void stop() {
    if (thread_.joinable()) {
      (void)server_.Shutdown(corvanta::Deadline::after(std::chrono::seconds(5)));
      thread_.join();
    }
  }
  // Waits for the serving call to return (after a Shutdown made elsewhere).
  corvanta::Status join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  T& server_;
  bool listen_ok_ = false;
  std::thread thread_;
  corvanta::Status result_;
};

}  // namespace corvanta::web::test
