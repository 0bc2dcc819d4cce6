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
