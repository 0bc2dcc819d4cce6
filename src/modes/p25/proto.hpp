#pragma once
// The P25 reflector protocol on the wire. Only two datagrams carry meaning to the reflector;
// everything else of 1 to 200 bytes is voice, relayed byte for byte:
//
//   poll    byte 0 is 0xF0 and at least 11 bytes: 0xF0, callsign (10 bytes, blank padded);
//           further bytes ignored
//   unlink  byte 0 is 0xF1, any length
//   voice   any other datagram of 1 to 200 bytes (also a 0xF0 datagram shorter than 11);
//           byte 0 equal to 0x80 marks the last frame of a transmission
//
// Pure functions: no I/O, no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvanta::p25 {

using Bytes = std::span<const std::uint8_t>;
using Callsign = std::array<std::uint8_t, 10>;

inline constexpr std::uint8_t kPollTag = 0xF0;
inline constexpr std::uint8_t kUnlinkTag = 0xF1;
inline constexpr std::uint8_t kEndTag = 0x80;
inline constexpr std::size_t kPollLen = 11;       // the shortest poll, and the poll answer
inline constexpr std::size_t kMaxVoiceLen = 200;

enum class PacketType : std::uint8_t { poll = 1, unlink = 2, voice = 3 };

struct Packet {
  PacketType type = PacketType::poll;
  Callsign callsign{};  // poll, as sent
  Bytes raw;            // voice: the whole datagram (a view of the caller's bytes)
};

// In this order: empty (none), poll, unlink, voice up to 200 bytes, else none.
std::optional<Packet> ParsePacket(Bytes datagram);

// A voice datagram that ends its transmission.
inline bool IsStreamEnd(Bytes datagram) { return !datagram.empty() && datagram[0] == kEndTag; }

// The poll answer: 0xF0 and the poll's callsign bytes unchanged.
std::array<std::uint8_t, kPollLen> BuildPollAck(const Callsign& callsign);

// The callsign bytes as text without the white space at either end (NULs stay).
std::string CallsignToString(const Callsign& callsign);

}  // namespace corvanta::p25
