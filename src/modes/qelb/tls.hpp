#pragma once
// TLS for the stream transports: the server certificate and key, loaded once per start from
// two PEM files, and a TLS connection over an accepted TCP socket.
//
// TlsStream follows the rules of frame::StreamConn (read it first): only the reader closes the
// descriptor, every other thread ends the connection with wake(), writes are whole messages
// under a send lock with a deadline, and a write that fails ends the connection (any failed
// one: OpenSSL may have sent part of a record even when it reports nothing written). One
// OpenSSL connection object must not be used by two threads at once, so every call into it
// holds a small lock that is never held while waiting: the socket is non-blocking and the
// waiting is done in poll() with the lock released, so a reader waiting for data never holds
// up a writer.

#include <openssl/ssl.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>

#include "core/error.hpp"
#include "modes/frame/stream_conn.hpp"
#include "net/endpoint.hpp"

namespace corvanta::qelb {

// How long a client may take over its TLS handshake before its connection is closed: a client
// that never finishes must not hold a reader thread and a connection slot.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};

// A server TLS configuration with one certificate (chain) and its key, nothing else.
class TlsIdentity {
 public:
  // Reads both PEM files. Refusals: a file that cannot be read, a certificate file without a
  // certificate, a key file without a key, an encrypted key (never prompted for: the load fails
  // with a message that says so) and a key that does not belong to the certificate.
  static Result<std::shared_ptr<TlsIdentity>> Load(const std::string& cert_file, const std::string& key_file);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  SSL_CTX* context() const { return ctx_; }
  // The same certificate and key for DTLS 1.2.
  SSL_CTX* dtls_context() const { return dtls_; }

 private:
  explicit TlsIdentity(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
  SSL_CTX* dtls_ = nullptr;
};

class TlsStream {
 public:
  // Takes ownership of an accepted descriptor; `identity` must outlive the stream.
  TlsStream(int fd, net::Endpoint peer, std::shared_ptr<TlsIdentity> identity);
  // Over a connection object already set up on `fd` (DTLS: a datagram BIO on a connected
  // socket), whose ownership it takes.
  TlsStream(int fd, net::Endpoint peer, std::shared_ptr<TlsIdentity> identity, SSL* ssl);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  const net::Endpoint& peer() const { return peer_; }

  // Reader only, before the first read: the server side of the handshake, within `deadline`.
  // False when it fails, times out or the connection is woken meanwhile.
  bool handshake(std::chrono::nanoseconds deadline = kHandshakeDeadline);
  // Reader only: up to `buffer.size()` bytes of application data; 0 at the end of the stream
  // (the peer's close, or a wake).
  // At `until` at the latest: timed_out.
  std::expected<std::size_t, std::errc> read(
      std::span<std::uint8_t> buffer,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // Reader only, at its end.
  void close();

  // Any thread.
  void wake();
  bool write_all(std::span<const iovec> parts, std::chrono::nanoseconds deadline);

 private:
  // Waits (without the SSL lock) until the socket is ready for `events` or `until` passes.
  bool wait(short events, std::chrono::steady_clock::time_point until);

  const net::Endpoint peer_;
  frame::StreamFd fd_;
  std::shared_ptr<TlsIdentity> identity_;
  SSL* ssl_ = nullptr;
  std::mutex ssl_mu_;   // every call into ssl_
  std::mutex send_mu_;  // one message at a time
  // Set by wake(): a datagram socket that is shut down keeps reading as "nothing yet", so the
  // reader's waits look at this instead of trusting the socket to fail.
  std::atomic<bool> woken_{false};
};

}  // namespace corvanta::qelb
