/*
 * Opens a listening TCP socket, hands out its connections and offers small helpers for descriptors
 * and peer addresses. listen() gets a bound descriptor from BindLocal and wraps it in a
 * TcpListener before going on, so a later failure closes it. accept() then loops until it has a
 * connection or a lasting error, and wake() ends that loop from another thread while the
 * descriptor stays open.
 */
#include "net/tcp_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net/bind_local.hpp"
#include "net/errno_text.hpp"

namespace corvanta::net {

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void TcpListener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<TcpListener> TcpListener::listen(std::string_view address) {
  // A restarted instance must not wait out the TIME_WAIT of its last connections; this never
  // lets two listeners share a port on Linux.
  auto fd = BindLocal("tcp", address, BindOptions{SOCK_STREAM, /*reuse_address=*/true});
  if (!fd) return fail(fd.error());
  TcpListener l(*fd);
  if (::listen(*fd, SOMAXCONN) != 0) return fail(ListenError("tcp", address, "listen: " + errno_text(errno)));
  return l;
}

Endpoint TcpListener::local_endpoint() const { return LocalEndpoint(fd_); }

std::expected<Accepted, std::errc> TcpListener::accept() {
  if (fd_ < 0) return std::unexpected(std::errc::bad_file_descriptor);
  for (;;) {
    Accepted a;
    // The kernel overwrites the length, so it is set afresh for each try.
    socklen_t len = Endpoint::capacity();
    a.fd = ::accept4(fd_, a.peer.mutable_data(), &len, SOCK_CLOEXEC);
    if (a.fd >= 0) {
      a.peer.set_size(len);
      int on = 1;
      ::setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      return a;
    }
    // ECONNABORTED concerns one peer that left before it was accepted, so the listener goes on
    // waiting.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(static_cast<std::errc>(errno));
  }
}

void TcpListener::wake() {
  // On Linux, shutting a listening socket down makes accept() fail with EINVAL at once.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool set_nonblocking(int fd) {
  // The current flags are read first, because F_SETFL replaces the whole set.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string ip_text(const Endpoint& e) {
  char host[INET6_ADDRSTRLEN] = {};
  if (e.family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(e.data())->sin_addr, host, sizeof(host));
  } else if (e.family() == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(e.data());
    // Uses the same IPv4 form as AddressText, so a peer reads alike in both.
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], host, sizeof(host));
    } else {
      inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof(host));
    }
  }
  return host;
}

}  // namespace corvanta::net
