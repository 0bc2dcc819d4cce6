#pragma once
// IP addresses and CIDR blocks for client-address resolution. An IPv4 address is kept in its
// IPv4 form also when it arrives as an IPv4-mapped IPv6 address (::ffff:a.b.c.d), so a peer on
// a dual-stack listener and an entry of the trusted-proxy list compare alike.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sockaddr;

namespace corvanta::web {

struct IPAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  // Dotted quad or RFC 5952 text.
  std::string to_string() const;
};

// An IPv4 dotted quad (no leading zeros) or an IPv6 address (no zone); IPv4-mapped IPv6
// addresses become IPv4. Anything else gives nothing.
std::optional<IPAddress> ParseIP(std::string_view text);

// The address of a socket address (AF_INET or AF_INET6, mapped IPv4 unmapped).
std::optional<IPAddress> IPFromSockaddr(const sockaddr* sa);

class CIDRBlock {
 public:
  // "10.0.0.0/8", "2001:db8::/32"; host bits may be set ("10.0.0.1/8" is 10.0.0.0/8).
  // Error text: "invalid CIDR address: <text>".
  static Result<CIDRBlock> Parse(std::string_view text);
  // A bare address: its /32 or /128 block. Error text: "invalid IP address: <text>".
  static Result<CIDRBlock> FromAddress(std::string_view text);

  bool contains(const IPAddress& ip) const;

 private:
  IPAddress base_;
  int prefix_ = 0;
};

}  // namespace corvanta::web
