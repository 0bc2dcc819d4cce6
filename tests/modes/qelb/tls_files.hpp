#pragma once
// A self-signed certificate and its key, made for the test and written as PEM files into a
// folder of the test's own (no certificate lives in the repository), and a TLS client.

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint.hpp"

namespace corvanta::qelb::test {

struct TlsFiles {
  std::string cert;
  std::string key;
  std::string encrypted_key;  // the same key, encrypted with a passphrase
};

inline TlsFiles WriteSelfSigned(const std::string& dir) {
  TlsFiles f{dir + "/cert.pem", dir + "/key.pem", dir + "/key-encrypted.pem"};
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  std::FILE* c = std::fopen(f.cert.c_str(), "wb");
  PEM_write_X509(c, x);
  std::fclose(c);
  std::FILE* k = std::fopen(f.key.c_str(), "wb");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  std::FILE* e = std::fopen(f.encrypted_key.c_str(), "wb");
  static char pass[] = "test-passphrase";
  PEM_write_PrivateKey(e, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
  std::fclose(e);
  X509_free(x);
  EVP_PKEY_free(key);
  return f;
}

// OpenSSL's socket BIO writes with write(2): a handshake to a server that has already closed the
// connection (a refused newcomer) raises SIGPIPE, which would end the whole test binary instead of
// failing the write.
inline void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// A blocking TLS client over a connected TCP socket; verification is off (the certificate is
// the test's own).
class TlsClient {
 public:
  explicit TlsClient(int fd) : fd_(fd) {
    ignore_sigpipe();
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  bool write(const std::vector<std::uint8_t>& b) { return SSL_write(ssl_, b.data(), static_cast<int>(b.size())) > 0; }
  // Whatever application data comes next, at most `n` bytes; 0 or less at the end of the stream
  // or on an error.
  int read_some(std::uint8_t* out, std::size_t n) { return SSL_read(ssl_, out, static_cast<int>(n)); }
  // Reads one length-framed packet; none at the end of the stream or on an error.
  std::optional<std::vector<std::uint8_t>> read_frame() {
    std::uint8_t prefix[2];
    if (!read_exact(prefix, 2)) return std::nullopt;
    std::vector<std::uint8_t> p(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    if (!read_exact(p.data(), p.size())) return std::nullopt;
    return p;
  }

 private:
  bool read_exact(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl_, out + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

}  // namespace corvanta::qelb::test

namespace corvanta::qelb::test {

// A DTLS 1.2 client on a UDP socket connected to the server; the cookie exchange is OpenSSL's.
class DtlsClient {
 public:
  explicit DtlsClient(const net::Endpoint& server, bool handshake = true) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port());
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ADDR* peer = BIO_ADDR_new();
    BIO_ADDR_rawmake(peer, AF_INET, &a.sin_addr, sizeof a.sin_addr, a.sin_port);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, peer);
    BIO_ADDR_free(peer);
    SSL_set_bio(ssl_, bio, bio);
    if (handshake) {
      ok_ = SSL_connect(ssl_) == 1;
    } else {
      // Only the first ClientHello goes out (the server answers with a cookie request).
      int flags = 1;
      ::ioctl(fd_, FIONBIO, &flags);
      SSL_connect(ssl_);
    }
  }
  ~DtlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool send(const std::vector<std::uint8_t>& p) { return SSL_write(ssl_, p.data(), static_cast<int>(p.size())) > 0; }
  std::optional<std::vector<std::uint8_t>> recv() {
    std::vector<std::uint8_t> b(8192);
    const int n = SSL_read(ssl_, b.data(), static_cast<int>(b.size()));
    if (n <= 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

}  // namespace corvanta::qelb::test
