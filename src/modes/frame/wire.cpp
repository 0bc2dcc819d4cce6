/*
 * Provides the byte-level helpers for reading and building packets: integer fields in either byte
 * order, whitespace trimming, comparison and hashing. The integer functions assemble values with
 * shifts, so neither the host's byte order nor the alignment of the offset matters. They take the
 * offset on trust: the caller must first check that the whole field lies inside the buffer.
 */
#include "modes/frame/wire.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "core/text.hpp"

namespace corvanta::frame {

bool IsUnicodeSpace(int cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Returns a view into the caller's text, so that storage must outlive the result. Inner spaces
// stay: for "  a b " first ends as 2 and last_end as 5, giving "a b".
std::string_view TrimSpace(std::string_view text) {
  // One pass forward: the start of the first rune that is not space and the end of the last.
  std::size_t first = text.size();
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const int cp = decode_utf8(text, i, len);
    if (!IsUnicodeSpace(cp)) {
      if (first == text.size()) first = i;
      last_end = i + len;
    }
    i += len;
  }
  // first still holds its starting value only when no non-space rune was seen, so empty and
  // all-space input both give an empty view.
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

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
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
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

// The top eight bits of v are dropped: 0x12345678 is stored as 34 56 78.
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

// Equal lengths take the same time wherever the bytes differ; a length mismatch returns at once,
// so the length itself is not hidden.
bool ConstantTimeEqual(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Hashes the parts as one concatenated message, so their boundaries leave no trace: "ab", "c"
// gives the same digest as "a", "bc". A failing OpenSSL step yields nullopt, never a partial
// digest.
std::optional<Sha256Digest> Sha256(std::initializer_list<Bytes> parts) {
  Sha256Digest out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  for (Bytes p : parts) {
    // Empty parts add nothing to the message and may have a null data pointer, so they are
    // skipped.
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return std::nullopt;
  }
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

}  // namespace corvanta::frame
