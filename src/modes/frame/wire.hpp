#pragma once
// Byte-level helpers that every mode's wire format uses: big- and little-endian integers,
// a comparison whose time does not depend on the data, and SHA-256. Pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace corvanta::frame {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// The caller guarantees offset + width <= size.
std::uint16_t ReadU16BE(Bytes b, std::size_t offset);
std::uint32_t ReadU24BE(Bytes b, std::size_t offset);
std::uint32_t ReadU32BE(Bytes b, std::size_t offset);
std::uint64_t ReadU64BE(Bytes b, std::size_t offset);
std::uint16_t ReadU16LE(Bytes b, std::size_t offset);
std::uint32_t ReadU32LE(Bytes b, std::size_t offset);
void WriteU16BE(MutableBytes b, std::size_t offset, std::uint16_t v);
// Only the low 24 bits are written.
void WriteU24BE(MutableBytes b, std::size_t offset, std::uint32_t v);
void WriteU32BE(MutableBytes b, std::size_t offset, std::uint32_t v);
void WriteU64BE(MutableBytes b, std::size_t offset, std::uint64_t v);
void WriteU16LE(MutableBytes b, std::size_t offset, std::uint16_t v);
void WriteU32LE(MutableBytes b, std::size_t offset, std::uint32_t v);

// White space as Unicode defines it (blank, tab, CR, LF, VT, FF, NEL, no-break space, the
// typographic spaces, line and paragraph separators, ideographic space), for a code point;
// NUL is not white space.
bool IsUnicodeSpace(int code_point);

// The text without the white space at either end (IsUnicodeSpace). Bytes that are not UTF-8
// are kept: a callsign field padded with NULs keeps its padding.
std::string_view TrimSpace(std::string_view text);

// Equal sizes and equal bytes; the time taken depends only on the sizes, so a secret compared
// against guesses leaks nothing through timing.
bool ConstantTimeEqual(Bytes a, Bytes b);

using Sha256Digest = std::array<std::uint8_t, 32>;
// SHA-256 over the parts in order; none only when the crypto library fails, which callers
// that authenticate must treat as a refusal.
std::optional<Sha256Digest> Sha256(std::initializer_list<Bytes> parts);

}  // namespace corvanta::frame
