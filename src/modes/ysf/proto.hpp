#pragma once
// The YSF reflector protocol on the wire. Every datagram begins with a 4-byte ASCII tag,
// matched exactly (case included):
//
//   "YSFP" poll (link and keepalive)  14 bytes or more: tag, callsign (10 bytes)
//   "YSFU" unlink                     14 bytes or more: as the poll
//   "YSFD" data frame                 5 to 200 bytes, relayed whole; only byte 34 is read
//   "YSFS" status request             4 bytes or more
//   "YSFI", "YSFO" information        4 bytes or more, only counted
//
// and the two replies a reflector sends: the 14-byte poll reply ("YSFP" and the room name as a
// callsign field) and the 42-byte status reply that the protocol's directories read. Pure
// functions: no I/O, no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta::ysf {

using Bytes = std::span<const std::uint8_t>;
using Callsign = std::array<std::uint8_t, 10>;

inline constexpr std::size_t kTagLen = 4;
inline constexpr std::size_t kPollLen = 14;  // the shortest poll or unlink, and the poll reply
inline constexpr std::size_t kMinDataLen = 5;
inline constexpr std::size_t kMaxDataLen = 200;
inline constexpr std::size_t kStatusLen = 42;

enum class PacketType : std::uint8_t { poll = 1, unlink = 2, data = 3, status = 4, info = 5 };

struct Packet {
  PacketType type = PacketType::poll;
  Callsign callsign{};  // poll and unlink: bytes 4 to 13
  Bytes raw;            // data frame: the whole datagram (a view of the caller's bytes)
};

// The tag and the length bounds of the table above; anything else is no packet.
std::optional<Packet> ParsePacket(Bytes datagram);

// A data frame ends its stream when it has a byte 34 with bit 0 set.
bool IsStreamEnd(const Packet& packet);

// The text without white space at either end, upper-cased, its first 10 bytes, padded with
// blanks (a cut may split a multi-byte character).
Callsign CallsignFromString(std::string_view text);
// The field without white space at either end (NULs stay).
std::string CallsignToString(const Callsign& callsign);

// "YSFP" and the room-name field.
std::array<std::uint8_t, kPollLen> BuildPollAck(const Callsign& room_name);

// The 42-byte status reply, blank-filled, fields left-aligned: "YSFS"; the five digits of
// normalizeOrHashDesignator; the room name trimmed and upper-cased, at most 16 bytes; the
// description trimmed, at most 14 bytes; the peer count clamped to 0..999 as three digits.
std::array<std::uint8_t, kStatusLen> BuildStatus(std::string_view designator, std::string_view room_name,
                                                 std::string_view description, long long peer_count);

// The designator without white space at either end when that is exactly five ASCII digits;
// otherwise the one-at-a-time hash of the room name's bytes (as given, not trimmed) modulo
// 100000, as five digits.
std::string normalizeOrHashDesignator(std::string_view designator, std::string_view room_name);
// Exactly five bytes, each "0" to "9". The rule settings apply to a designator after trimming.
bool isFiveDigitDesignator(std::string_view text);
// Jenkins' one-at-a-time hash, 32 bits.
std::uint32_t OneAtATimeHash(std::string_view bytes);
// 0..99999 as five ASCII digits, 0..999 as three (leading zeros).
std::string fiveDigits(std::uint32_t n);
std::string threeDigits(std::uint32_t n);

}  // namespace corvanta::ysf
