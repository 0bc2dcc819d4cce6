/*
 * Reads incoming datagrams into a Packet and lays out the two replies as fixed-size arrays.
 * ParsePacket sorts by tag and checks lengths; a poll or unlink gets its callsign copied, while a
 * data frame stays a view that IsStreamEnd then looks into. The reply builders take text, trim and
 * cut it to its field, and write it at fixed offsets. The designator and digit helpers supply the
 * numeric fields of the status reply.
 */
#include "modes/ysf/proto.hpp"

#include <algorithm>
#include <cstring>

#include "modes/frame/wire.hpp"

namespace corvanta::ysf {

namespace {

constexpr std::size_t kCallsignOffset = 4;
constexpr std::size_t kEndFlagOffset = 34;

// Status reply fields: offset and width.
constexpr std::size_t kDesignatorAt = 4;
// The status fields follow each other without gaps: 4 + 5 = 9, 9 + 16 = 25, 25 + 14 = 39, and 39 +
// 3 = 42, which is kStatusLen. Changing one width moves every offset after it.
constexpr std::size_t kNameAt = 9, kNameWidth = 16;
constexpr std::size_t kDescriptionAt = 25, kDescriptionWidth = 14;
constexpr std::size_t kCountAt = 39;

// Reads four bytes without looking at the size, so the caller checks kTagLen first.
bool tag_is(Bytes d, const char (&tag)[kTagLen + 1]) { return std::memcmp(d.data(), tag, kTagLen) == 0; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view as_text(const Callsign& c) { return {reinterpret_cast<const char*>(c.data()), c.size()}; }

// Cuts text that is too long and leaves the rest of the field untouched when it is short, so the
// array must be blank-filled beforehand. Nothing checks that at + width fits in N.
template <std::size_t N>
void put(std::array<std::uint8_t, N>& out, std::size_t at, std::string_view text, std::size_t width) {
  const std::size_t n = std::min(text.size(), width);
  std::memcpy(out.data() + at, text.data(), n);
}

}  // namespace

std::optional<Packet> ParsePacket(Bytes d) {
  if (d.size() < kTagLen) return std::nullopt;
  Packet p;
  if (tag_is(d, "YSFP") || tag_is(d, "YSFU")) {
    if (d.size() < kPollLen) return std::nullopt;
    // The two tags differ only in their fourth byte, so that byte alone decides.
    p.type = d[3] == 'P' ? PacketType::poll : PacketType::unlink;
    std::copy_n(d.begin() + kCallsignOffset, p.callsign.size(), p.callsign.begin());
    return p;
  }
  if (tag_is(d, "YSFD")) {
    if (d.size() < kMinDataLen || d.size() > kMaxDataLen) return std::nullopt;
    p.type = PacketType::data;
    p.raw = d;
    return p;
  }
  if (tag_is(d, "YSFS")) {
    p.type = PacketType::status;
    return p;
  }
  if (tag_is(d, "YSFI") || tag_is(d, "YSFO")) {
    p.type = PacketType::info;
    return p;
  }
  return std::nullopt;
}

// Only data packets set raw, so every other type gives false; a data frame needs at least 35 bytes
// to have the flag.
bool IsStreamEnd(const Packet& p) { return p.raw.size() > kEndFlagOffset && (p.raw[kEndFlagOffset] & 0x01) != 0; }

Callsign CallsignFromString(std::string_view text) {
  Callsign out;
  out.fill(' ');
  const std::string_view t = frame::TrimSpace(text);
  const std::size_t n = std::min(t.size(), out.size());
  // " ab1 " becomes "AB1" and seven blanks.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(ascii_upper(t[i]));
  return out;
}

std::string CallsignToString(const Callsign& c) { return std::string(frame::TrimSpace(as_text(c))); }

std::array<std::uint8_t, kPollLen> BuildPollAck(const Callsign& room_name) {
  std::array<std::uint8_t, kPollLen> out{'Y', 'S', 'F', 'P'};
  std::copy(room_name.begin(), room_name.end(), out.begin() + kCallsignOffset);
  return out;
}

std::array<std::uint8_t, kStatusLen> BuildStatus(std::string_view designator, std::string_view room_name,
                                                 std::string_view description, long long peer_count) {
  std::array<std::uint8_t, kStatusLen> out;
  out.fill(' ');
  put(out, 0, "YSFS", kTagLen);
  // The hash fallback gets the room name untrimmed, while the name field below is trimmed: names
  // differing only in outer spaces look alike here but can have different designators.
  put(out, kDesignatorAt, normalizeOrHashDesignator(designator, room_name), 5);
  std::string name(frame::TrimSpace(room_name));
  for (char& c : name) c = ascii_upper(c);
  put(out, kNameAt, name, kNameWidth);
  put(out, kDescriptionAt, frame::TrimSpace(description), kDescriptionWidth);
  // Clamped before it is narrowed: a bare cast would turn 4294967296 into 0.
  const std::uint32_t count = peer_count < 0 ? 0 : peer_count > 999 ? 999 : static_cast<std::uint32_t>(peer_count);
  put(out, kCountAt, threeDigits(count), 3);
  return out;
}

bool isFiveDigitDesignator(std::string_view t) {
  return t.size() == 5 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string normalizeOrHashDesignator(std::string_view designator, std::string_view room_name) {
  const std::string_view d = frame::TrimSpace(designator);
  if (isFiveDigitDesignator(d)) return std::string(d);
  return fiveDigits(OneAtATimeHash(room_name) % 100000);
}

std::uint32_t OneAtATimeHash(std::string_view bytes) {
  std::uint32_t h = 0;
  for (char c : bytes) {
    // Where char is signed, adding a byte from 0x80 up without the cast would add a negative
    // number and change the hash.
    h += static_cast<std::uint8_t>(c);
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

std::string fiveDigits(std::uint32_t n) {
  std::string out = "00000";
  // Fills from the right and stops once n is 0, keeping the leading zeros: 42 writes '2' at index
  // 4, '4' at index 3, giving "00042".
  for (std::size_t i = 5; i-- > 0 && n > 0; n /= 10) out[i] = static_cast<char>('0' + n % 10);
  return out;
}

std::string threeDigits(std::uint32_t n) {
  return {static_cast<char>('0' + n / 100 % 10), static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
}

}  // namespace corvanta::ysf
