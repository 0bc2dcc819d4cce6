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

#include "net/errno_text.hpp"

namespace corvanta::net {

namespace {

Error listen_error(std::string_view address, std::string_view cause) {
  std::string m = "listen tcp ";
  m.append(address).append(": ").append(cause);
  return Error(std::move(m));
}

}  // namespace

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
  auto hp = split_host_port(address);
  if (!hp) return fail(listen_error(address, hp.error().message()));
  Endpoint local;
  bool dual_stack = false;
  if (hp->host.empty() || hp->host == "::") {
    // Every address of both families; IPv4 alone on a machine without IPv6.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      auto any = resolve_udp("[::]:" + hp->port);
      if (!any) return fail(listen_error(address, any.error().message()));
      local = *any;
      dual_stack = true;
    } else if (hp->host.empty()) {
      auto v4 = resolve_udp("0.0.0.0:" + hp->port);
      if (!v4) return fail(listen_error(address, v4.error().message()));
      local = *v4;
    } else {
      return fail(listen_error(address, "socket: " + errno_text(errno)));
    }
  } else {
    // The same resolution as UDP: a TCP socket address has the same form.
    auto r = resolve_udp(address);
    if (!r) return fail(listen_error(address, r.error().message()));
    local = *r;
  }
  int fd = ::socket(local.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(listen_error(address, "socket: " + errno_text(errno)));
  TcpListener l(fd);
  int on = 1;
  // A restarted instance must not wait out the TIME_WAIT of its last connections; this never
  // lets two listeners share a port on Linux.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (dual_stack) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (::bind(fd, local.data(), local.size()) != 0) return fail(listen_error(address, "bind: " + errno_text(errno)));
  if (::listen(fd, SOMAXCONN) != 0) return fail(listen_error(address, "listen: " + errno_text(errno)));
  return l;
}

Endpoint TcpListener::local_endpoint() const {
  Endpoint e;
  if (fd_ < 0) return e;
  socklen_t len = Endpoint::capacity();
  if (::getsockname(fd_, e.mutable_data(), &len) != 0) return Endpoint();
  e.set_size(len);
  return e;
}

std::expected<Accepted, std::errc> TcpListener::accept() {
  if (fd_ < 0) return std::unexpected(std::errc::bad_file_descriptor);
  for (;;) {
    Accepted a;
    socklen_t len = Endpoint::capacity();
    a.fd = ::accept4(fd_, a.peer.mutable_data(), &len, SOCK_CLOEXEC);
    if (a.fd >= 0) {
      a.peer.set_size(len);
      int on = 1;
      ::setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      return a;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(static_cast<std::errc>(errno));
  }
}

void TcpListener::wake() {
  // On Linux, shutting a listening socket down makes accept() fail with EINVAL at once.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string ip_text(const Endpoint& e) {
  char host[INET6_ADDRSTRLEN] = {};
  if (e.family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(e.data())->sin_addr, host, sizeof(host));
  } else if (e.family() == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(e.data());
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], host, sizeof(host));
    } else {
      inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof(host));
    }
  }
  return host;
}

}  // namespace corvanta::net
