#pragma once
// UDP addresses in two forms: the text that operators write and that the runtimes use as
// session keys ("host:port", an IPv6 host in brackets), and the resolved socket address that the
// send calls take. A runtime resolves a peer's address once, when it first hears from it, and
// keeps the Endpoint beside the text key, so the relay path never parses text.

#include <netinet/in.h>
#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvanta::net {

// An IPv4 or IPv6 socket address (the only families a UDP peer can have). Trivially copyable
// and 28 bytes, so relay batches can copy it freely.
class Endpoint {
 public:
  Endpoint() { storage_.v6 = {}; }

  // Copies an address that a socket call filled in; families other than IPv4/IPv6 give an
  // empty Endpoint.
  static Endpoint from_sockaddr(const sockaddr* sa, socklen_t len);
  static Endpoint ipv4(std::uint32_t host_order_addr, std::uint16_t port);
  static Endpoint loopback_v4(std::uint16_t port) { return ipv4(0x7F000001u, port); }

  bool empty() const { return len_ == 0; }
  int family() const { return len_ == 0 ? AF_UNSPEC : storage_.sa.sa_family; }
  std::uint16_t port() const;

  const sockaddr* data() const { return &storage_.sa; }
  socklen_t size() const { return len_; }

  // For calls that fill an address in: write at most capacity() bytes to mutable_data(), then
  // call set_size with what the call reported.
  sockaddr* mutable_data() { return &storage_.sa; }
  static constexpr socklen_t capacity() { return sizeof(Storage); }
  void set_size(socklen_t len);

  // Byte equality of the meaningful part (family, address, port, and for IPv6 the scope).
  friend bool operator==(const Endpoint& a, const Endpoint& b);

 private:
  union Storage {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  Storage storage_;
  socklen_t len_ = 0;
};

// The text form of an address, built without touching the heap: "1.2.3.4:5", "[::1]:5",
// "[fe80::1%eth0]:5". An IPv4 address that reached an IPv6 socket as ::ffff:a.b.c.d is written
// in its IPv4 form, the same peer giving the same key on any socket.
class AddressText {
 public:
  AddressText() = default;
  explicit AddressText(const Endpoint& e) { assign(e); }
  void assign(const Endpoint& e);
  std::string_view view() const { return {buf_, len_}; }
  std::string str() const { return std::string(view()); }

 private:
  char buf_[72] = {};
  std::size_t len_ = 0;
};

std::string to_text(const Endpoint& e);

// A "host:port" text split into its parts. The host may be empty (every local address), a
// name, an IPv4 literal or an IPv6 literal (written in brackets, returned without them).
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> split_host_port(std::string_view text);

// Resolves "host:port" as a UDP address. A name resolves through the system resolver, the
// first IPv4 address preferred. An empty host gives the IPv4 wildcard.
Result<Endpoint> resolve_udp(std::string_view text);

}  // namespace corvanta::net
