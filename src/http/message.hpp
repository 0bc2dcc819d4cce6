#pragma once
// One HTTP request as the server read it, the answer a handler builds, and what a handler may
// ask of the connection that carries the request (`Exchange`). Routing, cookies, JSON and the
// client address behind proxies belong to the layers above; this is the transport's view.
//
// A Request lives on the stack of the connection thread that carries it and is used by that
// thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace corvanta::http {

namespace beast_http = boost::beast::http;

struct Response;

// A request's body as the server reads it: text, as Beast's string body, whose reader appends
// what arrives straight into the text. Beast's own first grows the text by each chunk with zeros
// and then copies the chunk over them: for bodies of a MiB that filling was a tenth of the time
// spent on each request.
struct RequestBody : beast_http::string_body {
  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(beast_http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) {
        if (*length > body_.max_size()) {
          ec = beast_http::error::buffer_overflow;
          return;
        }
        body_.reserve(static_cast<std::size_t>(*length));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t extra = boost::beast::buffer_bytes(buffers);
      const std::size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = beast_http::error::buffer_overflow;
        return 0;
      }
      // The new length is returned as asked, not taken from the operation's second argument:
      // this standard library passes the grown capacity there when the text had to grow.
      body_.resize_and_overwrite(size + extra, [&](char* text, std::size_t) {
        boost::asio::buffer_copy(boost::asio::buffer(text + size, extra), buffers);
        return size + extra;
      });
      ec = {};
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestMessage = beast_http::request<RequestBody>;

// The HTTP date form, "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPTime(WallTime t);

// Why a streaming handler's wait ended.
enum class StreamWake {
  elapsed,      // the time asked for passed
  shutdown,     // the server is shutting down: end the stream now
  client_gone,  // the client closed its side
};

// What a request needs from the connection that carries it. Implemented by the HTTP server.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Reads the whole request body, at most `limit` bytes; called at most once per request.
  virtual Result<std::string_view> read_body(std::uint64_t limit) = 0;
  // Sends the status line and headers of a streamed answer (chunked).
  virtual bool stream_begin(const Response& head) = 0;
  // Sends one piece of a streamed answer at once.
  virtual bool stream_write(std::string_view data) = 0;
  // Waits up to `d` for the server's shutdown or the client's departure.
  virtual StreamWake stream_wait(std::chrono::milliseconds d) = 0;
  // Whether the server has begun a graceful shutdown.
  virtual bool shutting_down() const = 0;
  // Moves this connection from the server's connection bound to its event-stream bound;
  // false when that bound is full.
  virtual bool admit_stream() { return true; }
};

class Request {
 public:
  Request(const RequestMessage& message, std::string path, std::string raw_path,
          std::string raw_query, std::string peer_ip, std::uint16_t peer_port, Exchange* exchange)
      : message_(message),
        path_(std::move(path)),
        raw_path_(std::move(raw_path)),
        raw_query_(std::move(raw_query)),
        peer_ip_(std::move(peer_ip)),
        peer_port_(peer_port),
        exchange_(exchange) {}

  beast_http::verb method() const { return message_.method(); }
  std::string_view method_text() const { return message_.method_string(); }
  std::string_view target() const { return message_.target(); }
  // The decoded URL path (the routes split the path as sent before decoding, see raw_path).
  const std::string& path() const { return path_; }
  // The path as sent (percent-escapes kept) and the query without "?".
  const std::string& raw_path() const { return raw_path_; }
  const std::string& raw_query() const { return raw_query_; }
  // The first value of a query parameter, decoded as a form value ("+" is a blank, %XX a
  // byte); nullopt when the query has no such parameter. A pair whose escapes are broken is
  // skipped, as if it were absent.
  std::optional<std::string> query(std::string_view name) const;
  const RequestMessage& message() const { return message_; }

  // The first value of a header; empty when absent.
  std::string_view header(std::string_view name) const;
  std::string_view header(beast_http::field f) const;

  // The connection's peer: its IP address as text (an IPv4-mapped address unmapped) and port.
  const std::string& peer_ip() const { return peer_ip_; }
  std::uint16_t peer_port() const { return peer_port_; }

  // The connection, for streamed answers; null for a request built without one (fuzzing).
  Exchange* exchange() const { return exchange_; }

  // The body, read on first use and capped at the body limit: a longer body fails with
  // "http: request body too large" (and so does every later call).
  Result<std::string_view> body();
  void set_body_limit(std::uint64_t n) { body_limit_ = n; }
  std::uint64_t body_limit() const { return body_limit_; }

 private:
  const RequestMessage& message_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string peer_ip_;
  std::uint16_t peer_port_;
  Exchange* exchange_;
  std::uint64_t body_limit_ = 1 << 20;
  std::optional<Result<std::string_view>> body_;
};

struct Response {
  int status = 200;
  beast_http::fields headers;
  std::string body;
  bool written = false;  // a handler has given an answer (status and body)
};

}  // namespace corvanta::http
