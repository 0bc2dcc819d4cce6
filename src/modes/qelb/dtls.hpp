#pragma once
// The DTLS 1.2 listener: one UDP socket on which new clients arrive. A ClientHello without a
// valid cookie is answered with a HelloVerifyRequest and nothing is kept, so spoofed sources
// cost no state; a client that returns the cookie gets a socket of its own, connected to it and
// bound to the listener's address, on which its handshake and records continue (the kernel
// hands a connected socket the datagrams of its peer before the listener sees them).

#include <openssl/ssl.h>

#include <atomic>
#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "modes/qelb/tls.hpp"
#include "net/endpoint.hpp"

namespace corvanta::qelb {

// A client past the cookie exchange: its connected socket and the connection object set up on
// it, ready for the rest of the handshake (TlsStream::handshake). The caller owns both.
struct DtlsAccepted {
  int fd = -1;
  net::Endpoint peer;
  SSL* ssl = nullptr;
};

class DtlsListener {
 public:
  // Failure: "listen udp <address>: <cause>".
  static Result<std::unique_ptr<DtlsListener>> Open(std::string_view address, std::shared_ptr<TlsIdentity> identity);
  ~DtlsListener();
  DtlsListener(const DtlsListener&) = delete;
  DtlsListener& operator=(const DtlsListener&) = delete;

  net::Endpoint local_endpoint() const;
  // Waits for the next client with a valid cookie; invalid_argument once woken.
  std::expected<DtlsAccepted, std::errc> accept();
  // Any thread: makes accept() return; never closes the descriptor.
  void wake();

 private:
  DtlsListener(int fd, net::Endpoint local, std::shared_ptr<TlsIdentity> identity)
      : fd_(fd), local_(local), identity_(std::move(identity)) {}
  int fd_;
  net::Endpoint local_;
  std::shared_ptr<TlsIdentity> identity_;
  std::atomic<bool> woken_{false};
};

}  // namespace corvanta::qelb
