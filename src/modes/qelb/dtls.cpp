/*
 * Takes in DTLS clients on one UDP socket: Open binds it, and accept() loops through the cookie
 * exchange and moves a client that passes to a socket of its own. The two cookie callbacks
 * recompute a cookie from the peer's address, so nothing per client is held between datagrams.
 * They must be on the context before accept() runs, which Open sees to. wake() reaches a waiting
 * accept() through the woken_ flag and the listening socket.
 */
#include "modes/qelb/dtls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/errno_text.hpp"

namespace corvanta::qelb {

namespace {

// The key of the cookies: random, made once per process; a cookie is the HMAC of the client's
// address under it, so checking one needs no state of the client's.
const std::array<unsigned char, 32>& cookie_key() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      // Without a random source no cookie can be trusted: a key no one can match.
      k.fill(0);
    }
    return k;
  }();
  return key;
}

// The HMAC input is the raw peer address followed by the two port bytes: 4 + 2 = 6 bytes for IPv4,
// 16 + 2 = 18 for IPv6. Making and checking a cookie both go through here, so the two cannot drift
// apart.
bool cookie_for(SSL* ssl, unsigned char* out, unsigned int* len) {
  BIO_ADDR* peer = BIO_ADDR_new();
  if (peer == nullptr) return false;
  BIO_dgram_get_peer(SSL_get_rbio(ssl), peer);
  unsigned char addr[64];
  std::size_t addr_len = 0;
  // With a null buffer this call reports just the length, so the bound is tested before anything
  // is written; the 2 keeps room for the port.
  BIO_ADDR_rawaddress(peer, nullptr, &addr_len);
  if (addr_len > sizeof(addr) - 2) {
    BIO_ADDR_free(peer);
    return false;
  }
  BIO_ADDR_rawaddress(peer, addr, &addr_len);
  const unsigned short port = BIO_ADDR_rawport(peer);
  // The port stays in network byte order, which does no harm because it is hashed and not read as
  // a number.
  std::memcpy(addr + addr_len, &port, 2);
  BIO_ADDR_free(peer);
  const auto& key = cookie_key();
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), addr, addr_len + 2, out, len) != nullptr;
}

int generate_cookie(SSL* ssl, unsigned char* cookie, unsigned int* len) { return cookie_for(ssl, cookie, len) ? 1 : 0; }

int verify_cookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned int want_len = 0;
  // Lengths are compared first because the comparison below reads len bytes from both buffers.
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a cookie matched.
  if (!cookie_for(ssl, want, &want_len) || len != want_len) return 0;
  return CRYPTO_memcmp(cookie, want, len) == 0 ? 1 : 0;
}

void set_cookie_callbacks(SSL_CTX* ctx) {
  static std::mutex mu;
  std::lock_guard l(mu);
  SSL_CTX_set_cookie_generate_cb(ctx, generate_cookie);
  SSL_CTX_set_cookie_verify_cb(ctx, verify_cookie);
}

net::Endpoint endpoint_of(const BIO_ADDR* a) {
  if (BIO_ADDR_family(a) == AF_INET) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    std::size_t len = sizeof(s.sin_addr);
    BIO_ADDR_rawaddress(a, &s.sin_addr, &len);
    // BIO_ADDR_rawport returns network byte order, which is what sin_port holds, so htons here
    // would swap the bytes wrongly.
    s.sin_port = BIO_ADDR_rawport(a);
    return net::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
  if (BIO_ADDR_family(a) == AF_INET6) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    std::size_t len = sizeof(s.sin6_addr);
    BIO_ADDR_rawaddress(a, &s.sin6_addr, &len);
    s.sin6_port = BIO_ADDR_rawport(a);
    return net::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
  return net::Endpoint();
}

int bound_socket(const net::Endpoint& local) {
  int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // Every client's socket shares the listener's address.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (::bind(fd, local.data(), local.size()) != 0) {
    // close() may overwrite errno, and Open builds its failure text from the value bind() left.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<DtlsListener>> DtlsListener::Open(std::string_view address,
                                                         std::shared_ptr<TlsIdentity> identity) {
  auto local = net::resolve_udp(address);
  if (!local) return fail(local.error());
  const int fd = bound_socket(*local);
  if (fd < 0) return fail("listen udp " + std::string(address) + ": bind: " + net::errno_text(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Asks the kernel for the address really bound. If port 0 was requested, the chosen port appears
  // here, and accept() binds the clients' sockets to it.
  net::Endpoint bound;
  socklen_t len = net::Endpoint::capacity();
  if (::getsockname(fd, bound.mutable_data(), &len) == 0) bound.set_size(len);
  set_cookie_callbacks(identity->dtls_context());
  return std::unique_ptr<DtlsListener>(new DtlsListener(fd, bound, std::move(identity)));
}

DtlsListener::~DtlsListener() { ::close(fd_); }

net::Endpoint DtlsListener::local_endpoint() const { return local_; }

void DtlsListener::wake() {
  // Set before the shutdown, so an accept() that the shutdown rouses already finds the flag true.
  woken_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

std::expected<DtlsAccepted, std::errc> DtlsListener::accept() {
  for (;;) {
    if (woken_) return std::unexpected(std::errc::invalid_argument);
    SSL* ssl = SSL_new(identity_->dtls_context());
    BIO* bio = ssl != nullptr ? BIO_new_dgram(fd_, BIO_NOCLOSE) : nullptr;
    BIO_ADDR* client = BIO_ADDR_new();
    if (ssl == nullptr || bio == nullptr || client == nullptr) {
      if (bio != nullptr) BIO_free(bio);
      if (ssl != nullptr) SSL_free(ssl);
      if (client != nullptr) BIO_ADDR_free(client);
      return std::unexpected(std::errc::not_enough_memory);
    }
    // From here the SSL object owns the BIO, so the later failure paths free only the SSL.
    // BIO_NOCLOSE keeps fd_ open when that happens.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_options(ssl, SSL_OP_COOKIE_EXCHANGE);
    int r = 0;
    // Stateless until a ClientHello carries a cookie made for its sender.
    while ((r = DTLSv1_listen(ssl, client)) == 0) {
      ERR_clear_error();
      pollfd p{fd_, POLLIN, 0};
      // The listener is non-blocking, so the wait happens here, without a timeout. An interrupted
      // poll is no failure: the loop just tries DTLSv1_listen again.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      if (woken_) break;
    }
    if (r != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      BIO_ADDR_free(client);
      if (woken_) return std::unexpected(std::errc::invalid_argument);
      continue;  // a datagram that broke the exchange: start over with a fresh object
    }
    DtlsAccepted a;
    a.peer = endpoint_of(client);
    a.fd = bound_socket(local_);
    // A failure here drops this one client; the listener goes on to the next.
    if (a.fd < 0 || a.peer.empty() || ::connect(a.fd, a.peer.data(), a.peer.size()) != 0) {
      if (a.fd >= 0) ::close(a.fd);
      SSL_free(ssl);
      BIO_ADDR_free(client);
      continue;
    }
    BIO* rbio = SSL_get_rbio(ssl);
    // Until now the SSL object worked on the listening socket. This switches it to the client's
    // own, and BIO_NOCLOSE leaves closing that descriptor to whoever receives a.
    BIO_set_fd(rbio, a.fd, BIO_NOCLOSE);
    BIO_ctrl(rbio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, client);
    BIO_ADDR_free(client);
    a.ssl = ssl;
    return a;
  }
}

}  // namespace corvanta::qelb
