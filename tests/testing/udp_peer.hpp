#pragma once
// A radio peer for runtime tests: a real UDP socket on 127.0.0.1 that sends the datagrams a
// test builds and reads what the runtime sends back. Mode tests wrap it with their protocol.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "testing/eventually.hpp"

namespace corvanta::testing {

using Datagram = std::vector<std::uint8_t>;

class UdpPeer {
 public:
  explicit UdpPeer(net::Endpoint server) : server_(server) {
    auto s = net::UdpSocket::bind("127.0.0.1:0");
    EXPECT_TRUE(s) << s.error().message();
    if (s) sock_ = std::move(*s);
  }

  // The peer's address as the runtime prints it ("127.0.0.1:port").
  std::string address() const { return net::to_text(sock_.local_endpoint()); }
  net::Endpoint endpoint() const { return sock_.local_endpoint(); }

  void send(const Datagram& d) { ASSERT_TRUE(sock_.send_to(d, server_)); }

  std::optional<Datagram> recv(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    pollfd pfd{sock_.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Datagram buf(4096);
    net::Endpoint from;
    auto n = sock_.receive(buf, from);
    if (!n) return std::nullopt;
    buf.resize(*n);
    return buf;
  }

  // True when nothing arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(150)) { return !recv(wait).has_value(); }

  std::optional<Datagram> ask(const Datagram& d) {
    send(d);
    return recv();
  }

 private:
  net::UdpSocket sock_;
  net::Endpoint server_;
};

}  // namespace corvanta::testing
