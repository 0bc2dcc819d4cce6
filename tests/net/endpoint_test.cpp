/*
 * Pins down how UDP addresses are represented, written as text, split and resolved. Endpoints are
 * built from integers, from a raw IPv6 socket address or by resolving text, and to_text turns them
 * back into the form used as a session key. Splitting separates host from port without judging
 * either; resolving also checks the port and yields an endpoint.
 */
#include "net/endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace corvanta::net {
namespace {

// Going through a real sockaddr tests from_sockaddr as well. The port must be in network byte
// order, and inet_pton returns 1 only for a valid literal.
Endpoint v6(const char* literal, std::uint16_t port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET6, literal, &sin6.sin6_addr), 1);
  return Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6));
}

TEST(AddressTextTest, WritesEachFamilyInItsSessionKeyForm) {
  // The integer is read from its high byte down: 0A, 00, 01, 02 gives 10.0.1.2.
  EXPECT_EQ(to_text(Endpoint::ipv4(0x0A000102, 62031)), "10.0.1.2:62031");
  EXPECT_EQ(to_text(v6("::1", 5)), "[::1]:5");
  EXPECT_EQ(to_text(v6("2001:db8::7", 17000)), "[2001:db8::7]:17000");
  // An IPv4 peer seen through a dual-stack socket keeps its IPv4 key.
  EXPECT_EQ(to_text(v6("::ffff:192.0.2.9", 40000)), "192.0.2.9:40000");
  EXPECT_EQ(to_text(Endpoint()), "");
}

TEST(EndpointTest, EqualityAndPort) {
  EXPECT_EQ(Endpoint::ipv4(0x7F000001, 9), Endpoint::loopback_v4(9));
  EXPECT_FALSE(Endpoint::loopback_v4(9) == Endpoint::loopback_v4(10));
  EXPECT_FALSE(Endpoint::loopback_v4(9) == v6("::ffff:127.0.0.1", 9));
  EXPECT_EQ(v6("::1", 443).port(), 443);
  EXPECT_TRUE(Endpoint().empty());
  EXPECT_EQ(Endpoint().family(), AF_UNSPEC);
}

// Brackets are removed from the host, and an empty host or port is still a valid split. Without
// brackets, a second colon is an error because the port's start would be ambiguous.
TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: error
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"0.0.0.0:62031", "0.0.0.0", "62031", nullptr},
      {":62031", "", "62031", nullptr},
      {"[::]:17000", "::", "17000", nullptr},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", nullptr},
      {"localhost:80", "localhost", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"62031", nullptr, nullptr, "address 62031: missing port in address"},
      {"::1:5", nullptr, nullptr, "address ::1:5: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:5", nullptr, nullptr, "address [::1:5: missing ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = split_host_port(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host) << c.text;
      EXPECT_EQ(r->port, c.port) << c.text;
    }
  }
}

TEST(ResolveUdpTest, LiteralsNamesAndFailures) {
  auto a = resolve_udp("127.0.0.1:62031");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Endpoint::loopback_v4(62031));

  auto b = resolve_udp("[::1]:7");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->family(), AF_INET6);
  EXPECT_EQ(to_text(*b), "[::1]:7");

  auto wildcard = resolve_udp(":9");
  ASSERT_TRUE(wildcard);
  EXPECT_EQ(to_text(*wildcard), "0.0.0.0:9");

  // The system's resolver decides which family localhost gets, so just the port is checked.
  auto local = resolve_udp("localhost:9");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port(), 9);

  EXPECT_FALSE(resolve_udp("127.0.0.1:notaport"));
  EXPECT_FALSE(resolve_udp("127.0.0.1"));

  // A port beyond 16 bits is refused, not cut down to another port.
  for (const char* text : {"127.0.0.1:65536", "127.0.0.1:99999", ":4294967296", "[::1]:70000"}) {
    // Cut to 16 bits, 65536 would become 0 and 99999 would become 34463; 4294967296 would be 0
    // even in 32 bits.
    auto r = resolve_udp(text);
    ASSERT_FALSE(r) << text << " gave " << to_text(*r);
    EXPECT_TRUE(r.error().message().ends_with(": invalid port")) << r.error().message();
  }
  EXPECT_EQ(resolve_udp("127.0.0.1:65535")->port(), 65535);
  // Leading zeros are allowed, so the range check goes by value and not by the number of digits.
  EXPECT_EQ(resolve_udp("127.0.0.1:00080")->port(), 80);
}

}  // namespace
}  // namespace corvanta::net
