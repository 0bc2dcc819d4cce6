#include "modes/frame/wire.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace corvanta::frame {

std::uint16_t ReadU16BE(Bytes b, std::size_t o) {
  return static_cast<std::uint16_t>((std::uint16_t{b[o]} << 8) | std::uint16_t{b[o + 1]});
}

std::uint32_t ReadU24BE(Bytes b, std::size_t o) {
  return (std::uint32_t{b[o]} << 16) | (std::uint32_t{b[o + 1]} << 8) | std::uint32_t{b[o + 2]};
}

std::uint32_t ReadU32BE(Bytes b, std::size_t o) {
  return (std::uint32_t{b[o]} << 24) | (std::uint32_t{b[o + 1]} << 16) | (std::uint32_t{b[o + 2]} << 8) |
         std::uint32_t{b[o + 3]};
}

std::uint64_t ReadU64BE(Bytes b, std::size_t o) {
  return (std::uint64_t{ReadU32BE(b, o)} << 32) | ReadU32BE(b, o + 4);
}

std::uint16_t ReadU16LE(Bytes b, std::size_t o) {
  return static_cast<std::uint16_t>(std::uint16_t{b[o]} | (std::uint16_t{b[o + 1]} << 8));
}

std::uint32_t ReadU32LE(Bytes b, std::size_t o) {
  return std::uint32_t{b[o]} | (std::uint32_t{b[o + 1]} << 8) | (std::uint32_t{b[o + 2]} << 16) |
         (std::uint32_t{b[o + 3]} << 24);
}

void WriteU16BE(MutableBytes b, std::size_t o, std::uint16_t v) {
  b[o] = static_cast<std::uint8_t>(v >> 8);
  b[o + 1] = static_cast<std::uint8_t>(v);
}

void WriteU24BE(MutableBytes b, std::size_t o, std::uint32_t v) {
  b[o] = static_cast<std::uint8_t>(v >> 16);
  b[o + 1] = static_cast<std::uint8_t>(v >> 8);
  b[o + 2] = static_cast<std::uint8_t>(v);
}

void WriteU32BE(MutableBytes b, std::size_t o, std::uint32_t v) {
  b[o] = static_cast<std::uint8_t>(v >> 24);
  b[o + 1] = static_cast<std::uint8_t>(v >> 16);
  b[o + 2] = static_cast<std::uint8_t>(v >> 8);
  b[o + 3] = static_cast<std::uint8_t>(v);
}

void WriteU64BE(MutableBytes b, std::size_t o, std::uint64_t v) {
  WriteU32BE(b, o, static_cast<std::uint32_t>(v >> 32));
  WriteU32BE(b, o + 4, static_cast<std::uint32_t>(v));
}

void WriteU16LE(MutableBytes b, std::size_t o, std::uint16_t v) {
  b[o] = static_cast<std::uint8_t>(v);
  b[o + 1] = static_cast<std::uint8_t>(v >> 8);
}

void WriteU32LE(MutableBytes b, std::size_t o, std::uint32_t v) {
  b[o] = static_cast<std::uint8_t>(v);
  b[o + 1] = static_cast<std::uint8_t>(v >> 8);
  b[o + 2] = static_cast<std::uint8_t>(v >> 16);
  b[o + 3] = static_cast<std::uint8_t>(v >> 24);
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<Sha256Digest> Sha256(std::initializer_list<Bytes> parts) {
  Sha256Digest out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  for (Bytes p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return std::nullopt;
  }
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

}  // namespace corvanta::frame
