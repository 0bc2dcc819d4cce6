#pragma once
// A QELB client over WebSocket or secure WebSocket for the tests (Beast, synchronous): one
// binary message per packet.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "net/endpoint.hpp"
#include "qelb_client.hpp"

namespace corvanta::qelb::test {

inline boost::asio::ip::tcp::endpoint asio_endpoint(const net::Endpoint& e) {
  return {boost::asio::ip::make_address("127.0.0.1"), e.port()};
}

// Over a plain TCP socket (`Next` = tcp::socket) or a TLS stream (beast::ssl_stream).
template <class Next>
class WsClient {
 public:
  template <class... Args>
  explicit WsClient(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.binary(true);
  }
  boost::beast::websocket::stream<Next>& ws() { return ws_; }
  void send(const Wire& p) { ws_.write(boost::asio::buffer(p)); }
  // One binary message in fragments cut at the offsets `cuts` (ascending; none: one frame),
  // with a ping after every fragment but the last, as a client may interleave them. False when
  // the connection failed before all of it was written.
  bool send_fragments(const Wire& p, std::span<const std::size_t> cuts) {
    ws_.auto_fragment(false);
    boost::beast::error_code ec;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      ws_.write_some(false, boost::asio::buffer(p.data() + at, cut - at), ec);
      if (!ec) ws_.ping({}, ec);
      if (ec) return false;
      at = cut;
    }
    ws_.write_some(true, boost::asio::buffer(p.data() + at, p.size() - at), ec);
    return !ec;
  }
  void send_text(std::string_view t) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(t.data(), t.size()));
    ws_.binary(true);
  }
  // The next message; none once the connection has ended. Blocks until one comes.
  std::optional<Wire> recv() {
    boost::beast::flat_buffer b;
    boost::beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    auto d = b.data();
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    return Wire(p, p + d.size());
  }
  std::optional<Wire> ask(const Wire& p) {
    send(p);
    return recv();
  }

 private:
  boost::beast::websocket::stream<Next> ws_;
};

}  // namespace corvanta::qelb::test
