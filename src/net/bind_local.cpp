/*
 * Opens a socket bound to a textual host and port, and reads back the address a socket is bound
 * to. BindLocal resolves the text, creates the socket, sets its options and binds; each failure
 * comes back as a ListenError naming the protocol and address. The caller owns the returned
 * descriptor and must still call listen() for TCP. With port 0, LocalEndpoint tells which port the
 * system chose.
 */
#include "net/bind_local.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "net/errno_text.hpp"

namespace corvanta::net {

Error ListenError(std::string_view proto, std::string_view address, std::string_view cause) {
  std::string m = "listen ";
  m.append(proto).append(" ").append(address).append(": ").append(cause);
  return Error(std::move(m));
}

Result<int> BindLocal(std::string_view proto, std::string_view address, BindOptions options) {
  auto hp = split_host_port(address);
  if (!hp) return fail(ListenError(proto, address, hp.error().message()));

  // A TCP socket address has the same form as a UDP one, so both resolve alike.
  Endpoint local;
  bool dual_stack = false;
  if (hp->host.empty() || hp->host == "::") {
    // Every address of both families, as a listener on "any host" is expected to be; falls
    // back to IPv4 alone on a machine without IPv6.
    int probe = ::socket(AF_INET6, options.type | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      auto any = resolve_udp("[::]:" + hp->port);
      if (!any) return fail(ListenError(proto, address, any.error().message()));
      local = *any;
      dual_stack = true;
    } else if (hp->host.empty()) {
      auto v4 = resolve_udp("0.0.0.0:" + hp->port);
      if (!v4) return fail(ListenError(proto, address, v4.error().message()));
      local = *v4;
    } else {
      // An explicit "::" asked for IPv6, so it fails here instead of falling back to IPv4; errno
      // is still the probe's.
      return fail(ListenError(proto, address, "socket: " + errno_text(errno)));
    }
  } else {
    auto r = resolve_udp(address);
    if (!r) return fail(ListenError(proto, address, r.error().message()));
    local = *r;
  }

  int fd = ::socket(local.family(), options.type | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ListenError(proto, address, "socket: " + errno_text(errno)));
  if (options.reuse_address) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  // Has to happen before bind(); with the option off, the IPv6 socket takes IPv4 traffic too,
  // whatever the system default.
  if (dual_stack) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (::bind(fd, local.data(), local.size()) != 0) {
    // The text is built before close(), which may overwrite errno.
    Error e = ListenError(proto, address, "bind: " + errno_text(errno));
    ::close(fd);
    return fail(std::move(e));
  }
  return fd;
}

Endpoint LocalEndpoint(int fd) {
  Endpoint e;
  if (fd < 0) return e;
  // Goes in as the room available and comes back as the address's real size.
  socklen_t len = Endpoint::capacity();
  if (::getsockname(fd, e.mutable_data(), &len) != 0) return Endpoint();
  e.set_size(len);
  return e;
}

}  // namespace corvanta::net
