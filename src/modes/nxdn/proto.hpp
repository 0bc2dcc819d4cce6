#pragma once
// The NXDN reflector protocol on the wire: three datagrams, each beginning with a 5-byte ASCII
// tag and of one exact length, numbers big-endian.
//
//   "NXDNP" poll    17 bytes: tag, callsign (10 bytes, blank padded), talk group (16 bits)
//   "NXDNU" unlink  17 bytes: as the poll
//   "NXDND" voice   43 bytes: tag, source id (16), destination id (16), flags, 33 bytes of NXDN
//                             frame that the reflector carries through unexamined
//
// Pure functions: no I/O, no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "modes/frame/wire.hpp"

namespace corvanta::nxdn {

using Bytes = std::span<const std::uint8_t>;
using Callsign = std::array<std::uint8_t, 10>;

inline constexpr std::size_t kPollLen = 17;  // also the unlink and the poll reply
inline constexpr std::size_t kVoiceLen = 43;

enum class PacketType : std::uint8_t { poll = 1, unlink = 2, voice = 3 };

struct Packet {
  PacketType type = PacketType::poll;
  Callsign callsign{};              // poll and unlink, as sent
  std::uint16_t talkgroup = 0;      // poll and unlink
  std::uint16_t src_id = 0;         // voice
  std::uint16_t dst_id = 0;         // voice
  std::uint8_t flags = 0;           // voice
  Bytes raw;                        // voice: the whole datagram (a view of the caller's bytes)
};

// The tag decides ("NXDND", then "NXDNP", then "NXDNU"); a datagram shorter than 5 bytes, with
// another tag, or of another length than its tag's is no packet.
std::optional<Packet> ParsePacket(Bytes datagram);

// Flag bits of a voice frame: a group call (bit 0) and the last frame of a transmission (bit 3).
inline bool IsGroupCall(std::uint8_t flags) { return (flags & 0x01) != 0; }
inline bool IsStreamEnd(std::uint8_t flags) { return (flags & 0x08) != 0; }

// The poll reply: "NXDNP", the poll's callsign bytes exactly as they came, the talk group.
std::array<std::uint8_t, kPollLen> BuildPoll(const Callsign& callsign, std::uint16_t talkgroup);

// The callsign bytes as text without the white space at either end.
std::string CallsignToString(const Callsign& callsign);

}  // namespace corvanta::nxdn
