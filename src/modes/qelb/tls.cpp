#include "modes/qelb/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "core/text.hpp"
#include "net/errno_text.hpp"

namespace corvanta::qelb {

namespace {

// The reason of the latest OpenSSL error, and the queue emptied.
std::string openssl_reason() {
  const unsigned long e = ERR_peek_last_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r != nullptr ? std::string(r) : std::string("unknown error");
}

// A key file is never decrypted: the callback refuses and notes that a passphrase was wanted,
// so the load fails at once with a message that says why instead of prompting on a terminal.
int refuse_password(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return 0;
}

struct BioCloser {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioCloser>;

Result<BioPtr> open_pem(const std::string& path, const char* what) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(std::string("read ") + what + " " + quote(path) + ": " + net::errno_text(errno));
  BIO* b = BIO_new_fp(f, BIO_CLOSE);
  if (b == nullptr) {
    std::fclose(f);
    return fail(std::string("read ") + what + " " + quote(path) + ": " + openssl_reason());
  }
  return BioPtr(b);
}

// The socket under a TLS connection. OpenSSL's own socket BIO writes with write(), which
// raises SIGPIPE on a connection the peer has closed and so ends the process; this one sends
// with MSG_NOSIGNAL and otherwise does the same.
int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(len),
                           MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int bio_puts(BIO* b, const char* text) { return bio_write(b, text, static_cast<int>(std::strlen(text))); }

long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qelb socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

}  // namespace

namespace {

struct X509Closer {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyCloser {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// One server context of `method` carrying the certificate, its chain and the key, nothing else.
Result<SSL_CTX*> make_context(const SSL_METHOD* method, X509* leaf, const std::vector<X509*>& chain, EVP_PKEY* key,
                              const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return fail("create tls context: " + openssl_reason());
  if (SSL_CTX_use_certificate(ctx, leaf) != 1) {
    SSL_CTX_free(ctx);
    return fail("use certificate " + quote(cert_file) + ": " + openssl_reason());
  }
  for (X509* c : chain) {
    if (SSL_CTX_add1_chain_cert(ctx, c) != 1) {
      SSL_CTX_free(ctx);
      return fail("use certificate " + quote(cert_file) + ": " + openssl_reason());
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return fail("use key " + quote(key_file) + ": the key does not belong to the certificate");
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::Load(const std::string& cert_file, const std::string& key_file) {
  ERR_clear_error();
  auto cert_bio = open_pem(cert_file, "certificate");
  if (!cert_bio) return fail(cert_bio.error());
  std::unique_ptr<X509, X509Closer> leaf(PEM_read_bio_X509_AUX(cert_bio->get(), nullptr, nullptr, nullptr));
  if (!leaf) return fail("read certificate " + quote(cert_file) + ": no certificate found");
  // The rest of the file is the chain, sent after the leaf.
  std::vector<std::unique_ptr<X509, X509Closer>> chain;
  while (X509* extra = PEM_read_bio_X509(cert_bio->get(), nullptr, nullptr, nullptr)) chain.emplace_back(extra);
  ERR_clear_error();  // the end of the file reads as an error
  std::vector<X509*> chain_ptrs;
  for (auto& c : chain) chain_ptrs.push_back(c.get());

  auto key_bio = open_pem(key_file, "key");
  if (!key_bio) return fail(key_bio.error());
  bool asked = false;
  std::unique_ptr<EVP_PKEY, KeyCloser> key(PEM_read_bio_PrivateKey(key_bio->get(), nullptr, refuse_password, &asked));
  if (!key) {
    ERR_clear_error();
    if (asked) return fail("read key " + quote(key_file) + ": the private key is encrypted; give it unencrypted");
    return fail("read key " + quote(key_file) + ": no private key found");
  }
  auto tls = make_context(TLS_server_method(), leaf.get(), chain_ptrs, key.get(), cert_file, key_file);
  if (!tls) return fail(tls.error());
  std::shared_ptr<TlsIdentity> id(new TlsIdentity(*tls));
  auto dtls = make_context(DTLS_server_method(), leaf.get(), chain_ptrs, key.get(), cert_file, key_file);
  if (!dtls) return fail(dtls.error());
  id->dtls_ = *dtls;
  SSL_CTX_set_min_proto_version(id->dtls_, DTLS1_2_VERSION);
  return id;
}

TlsIdentity::~TlsIdentity() {
  SSL_CTX_free(ctx_);
  if (dtls_ != nullptr) SSL_CTX_free(dtls_);
}

TlsStream::TlsStream(int fd, net::Endpoint peer, std::shared_ptr<TlsIdentity> identity)
    : peer_(peer), fd_(fd), identity_(std::move(identity)) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ssl_ = SSL_new(identity_->context());
  BIO* bio = ssl_ != nullptr ? BIO_new(socket_method()) : nullptr;
  if (bio == nullptr) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;  // every operation then fails and the reader ends the connection
    return;
  }
  int fd_value = fd;
  BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd_value);
  SSL_set_bio(ssl_, bio, bio);
}

TlsStream::TlsStream(int fd, net::Endpoint peer, std::shared_ptr<TlsIdentity> identity, SSL* ssl)
    : peer_(peer), fd_(fd), identity_(std::move(identity)), ssl_(ssl) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The connection object goes first; the descriptor (fd_) is closed after it.
TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TlsStream::wait(short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    int timeout = -1;
    if (until != std::chrono::steady_clock::time_point::max()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      timeout = static_cast<int>(
          std::min<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1, 60000));
    }
    pollfd p{fd_.get(), events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;  // ready, or hung up: the next call says which
    if (r < 0 && errno != EINTR) return false;
  }
}

bool TlsStream::handshake(std::chrono::nanoseconds deadline) {
  if (ssl_ == nullptr) return false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int r, e;
    {
      std::lock_guard l(ssl_mu_);
      r = SSL_accept(ssl_);
      e = SSL_get_error(ssl_, r);
      if (r != 1) ERR_clear_error();
    }
    if (r == 1) return true;
    if (woken_) return false;
    if (e == SSL_ERROR_WANT_READ) {
      if (!wait(POLLIN, until)) return false;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!wait(POLLOUT, until)) return false;
    } else {
      return false;
    }
  }
}

std::expected<std::size_t, std::errc> TlsStream::read(std::span<std::uint8_t> buffer,
                                                      std::chrono::steady_clock::time_point until) {
  if (ssl_ == nullptr) return std::unexpected(std::errc::bad_file_descriptor);
  for (;;) {
    int r, e;
    {
      std::lock_guard l(ssl_mu_);
      r = SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30)));
      e = SSL_get_error(ssl_, r);
      if (r <= 0) ERR_clear_error();
    }
    if (r > 0) return static_cast<std::size_t>(r);
    if (e == SSL_ERROR_ZERO_RETURN || woken_) return 0;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) return std::unexpected(std::errc::timed_out);
      continue;
    }
    // A peer that closed without a close_notify, a woken socket, garbage on the wire.
    return e == SSL_ERROR_SYSCALL && errno == 0 ? std::expected<std::size_t, std::errc>(0)
                                               : std::unexpected(std::errc::io_error);
  }
}

