/*
 * Turns "host:port" text into socket addresses and socket addresses back into text. Parsing runs
 * from resolve_udp through split_host_port to the system resolver, whose results enter an Endpoint
 * through from_sockaddr. Formatting goes the other way, from an Endpoint into the fixed buffer of
 * an AddressText. An Endpoint's length is what marks it as filled: it is zero or exactly the size
 * of its family's struct, and family(), port() and equality all depend on that.
 */
#include "net/endpoint.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <charconv>
#include <cstring>

namespace corvanta::net {

// The length is checked before the family's struct is copied, so a truncated address gives an
// empty Endpoint instead of one with stray bytes.
Endpoint Endpoint::from_sockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  if (sa == nullptr) return e;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&e.storage_.v4, sa, sizeof(sockaddr_in));
    e.len_ = sizeof(sockaddr_in);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&e.storage_.v6, sa, sizeof(sockaddr_in6));
    e.len_ = sizeof(sockaddr_in6);
  }
  return e;
}

Endpoint Endpoint::ipv4(std::uint32_t host_order_addr, std::uint16_t port) {
  Endpoint e;
  e.storage_.v4 = {};
  e.storage_.v4.sin_family = AF_INET;
  e.storage_.v4.sin_addr.s_addr = htonl(host_order_addr);
  e.storage_.v4.sin_port = htons(port);
  e.len_ = sizeof(sockaddr_in);
  return e;
}

std::uint16_t Endpoint::port() const {
  switch (family()) {
    case AF_INET: return ntohs(storage_.v4.sin_port);
    case AF_INET6: return ntohs(storage_.v6.sin6_port);
    default: return 0;
  }
}

// Reads the family that the socket call has just written into the storage, so it must run after
// that call. The struct's own size is kept, not the reported one, because operator== compares
// lengths.
void Endpoint::set_size(socklen_t len) {
  if (storage_.sa.sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    len_ = sizeof(sockaddr_in);
  } else if (storage_.sa.sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    len_ = sizeof(sockaddr_in6);
  } else {
    len_ = 0;
  }
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  // The two structs differ in size (16 and 28 bytes on Linux), so equal lengths also mean equal
  // families, and the default case below can only be IPv6.
  if (a.len_ != b.len_) return false;
  switch (a.family()) {
    case AF_UNSPEC: return true;
    case AF_INET:
      return a.storage_.v4.sin_port == b.storage_.v4.sin_port &&
             a.storage_.v4.sin_addr.s_addr == b.storage_.v4.sin_addr.s_addr;
    default:
      return a.storage_.v6.sin6_port == b.storage_.v6.sin6_port &&
             a.storage_.v6.sin6_scope_id == b.storage_.v6.sin6_scope_id &&
             std::memcmp(&a.storage_.v6.sin6_addr, &b.storage_.v6.sin6_addr, sizeof(in6_addr)) == 0;
  }
}

// The length is cleared first, so each early return leaves an empty text, not the previous
// address.
void AddressText::assign(const Endpoint& e) {
  len_ = 0;
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
  std::uint16_t port = e.port();
  bool bracket = false;
  if (e.family() == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(e.data());
    if (inet_ntop(AF_INET, &sin->sin_addr, host, sizeof(host)) == nullptr) return;
  } else if (e.family() == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(e.data());
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      if (inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], host, sizeof(host)) == nullptr) return;
    } else {
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof(host)) == nullptr) return;
      bracket = true;
      if (sin6->sin6_scope_id != 0) {
        std::size_t n = std::strlen(host);
        char ifname[IF_NAMESIZE];
        host[n++] = '%';
        // An interface that has no name any more is written by its number, as in "fe80::1%7".
        if (if_indextoname(sin6->sin6_scope_id, ifname) != nullptr) {
          std::size_t m = std::strlen(ifname);
          std::memcpy(host + n, ifname, m);
          n += m;
        } else {
          auto r = std::to_chars(host + n, host + sizeof(host) - 1, sin6->sin6_scope_id);
          n = static_cast<std::size_t>(r.ptr - host);
        }
        // Both branches above overwrite the terminator that inet_ntop left, and the strlen below
        // needs one.
        host[n] = '\0';
      }
    }
  } else {
    return;
  }
  std::size_t n = 0;
  if (bracket) buf_[n++] = '[';
  std::size_t hl = std::strlen(host);
  std::memcpy(buf_ + n, host, hl);
  n += hl;
  if (bracket) buf_[n++] = ']';
  buf_[n++] = ':';
  auto r = std::to_chars(buf_ + n, buf_ + sizeof(buf_), port);
  len_ = static_cast<std::size_t>(r.ptr - buf_);
}

std::string to_text(const Endpoint& e) { return AddressText(e).str(); }

Result<HostPort> split_host_port(std::string_view text) {
  auto bad = [&](std::string_view why) {
    std::string m = "address ";
    m.append(text).append(": ").append(why);
    return fail(std::move(m));
  };
  HostPort hp;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    // "[::1]" ends at the bracket and lacks a port; "[::1]80" has text there that is not a colon.
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return bad(close + 1 == text.size() ? "missing port in address" : "unexpected text after ']'");
    }
    hp.host = std::string(text.substr(1, close - 1));
    hp.port = std::string(text.substr(close + 2));
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    // An IPv6 host without brackets is refused, since in "::1:80" the last group and the port
    // cannot be told apart.
    if (text.substr(0, colon).find(':') != std::string_view::npos) return bad("too many colons in address");
    hp.host = std::string(text.substr(0, colon));
    hp.port = std::string(text.substr(colon + 1));
  }
  // Catches brackets in odd places, such as "a]:80" or "[[::1]:80".
  if (hp.host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' or ']' in address");
  return hp;
}

Result<Endpoint> resolve_udp(std::string_view text) {
  auto hp = split_host_port(text);
  if (!hp) return std::unexpected(hp.error());
  // The system resolver keeps only the low 16 bits of a numeric port, so "99999" would
  // quietly become 34463 and "65536" an ephemeral port.
  if (!hp->port.empty() && hp->port.find_first_not_of("0123456789") == std::string::npos) {
    std::uint32_t value = 0;
    auto r = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), value);
    // from_chars fails on a number beyond 32 bits, and the comparison catches the rest, such as
    // 65536.
    if (r.ec != std::errc() || value > 65535) return fail("address " + hp->port + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  std::string port = hp->port.empty() ? std::string("0") : hp->port;
  addrinfo* list = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  // A null host with AI_PASSIVE yields the wildcard address; restricting the family makes it
  // 0.0.0.0.
  if (host == nullptr) hints.ai_family = AF_INET;
  int rc = getaddrinfo(host, port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string m = "lookup ";
    m.append(hp->host.empty() ? text : std::string_view(hp->host)).append(": ");
    m.append(rc == EAI_SERVICE ? "unknown port" : rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
    return fail(std::move(m));
  }
  Endpoint chosen;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Endpoint e = Endpoint::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
    if (e.empty()) continue;
    // The first usable address is only a fallback: for a list of IPv6 then IPv4 the loop goes on
    // and ends with the IPv4 one.
    if (chosen.empty()) chosen = e;
    if (e.family() == AF_INET) {
      chosen = e;
      break;
    }
  }
  freeaddrinfo(list);
  if (chosen.empty()) return fail("lookup " + hp->host + ": no suitable address");
  return chosen;
}

}  // namespace corvanta::net
