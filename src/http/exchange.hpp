#pragma once
// The Exchange of one request on one connection: what the request's handlers may ask of the
// connection while the HTTP server's connection thread runs them. Reading the body (capped,
// with "100 Continue" when the client waits for it), streaming an answer in chunks with a
// fresh write deadline per piece, and waiting between pieces for shutdown or the client's
// departure. Lives on the connection thread's stack for one request; not thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.hpp"
#include "http/server.hpp"
#include "http/socket_stream.hpp"

namespace corvanta::http {

// The Date header value for now, formatted once per second per thread.
const std::string& http_date_now();

class RequestExchange final : public Exchange {
 public:
  RequestExchange(SocketStream& stream, boost::beast::flat_buffer& buffer,
                  beast_http::request_parser<RequestBody>& parser, const HttpTimeouts& timeouts,
                  const WakeSignal& graceful, std::function<bool()> admit_stream = {})
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        timeouts_(timeouts),
        graceful_(graceful),
        admit_stream_(std::move(admit_stream)) {}

  Result<std::string_view> read_body(std::uint64_t limit) override;
  bool stream_begin(const Response& head) override;
  bool stream_write(std::string_view data) override;
  StreamWake stream_wait(std::chrono::milliseconds d) override;
  bool shutting_down() const override { return graceful_.raised(); }
  bool admit_stream() override { return admit_stream_ && admit_stream_(); }

  // After the handler: ends a streamed answer with its last chunk.
  void finish_stream();

  // An HTTP/1.1 request with "Expect: 100-continue".
  bool expects_continue() const;
  bool streamed() const { return streamed_; }
  bool too_large() const { return too_large_; }    // the body went past the cap
  bool broken() const { return broken_; }          // reading the body failed otherwise
  bool sent_continue() const { return sent_continue_; }

 private:
  SocketStream& stream_;
  boost::beast::flat_buffer& buffer_;
  beast_http::request_parser<RequestBody>& parser_;
  const HttpTimeouts& timeouts_;
  const WakeSignal& graceful_;
  std::function<bool()> admit_stream_;
  bool sent_continue_ = false;
  bool too_large_ = false;
  bool broken_ = false;
  bool streamed_ = false;
  bool stream_broken_ = false;
};

}  // namespace corvanta::http
