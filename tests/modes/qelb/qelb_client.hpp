/*
 * Builds QELB packets as plain byte vectors and exchanges them with a running reflector over
 * loopback sockets. The free functions use the builders of proto.hpp, so a test can compare a
 * received packet with an expected one by `==`. UdpClient sends a packet as one datagram, while
 * TcpClient adds the length prefix and takes frames apart again with its own TCPDeframer. Both
 * learn their local port on construction, so that addr() and key() can be matched against the
 * runtime's records.
 */
#pragma once
// QELB clients for the tests: a UDP client and a TCP client on 127.0.0.1 that send packets and
// read what the reflector sends back, each read bounded by a short timeout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modes/qelb/proto.hpp"
#include "net/endpoint.hpp"

namespace corvanta::qelb::test {

using Wire = std::vector<std::uint8_t>;  // packet or frame bytes

inline Wire pkt(PacketType t, std::string_view callsign = "", std::string_view payload = "", std::uint8_t flags = 0,
                  std::uint8_t codec = 0) {
  // BuildPacket refuses Voice with codec 0, and its result is unwrapped below without a check. For
  // the same reason the payload must not exceed 4096 bytes.
  if (t == PacketType::Voice && codec == 0) codec = 1;
  Bytes p(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  return *BuildPacket(1, t, flags, codec, 0x01020304, 0x05060708, 0x090a0b0c, CallsignFromString(callsign), p);
}
inline Wire connect(std::string_view callsign = "N0COR") { return pkt(PacketType::Connect, callsign); }
inline Wire auth(std::string_view pass) { return pkt(PacketType::Auth, "", pass); }
inline Wire voice(std::string_view data = "voice-frame", std::uint8_t flags = 0) {
  return pkt(PacketType::Voice, "N0COR", data, flags);
}
inline Wire voice_end(std::string_view data = "last-frame") { return pkt(PacketType::VoiceEnd, "N0COR", data); }
inline Wire ack(std::string_view name = "CORKA") {
  auto a = BuildAck(CallsignFromString(name));
  return Wire(a.begin(), a.end());
}
inline Wire ping_answer(std::string_view name = "CORKA") {
  auto a = BuildPingAnswer(CallsignFromString(name));
  return Wire(a.begin(), a.end());
}
inline Wire auth_failed() {
  auto a = BuildAuthFailed();
  return Wire(a.begin(), a.end());
}
inline Wire auth_required() {
  auto a = BuildAuthRequired();
  return Wire(a.begin(), a.end());
}

inline sockaddr_in to_v4(const net::Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The endpoint's host is ignored, so the server has to listen on loopback.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(e.port());
  return a;
}

inline bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up also counts as ready, which lets the recv() that follows see the end of the stream.
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

class UdpClient {
 public:
  explicit UdpClient(const net::Endpoint& server) : server_(to_v4(server)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0 so that the system chooses one; getsockname() then tells which, before the
    // first packet is sent.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;

  void send(const Wire& p) {
    ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  std::optional<Wire> recv(std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
    if (!readable(fd_, wait)) return std::nullopt;
    // Larger than any UDP payload, so a datagram is never cut short.
    Wire b(65536);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  // Returns the next packet in the queue, so anything unread from earlier is taken for the answer.
  std::optional<Wire> ask(const Wire& p) {
    send(p);
    return recv();
  }
  bool silent(std::chrono::milliseconds wait = std::chrono::milliseconds(150)) { return !recv(wait); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string key() const { return "udp|" + addr(); }

 private:
  sockaddr_in server_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class TcpClient {
 public:
  // `receive_buffer` (bytes, 0: the default) is set before connecting; a `source` host (for
  // example 0x7F000002, 127.0.0.2; 0: the system's choice) is bound before connecting.
  explicit TcpClient(const net::Endpoint& server, int receive_buffer = 0, std::uint32_t source = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The TCP window scale is settled in the handshake, so a later change would not have the same
    // effect.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source != 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in a = to_v4(server);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // From here on `a` is the client's own address, no longer the server's; the host is read too
    // because `source` may differ from 127.0.0.1.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    host_ = host;
  }
  ~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpClient(const TcpClient&) = delete;

  bool connected() const { return connected_; }
  // Without MSG_NOSIGNAL, writing to a connection the reflector has closed would kill the test
  // process with SIGPIPE.
  void send_raw(const Wire& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send(const Wire& p) { send_raw(*EncodeTCPFrame(p)); }
  // The next whole frame's packet, none on timeout or end of stream.
  std::optional<Wire> recv(std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
    for (;;) {
      // Frames already buffered come first: one read can bring several, and polling the socket
      // would then wait for bytes that are already here.
      if (auto f = deframer_.next(); f && *f) return Wire((*f)->begin(), (*f)->end());
      if (!readable(fd_, wait)) return std::nullopt;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      deframer_.append(Bytes(buf, static_cast<std::size_t>(n)));
    }
  }
  std::optional<Wire> ask(const Wire& p) {
    send(p);
    return recv();
  }
  bool silent(std::chrono::milliseconds wait = std::chrono::milliseconds(150)) { return !recv(wait); }
  // True when the reflector closed the connection within `wait`.
  bool closed_by_server(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    // Reading is the only way to notice the close, so frames that arrive meanwhile are dropped.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!eof_ && std::chrono::steady_clock::now() < until) recv(std::chrono::milliseconds(50));
    return eof_;
  }
  void close() {
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time, when its number may already
    // belong to another socket.
    fd_ = -1;
  }
  // Raw bytes as they come, within 1 s; 0 at the end of the stream or on timeout.
  ssize_t recv_bytes(std::uint8_t* out, std::size_t n) {
    // This goes past deframer_, so bytes that recv() has already buffered are not seen here, and
    // an end of stream found here does not set eof_.
    if (!readable(fd_, std::chrono::milliseconds(1000))) return 0;
    return ::recv(fd_, out, n, 0);
  }
  std::string addr() const { return host_ + ":" + std::to_string(port_); }
  std::string key() const { return "tcp|" + addr(); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::uint16_t port_ = 0;
  std::string host_;
  // Holds a partial frame between calls, so a recv() that times out part-way loses nothing.
  TCPDeframer deframer_;
};

}  // namespace corvanta::qelb::test
