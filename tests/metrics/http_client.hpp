/*
 * Wraps Boost.Beast so that a test gets a plain status, content type and body without handling
 * streams itself. HttpRequest opens its own connection, writes, reads and shuts down before it
 * returns, and HttpGet is the short form for a GET without a body. No state is kept between calls.
 */
#pragma once
// A blocking HTTP/1.1 client for the tests: one request per connection to 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace corvanta::testing {

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Sends one request and reads the whole answer; nothing when the connection fails.
inline std::optional<HttpReply> HttpRequest(std::uint16_t port, boost::beast::http::verb method,
                                            std::string_view target, std::string_view body = {},
                                            std::chrono::seconds timeout = std::chrono::seconds(10)) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  try {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // The 11 is how Beast writes HTTP version 1.1.
    http::request<http::string_body> req{method, std::string(target), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = std::string(body);
    }
    // Sets the length headers from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    // Empty when the answer has no such header.
    reply.content_type = std::string(res[http::field::content_type]);
    reply.body = res.body();
    beast::error_code ec;
    // The error_code overload does not throw, so a peer that has already closed cannot cost the
    // caller a reply that was fully read.
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    return reply;
  } catch (const std::exception&) {
    // Any exception above ends here, a failed write or a malformed answer as much as a refused
    // connection, so the caller cannot tell them apart.
    return std::nullopt;
  }
}

inline std::optional<HttpReply> HttpGet(std::uint16_t port, std::string_view target) {
  return HttpRequest(port, boost::beast::http::verb::get, target);
}

}  // namespace corvanta::testing