void TlsStream::close() { fd_.close(); }

void TlsStream::wake() {
  woken_ = true;
  fd_.shut_down();
}

bool TlsStream::write_all(std::span<const iovec> parts, std::chrono::nanoseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // One message: TLS writes a contiguous buffer.
  thread_local std::vector<std::uint8_t> message;
  message.clear();
  for (const iovec& v : parts) {
    const auto* p = static_cast<const std::uint8_t*>(v.iov_base);
    message.insert(message.end(), p, p + v.iov_len);
  }
  std::lock_guard send(send_mu_);
  if (ssl_ == nullptr || !fd_.enter()) return false;
  std::size_t sent = 0;
  bool ok = true;
  while (sent < message.size()) {
    int r, e;
    {
      std::lock_guard l(ssl_mu_);
      r = SSL_write(ssl_, message.data() + sent,
                    static_cast<int>(std::min<std::size_t>(message.size() - sent, 1 << 30)));
      e = SSL_get_error(ssl_, r);
      if (r <= 0) ERR_clear_error();
    }
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if ((e == SSL_ERROR_WANT_WRITE && wait(POLLOUT, until)) || (e == SSL_ERROR_WANT_READ && wait(POLLIN, until))) {
      continue;
    }
    ok = false;
    break;
  }
  // Unlike plain TCP, even a write that reported nothing sent may have put part of a record
  // on the wire (OpenSSL keeps the rest for a retry of the same bytes), and no later message
  // could follow it: every failed write ends the connection. The reader is told as by wake():
  // a datagram socket (DTLS) that is shut down keeps reading as "nothing yet".
  if (!ok) {
    woken_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
  fd_.leave();
  return ok;
}

}  // namespace corvanta::qelb
