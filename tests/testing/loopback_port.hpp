#pragma once
// Ports on this machine for the tests: one held by a socket of the test's own, or one that was
// free a moment ago (for a server that binds it itself; another process may take it first, so
// a test that can use port 0 should).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace corvanta::testing {

// Lets this process open as many files as its hard limit allows: the load and flood drivers hold
// thousands of sockets at once. Returns the limit now in force.
inline unsigned long long RaiseOpenFileLimit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound on host:port (port 0: any free one) for
// the life of the object. held() tells whether the bind succeeded; port() is the bound port.
class HeldPort {
 public:
  HeldPort(int type, std::uint32_t host, std::uint16_t port) {
    fd_ = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(port);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool held() const { return held_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::uint16_t port_ = 0;
};

// A UDP port on 127.0.0.1 (or on every interface) held while the object lives.
class HeldUDPPort : public HeldPort {
 public:
  explicit HeldUDPPort(std::uint32_t host = INADDR_LOOPBACK, std::uint16_t port = 0)
      : HeldPort(SOCK_DGRAM, host, port) {}
};

// A UDP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t FreeUDPPort() { return HeldPort(SOCK_DGRAM, INADDR_LOOPBACK, 0).port(); }

// A TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t FreeTCPPort() { return HeldPort(SOCK_STREAM, INADDR_LOOPBACK, 0).port(); }

}  // namespace corvanta::testing
