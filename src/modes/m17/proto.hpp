#pragma once
// The M17 reflector protocol on the wire: every datagram is one message beginning with a
// 4-byte ASCII magic. Pure functions: the base-40 callsign codec, the M17 CRC-16, the parser
// and the control replies. No state, no locks, nothing fails (a datagram that is not a message
// gives no value). Numbers are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modes/frame/wire.hpp"

namespace corvanta::m17 {

using frame::Bytes;

inline constexpr std::string_view kMagicCONN = "CONN";
inline constexpr std::string_view kMagicLSTN = "LSTN";
inline constexpr std::string_view kMagicDISC = "DISC";
inline constexpr std::string_view kMagicPING = "PING";
inline constexpr std::string_view kMagicPONG = "PONG";
inline constexpr std::string_view kMagicACKN = "ACKN";
inline constexpr std::string_view kMagicNACK = "NACK";
inline constexpr std::string_view kMagicStream = "M17 ";
inline constexpr std::string_view kMagicPacket = "M17P";

enum class PacketType : std::uint8_t {
  none = 0,
  conn = 1,
  lstn = 2,
  disc = 3,
  ping = 4,
  pong = 5,
  ackn = 6,
  nack = 7,
  stream = 8,  // "M17 "
  packet = 9,  // "M17P"
};

inline constexpr std::size_t kConnLen = 11;      // at least
inline constexpr std::size_t kCallsignMsgLen = 10;  // "DISC", "PING", "PONG": at least
inline constexpr std::size_t kStreamLen = 54;    // exactly
inline constexpr std::size_t kPacketMinLen = 36;
inline constexpr std::size_t kPacketMaxLen = 860;
inline constexpr std::uint16_t kLastFrameBit = 0x8000;

// A callsign of at most 9 characters as a 48-bit base-40 number, most significant byte first.
using CallsignBytes = std::array<std::uint8_t, 6>;

// The 40 characters, index 0 the blank: " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-/.".
inline constexpr std::string_view kCallsignAlphabet = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-/.";
// True for a byte of that alphabet.
bool isCallsignCharacter(char c);

// The first 9 bytes of `text`, character i weighted 40^i (the first is least significant); a
// byte outside the alphabet (lower case included) counts as the blank. Callers trim and
// upper-case first. Empty text: six zero bytes.
CallsignBytes EncodeCallsign(std::string_view text);
// Six zero bytes: the empty text. Otherwise one character per base-40 digit, least significant
// first, while the number is not zero, with trailing blanks trimmed. No value is reserved: a
// number of 40^9 or more gives ten characters.
std::string DecodeCallsign(const CallsignBytes& bytes);

// CRC-16 with polynomial 0x5935, initial value 0xFFFF, most significant bit first, no
// reflection, no final XOR. The CRC of "123456789" is 0x772B; of no bytes 0xFFFF.
std::uint16_t m17CRC(Bytes bytes);

struct Packet {
  PacketType type = PacketType::none;
  CallsignBytes callsign_bytes{};  // "CONN", "LSTN", "DISC", "PING", "PONG"
  std::uint8_t module = 0;         // "CONN", "LSTN": byte 10 as received (not checked here)
  std::uint16_t stream_id = 0;     // stream frame: bytes 4-5
  std::array<std::uint8_t, 28> lich{};  // stream frame: bytes 6-33, opaque
  std::uint16_t frame_number = 0;  // stream frame: bytes 34-35, bit 15 marks the last frame
  std::array<std::uint8_t, 16> payload{};  // stream frame: bytes 36-51
  std::uint16_t crc = 0;           // stream frame: bytes 52-53 as received, never checked
  // Stream frame: the 54 bytes; packet-mode frame: the whole datagram. Borrowed from the
  // caller's buffer, which the reader reuses: valid only while it holds the datagram, so a
  // relay copies it into its outgoing datagrams before the next read.
  Bytes voice;
  Bytes raw;
};

// Tries the magics in the order CONN, LSTN, DISC, PING, PONG, ACKN, NACK, "M17 ", M17P.
// Rejected: shorter than 4 bytes, another magic, a length outside the message's bounds, or a
// packet-mode CRC that does not match (over bytes 4-31 in bytes 32-33, then over bytes 34 to
// N-3 in the last two). A stream frame's CRC is not checked: hotspot gateways rewrite the
// destination (bytes 6-11) after computing it and do not check it either, so such frames are
// accepted and relayed as received.
std::optional<Packet> ParsePacket(Bytes datagram);

// A stream frame whose frame number has bit 15 set.
bool IsStreamEnd(const Packet& p);

// The 4 magic bytes followed by the 6 callsign bytes.
std::array<std::uint8_t, 10> BuildCtrlReply(std::string_view magic, const CallsignBytes& callsign);
// The magic alone ("ACKN", "NACK").
std::array<std::uint8_t, 4> BuildMagic(std::string_view magic);

}  // namespace corvanta::m17
