#pragma once
// The D-STAR datagrams of one reflector socket, as pure functions. Three families share it:
//   - DExtra link control: the 11-byte link and unlink requests, their acknowledgements and
//     the 9-byte keepalives;
//   - D-STAR voice in the "DSVT" framing that DExtra links carry: a 56-byte header frame and
//     27-byte voice frames;
//   - our own framing, 4-byte tags made of the protocol's tag ("DEX") and one letter:
//     "DEXP" poll, "DEXO" poll reply, "DEXU" unlink and its reply, "DEXD" data.
// The runtime decides in which order they are tried. Nothing here allocates except the
// convenience builders that return a vector, and nothing fails: a datagram that is not what a
// parser looks for gives no value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modes/frame/wire.hpp"

namespace corvanta::dstar {

using frame::Bytes;
using frame::MutableBytes;

// A link protocol. DExtra is the only one; its name is part of every session key and its tag
// starts every datagram of our own framing.
enum class Protocol : std::uint8_t { dextra };

// "dextra".
std::string_view protocolName(Protocol p);
// The 3-letter tag of the protocol ("DEX").
std::string_view protocolTag(Protocol p);

// A 10-byte callsign field, blank padded.
using Callsign = std::array<std::uint8_t, 10>;

// The text trimmed (ASCII white space), upper-cased, its first 10 bytes, padded with blanks.
Callsign CallsignFromString(std::string_view text);
// The field as text with leading and trailing Unicode white space removed; NUL bytes are not
// white space and stay.
std::string CallsignToString(const Callsign& field);
// 8 callsign bytes followed by two blanks.
Callsign callsignFrom8(Bytes eight);

// 'A'-'Z' and '0'-'9' stay, 'a'-'z' become upper case, everything else becomes 'A'.
std::uint8_t sanitizeModule(std::uint8_t b);
// 'A'-'Z' only.
bool isASCIIModule(std::uint8_t b);

enum class PacketType : std::uint8_t { none = 0, poll = 1, unlink = 2, data = 3 };

struct Packet {
  PacketType type = PacketType::none;
  Callsign callsign{};      // poll and unlink only; all zero otherwise
  std::uint8_t module = 0;  // after sanitizeModule; 0 when the packet names no module
  std::uint16_t stream_id = 0;  // "DSVT" bytes 12-13, little-endian
  std::uint8_t seq = 0;         // "DSVT" byte 14
  // Data only: the whole datagram. Borrowed from the caller's buffer (which the reader reuses),
  // so it is valid only while that buffer holds the datagram; whoever keeps it copies it.
  Bytes raw;
};

// Lengths and offsets.
inline constexpr std::size_t kLinkRequestLen = 11;
inline constexpr std::size_t kKeepaliveLen = 9;
inline constexpr std::size_t kConnectAckLen = 14;
inline constexpr std::size_t kConnectAckV2Len = 11;
inline constexpr std::size_t kDSVTHeaderLen = 56;
inline constexpr std::size_t kDSVTVoiceLen = 27;
inline constexpr std::size_t kControlLen = 15;  // "DEXP", "DEXU" requests (at least) and replies
inline constexpr std::size_t kDataMinLen = 6;
inline constexpr std::size_t kDataMaxLen = 512;
inline constexpr std::size_t kDataHeaderLen = 5;
inline constexpr std::size_t kMaxDataPayload = kDataMaxLen - kDataHeaderLen;  // 507
inline constexpr std::size_t kDVHeaderModuleOffset = 25;
inline constexpr std::uint8_t kStreamEndBit = 0x40;

// A "DSVT" header (56 bytes, byte 4 0x10, byte 8 0x20) or voice frame (27 bytes, byte 4 0x20,
// byte 8 0x20), as a data packet: the header's module is byte 25 after sanitizeModule, a voice
// frame names none.
std::optional<Packet> parseRealProtocolPacket(Protocol protocol, Bytes datagram);

// Our own framing: "DEXP" poll and "DEXU" unlink (at least 15 bytes: tag, callsign field,
// module), "DEXD" data (6 to 512 bytes: tag, module, payload). The first tag that matches
// decides: a length outside its bounds makes the datagram no packet. Only after
// parseRealProtocolPacket found nothing (ParsePacket tries both, in that order).
std::optional<Packet> parseOwnFramingPacket(Protocol protocol, Bytes datagram);

// A poll, unlink or data packet of either framing: "DSVT" first, then our own.
std::optional<Packet> ParsePacket(Protocol protocol, Bytes datagram);

// A DExtra link request: exactly 11 bytes, bytes 8 and 9 upper-case letters.
struct DExtraConnect {
  std::uint8_t station_module = 0;    // byte 8
  std::uint8_t reflector_module = 0;  // byte 9
  int revision = 0;                   // 1: byte 10 is 0x0B; else 2 when it begins "XRF"; else 0
};
std::optional<DExtraConnect> ParseDExtraConnect(Bytes datagram);

// Any datagram of exactly 9 bytes.
bool IsDExtraKeepalive(Bytes datagram);
// Any datagram of exactly 11 bytes whose byte 9 is a blank.
bool IsDExtraDisconnect(Bytes datagram);

// Revisions 0 and 1: the request's first 10 bytes, "ACK", 0x00. `request` holds 11 bytes.
std::array<std::uint8_t, kConnectAckLen> BuildDExtraConnectAck(Bytes request);
// Revision 2: the first 8 bytes of the reflector's callsign, the reflector module, the
// station module, 0x00.
std::array<std::uint8_t, kConnectAckV2Len> BuildDExtraConnectAckV2(const Callsign& name, std::uint8_t station_module,
                                                                   std::uint8_t reflector_module);
// The keepalive the reflector sends: the first 8 bytes of its callsign, 0x00.
std::array<std::uint8_t, kKeepaliveLen> BuildDExtraKeepalive(const Callsign& name);

// "DEXO" + the reflector's callsign + the module after sanitizeModule.
std::array<std::uint8_t, kControlLen> BuildPollAck(Protocol protocol, std::uint8_t module, const Callsign& name);
// "DEXU" + the reflector's callsign + the module after sanitizeModule.
std::array<std::uint8_t, kControlLen> BuildDisconnectAck(Protocol protocol, std::uint8_t module, const Callsign& name);

// "DEXD" + the module after sanitizeModule + the payload cut to 507 bytes.
std::size_t DataFrameSize(Bytes payload);
// Writes that frame into `out`, which holds DataFrameSize(payload) bytes.
void WriteDataFrame(Protocol protocol, std::uint8_t module, Bytes payload, MutableBytes out);
std::vector<std::uint8_t> BuildDataFrame(Protocol protocol, std::uint8_t module, Bytes payload);

// The bytes from byte 5 on; empty for a frame of 5 bytes or fewer.
Bytes ExtractDataPayload(Bytes frame);
// At least 5 bytes beginning "DEX": a frame of our own framing.
bool isSyntheticDataFrame(Bytes frame);
// A data packet whose seq has bit 0x40 set: the last frame of a transmission.
bool isDStarStreamEnd(const Packet& p);
// Bytes 5 to 8 (as many as there are) as a big-endian number; 0 for 5 bytes or fewer.
std::uint32_t frameHeaderSignature(Bytes frame);
// Byte 25 of a header frame after sanitizeModule (the caller checked the length).
std::uint8_t moduleFromDVHeader(Bytes header);

}  // namespace corvanta::dstar
