/*
 * Reads a request's body on demand and sends an answer piece by piece in chunked form. A streamed
 * answer starts with stream_begin, goes on with stream_write and stream_wait, and ends with
 * finish_stream, which the server calls after the handler. Failures are kept as flags:
 * stream_broken_ stops further output, while too_large_ and broken_ tell the server that the
 * connection cannot be kept.
 */
#include "http/exchange.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/text.hpp"

namespace corvanta::http {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// Thread-local, so no lock is needed; the returned text is overwritten when a later call on the
// same thread meets a new second.
const std::string& http_date_now() {
  thread_local std::string text;
  thread_local std::time_t second = 0;
  auto now = std::chrono::system_clock::now();
  std::time_t s = std::chrono::system_clock::to_time_t(now);
  if (s != second) {
    second = s;
    text = FormatHTTPTime(now);
  }
  return text;
}

Result<std::string_view> RequestExchange::read_body(std::uint64_t limit) {
  if (parser_.is_done()) return std::string_view(parser_.get().body());
  auto length = parser_.content_length();
  // A declared length over the limit is refused before 100 Continue goes out, so the client is not
  // invited to send the body. A chunked body declares no length and is caught by the parser's
  // limit below.
  if (length && *length > limit) {
    too_large_ = true;
    return fail("http: request body too large");
  }
  if (expects_continue() && !sent_continue_) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    sent_continue_ = true;
    if (!stream_.write_all(kContinue.data(), kContinue.size())) {
      broken_ = true;
      return fail("http: write 100 continue failed");
    }
  }
  parser_.body_limit(limit);
  beast::error_code ec;
  beast_http::read(stream_, buffer_, parser_, ec);
  if (ec == beast_http::error::body_limit) {
    too_large_ = true;
    return fail("http: request body too large");
  }
  if (ec) {
    broken_ = true;
    return fail("read request body: " + ec.message());
  }
  return std::string_view(parser_.get().body());
}

bool RequestExchange::stream_begin(const Response& head) {
  beast_http::response<beast_http::empty_body> res{static_cast<beast_http::status>(head.status), 11};
  for (const auto& f : head.headers) res.insert(f.name_string(), f.value());
  res.set(beast_http::field::date, http_date_now());
  res.chunked(true);
  // Set before the write, so that even after a failed header the server does not send an ordinary
  // response on top.
  streamed_ = true;
  stream_.set_write_deadline(Clock::now() + timeouts_.write);
  beast_http::response_serializer<beast_http::empty_body> sr{res};
  beast::error_code ec;
  beast_http::write_header(stream_, sr, ec);
  if (ec) stream_broken_ = true;
  return !ec;
}

bool RequestExchange::stream_write(std::string_view data) {
  if (stream_broken_) return false;
  // The size goes out in hex: 26 bytes give "1a". A size of zero marks the last chunk, so data
  // must hold at least one byte.
  char size_line[24];
  int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
  stream_.set_write_deadline(Clock::now() + timeouts_.write);
  bool ok = stream_.write_all(size_line, static_cast<std::size_t>(n)) &&
            stream_.write_all(data.data(), data.size()) && stream_.write_all("\r\n", 2);
  if (!ok) stream_broken_ = true;
  return ok;
}

StreamWake RequestExchange::stream_wait(std::chrono::milliseconds d) {
  // Fixed once, outside the loop, so data that the client sends cannot lengthen the wait.
  auto deadline = Clock::now() + d;
  for (;;) {
    switch (stream_.wait_readable(deadline, true)) {
      case WaitResult::timeout: return StreamWake::elapsed;
      case WaitResult::shutdown:
      case WaitResult::aborted: return StreamWake::shutdown;
      case WaitResult::ready: break;
    }
    // The client sent something or left. A streaming client sends nothing, so read it away;
    // end of stream or an error means it is gone.
    char scratch[512];
    ssize_t got = ::recv(stream_.fd(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (got == 0) return StreamWake::client_gone;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return StreamWake::client_gone;
    }
  }
}

void RequestExchange::finish_stream() {
  if (!stream_broken_) {
    stream_.set_write_deadline(Clock::now() + timeouts_.write);
    stream_.write_all("0\r\n\r\n", 5);
  }
}

bool RequestExchange::expects_continue() const {
  // HTTP/1.0 has no interim 100 answer, hence the version test.
  auto it = parser_.get().find(beast_http::field::expect);
  return parser_.get().version() >= 11 && it != parser_.get().end() && iequals(it->value(), "100-continue");
}

}  // namespace corvanta::http
