#pragma once
// Client sockets that stand for hosts of their own. Linux delivers all of 127.0.0.0/8 locally,
// so a socket bound to 127.x.y.z before it connects or sends reaches a server on 127.0.0.1 from
// an address no other client shares: floods and load drivers with many clients stay clear of a
// server's per-address bounds, as that many real hosts would. Header-only, no test framework.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace corvanta::testing {

inline sockaddr_in V4(std::uint32_t host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

// 127.0.0.0 plus `x`, as a host number: LoopbackHost(9) is 127.0.0.9, LoopbackHost(0x0101)
// 127.0.1.1.
inline std::uint32_t LoopbackHost(std::uint32_t x) { return (127u << 24) | x; }

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM; close-on-exec) bound to `host` on any port; -1
// when it could not be had.
inline int SocketFrom(int type, std::uint32_t host) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = V4(host, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace corvanta::testing
