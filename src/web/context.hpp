#pragma once
// One HTTP request on its way through the router: the request as read so far, the answer being
// built, the route's path parameters, the handler chain with its position, the per-request
// values the middleware leaves for later handlers, and the way to stream an answer.
//
// A Context lives on the stack of the connection thread that carries the request and is used
// by that thread only. Answers are buffered in `Response` and written by the HTTP server when
// the chain returns; a streamed answer is written as it goes instead (see `ResponseStream`).

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "http/message.hpp"
#include "web/cookies.hpp"

namespace corvanta::web {

namespace http = boost::beast::http;

class Context;
class TrustedProxies;

// & < > " ' as HTML character references.
std::string HTMLEscape(std::string_view s);
using Handler = std::function<void(Context&)>;

// The transport's request, answer and connection, under the names the handlers use.
using Request = corvanta::http::Request;
using Response = corvanta::http::Response;
using Exchange = corvanta::http::Exchange;
using StreamWake = corvanta::http::StreamWake;

// The HTTP server's per-request call that runs `h` on a Context over the request and hands
// its answer back to the server.
std::function<void(Request&, Response&)> as_request_handler(Handler h);

// A streamed answer: the head goes out with the first write, every write is sent at once as
// one chunk, and the handler waits between writes with `wait`, which returns early when the
// server shuts down or the client leaves. The handler returns to end the stream.
class ResponseStream {
 public:
  explicit ResponseStream(Context& ctx) : ctx_(ctx) {}
  bool write(std::string_view data);
  StreamWake wait(std::chrono::milliseconds d);
  bool failed() const { return failed_; }
  bool begun() const { return begun_; }

 private:
  Context& ctx_;
  bool begun_ = false;
  bool failed_ = false;
};

class Context {
 public:
  Context(Request& request, Exchange* exchange) : request_(request), exchange_(exchange) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }

  // ---- chain ----
  // Runs the remaining handlers of the chain (a middleware calls it to wrap the rest).
  void next();
  // Stops the chain after the current handler.
  void abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

  // A path parameter of the matched route (the decoded segment); empty when absent.
  std::string_view param(std::string_view name) const;
  // The matched route's pattern ("/api/admin/v2/users/:username"); empty when none matched.
  const std::string& route_pattern() const { return route_pattern_; }

  // ---- answers ----
  void json(int status, const nlohmann::ordered_json& body);
  void json(int status, const nlohmann::json& body);
  void text(int status, std::string_view content_type, std::string body);
  // Location header; for GET and HEAD also a small HTML body with a link.
  void redirect(int status, std::string location);
  // Status without a body.
  void status(int status);
  // errorResponse body and abort.
  void abort_with_error(int status, std::string_view text);
  void abort_with_status(int status);
  void set_header(std::string_view name, std::string_view value);
  void add_cookie(const Cookie& c);

  // ---- per-request values ----
  void set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  const std::any* get(std::string_view key) const;

  // The client address (trusted proxies applied); resolved on first use.
  const std::string& client_address();

  // ---- streaming ----
  ResponseStream& stream();
  bool streaming() const { return stream_.has_value(); }
  // True once the server began a graceful shutdown.
  bool shutting_down() const { return exchange_ != nullptr && exchange_->shutting_down(); }
  // Counts this request as a long-lived event stream from now on (see HttpLimits::max_streams);
  // false when the server holds as many as it admits.
  bool admit_stream() { return exchange_ != nullptr && exchange_->admit_stream(); }

 private:
  friend class Router;
  friend class ResponseStream;

  Request& request_;
  Exchange* exchange_;
  Response response_;
  std::optional<ResponseStream> stream_;

  // Chain: the router's middleware followed by the route's handlers.
  std::span<const Handler> middleware_;
  std::span<const Handler> handlers_;
  std::size_t index_ = 0;  // next handler to run
  bool aborted_ = false;
  std::vector<std::pair<std::string_view, std::string>> params_;
  std::string route_pattern_;
  std::map<std::string, std::any, std::less<>> values_;
  const TrustedProxies* proxies_ = nullptr;
  std::optional<std::string> client_address_;
};

}  // namespace corvanta::web
