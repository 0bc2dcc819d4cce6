#pragma once
// A listening TCP socket bound to a "host:port" text, whose blocking accept() another thread
// can wake with wake(). Owns its descriptor (closed by close() or the destructor); movable, not
// copyable. One thread accepts; wake() may come from any thread while it does.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "net/endpoint.hpp"

namespace corvanta::net {

// An accepted connection: its descriptor (owned by the caller from here on) and its peer.
struct Accepted {
  int fd = -1;
  Endpoint peer;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener() { close(); }
  TcpListener(TcpListener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on `address` (hosts as UdpSocket::bind takes them). Failure: "listen tcp
  // <address>: <cause>", e.g. "listen tcp 127.0.0.1:9: bind: address already in use".
  static Result<TcpListener> listen(std::string_view address);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();
  Endpoint local_endpoint() const;

  // Waits for the next connection. The accepted descriptor is blocking and close-on-exec, with
  // TCP_NODELAY set (voice frames are small and must not wait for more). Interrupted waits are
  // retried; a woken listener returns invalid_argument.
  std::expected<Accepted, std::errc> accept();

  // Makes a blocked accept() return at once, and every later one too. Never closes the
  // descriptor, so the number cannot be reused under the accepting thread.
  void wake();

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Switches a descriptor to non-blocking mode (for a caller that waits in poll() itself).
bool set_nonblocking(int fd);

// The address alone, without port, brackets or zone ("1.2.3.4", "::1"), an IPv4-mapped
// address in its IPv4 form; empty for an empty Endpoint. The form the HTTP side gives a peer.
std::string ip_text(const Endpoint& e);

}  // namespace corvanta::net
