/*
 * Hashes passwords with bcrypt and checks them later by hashing again. HashPassword draws a new
 * salt and returns crypt's text, which carries the method, cost and salt in front of the digest;
 * VerifyPassword passes that whole text back as the setting and compares the two outputs.
 */
#include "storage/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace corvanta::storage {

namespace {

// struct crypt_data is large (~32 KiB): keep it off the stack of request threads.
struct CryptBuffer {
  crypt_data data{};
};

bool usable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return fail("password must be at most 72 bytes");
  if (password.find('\0') != std::string_view::npos) return fail("password must not contain NUL bytes");

  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cleared so that strerror reports this call's failure and not a leftover; EINVAL stands in when
  // none is set.
  errno = 0;
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return fail(std::string("generate bcrypt salt: ") + std::strerror(errno != 0 ? errno : EINVAL));
  }
  auto buf = std::make_unique<CryptBuffer>();
  // crypt_rn needs a terminated string, which a string_view does not promise.
  std::string phrase(password);
  errno = 0;
  const char* hash = crypt_rn(phrase.c_str(), setting, &buf->data, sizeof buf->data);
  if (hash == nullptr || hash[0] == '*') {
    return fail(std::string("bcrypt: ") + std::strerror(errno != 0 ? errno : EINVAL));
  }
  return std::string(hash);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (!usable(password)) return false;
  // Only bcrypt hashes count: crypt would also accept the settings of weaker methods.
  if (!(hash.starts_with("$2b$") || hash.starts_with("$2a$") || hash.starts_with("$2y$"))) return false;
  // A NUL would cut the setting short at c_str().
  if (hash.find('\0') != std::string_view::npos) return false;
  auto buf = std::make_unique<CryptBuffer>();
  std::string phrase(password);
  std::string setting(hash);
  const char* computed = crypt_rn(phrase.c_str(), setting.c_str(), &buf->data, sizeof buf->data);
  if (computed == nullptr || computed[0] == '*') return false;
  std::size_t n = std::strlen(computed);
  // CRYPTO_memcmp reads n bytes from both sides, so the lengths must agree first.
  if (n != hash.size()) return false;
  return CRYPTO_memcmp(computed, hash.data(), n) == 0;
}

}  // namespace corvanta::storage
