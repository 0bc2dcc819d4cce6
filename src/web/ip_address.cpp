/*
 * Turns address text and socket addresses into one byte form, in network order, and tests whether
 * an address lies in a CIDR block. IPv6 input from either source passes through one helper that
 * reduces mapped IPv4 to four bytes, so equal peers have equal bytes. Blocks are parsed on top of
 * the address parser and keep their base as written, host bits included; the containment test
 * masks those bits away.
 */
#include "web/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace corvanta::web {

namespace {

bool is_mapped_v4(const std::uint8_t* b) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, 12) == 0;
}

IPAddress from_v6_bytes(const std::uint8_t* b) {
  IPAddress ip;
  if (is_mapped_v4(b)) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), b + 12, 4);
  } else {
    std::memcpy(ip.bytes.data(), b, 16);
  }
  return ip;
}

}  // namespace

std::string IPAddress::to_string() const {
  // Zero-filled, so a failed conversion gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so the longest text accepted is one character
  // shorter. The copy below supplies the NUL that inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IPAddress ip;
  if (s.find(':') == std::string::npos) {
    // glibc's inet_pton refuses leading zeros and short forms, as an address parser should.
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  std::uint8_t b[16];
  if (::inet_pton(AF_INET6, s.c_str(), b) != 1) return std::nullopt;
  return from_v6_bytes(b);
}

std::optional<IPAddress> IPFromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    IPAddress ip;
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    return from_v6_bytes(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  }
  return std::nullopt;
}

Result<CIDRBlock> CIDRBlock::Parse(std::string_view text) {
  auto slash = text.find('/');
  auto bad = [&] { return fail("invalid CIDR address: " + std::string(text)); };
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return bad();
  // An IPv4-mapped address written in IPv6 form keeps an IPv6 prefix length.
  bool written_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
  std::string_view digits = text.substr(slash + 1);
  int prefix = -1;
  // A lone "0" passes, while "08" is refused.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0')) return bad();
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return bad();
  int max = written_v6 ? 128 : 32;
  if (prefix < 0 || prefix > max) return bad();
  if (ip->v4 && written_v6) {
    if (prefix < 96) {
      // A block wider than the mapped range holds no plain IPv4 address we could compare.
      CIDRBlock b;
      b.base_ = IPAddress{};
      b.base_.v4 = false;
      b.base_.bytes[10] = 0xff;
      b.base_.bytes[11] = 0xff;
      std::memcpy(b.base_.bytes.data() + 12, ip->bytes.data(), 4);
      b.prefix_ = prefix;
      return b;
    }
    prefix -= 96;
  }
  CIDRBlock b;
  b.base_ = *ip;
  b.prefix_ = prefix;
  return b;
}

Result<CIDRBlock> CIDRBlock::FromAddress(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return fail("invalid IP address: " + std::string(text));
  CIDRBlock b;
  b.base_ = *ip;
  b.prefix_ = ip->v4 ? 32 : 128;
  return b;
}

bool CIDRBlock::contains(const IPAddress& ip) const {
  IPAddress probe = ip;
  // An IPv6 block can thus hold IPv4 addresses: ::/0 contains every one. An IPv4 block never holds
  // an address that stayed IPv6.
  if (!base_.v4 && ip.v4) {
    // Compare an IPv4 address against an IPv6 block in its mapped form.
    probe = IPAddress{};
    probe.bytes[10] = 0xff;
    probe.bytes[11] = 0xff;
    std::memcpy(probe.bytes.data() + 12, ip.bytes.data(), 4);
  } else if (base_.v4 != ip.v4) {
    return false;
  }
  int full = prefix_ / 8;
  if (std::memcmp(base_.bytes.data(), probe.bytes.data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = prefix_ % 8;
  // Must come before the masked compare: a /128 has 16 full bytes, and bytes[16] would be past the
  // array.
  if (rest == 0) return true;
  // For a /20, two full bytes are compared and 4 bits remain, giving the mask 0xF0; the cast drops
  // the bits shifted above the byte.
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (base_.bytes[full] & mask) == (probe.bytes[full] & mask);
}

}  // namespace corvanta::web
