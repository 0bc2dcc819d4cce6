#pragma once
// The DMR repeater protocol on the wire: tags, datagram layouts, the login digest and the
// functions that turn configuration, option, talker-alias and position bytes into the texts the
// runtime stores. Pure functions: no I/O, no state, nothing here fails (bytes that cannot be
// interpreted give the empty text, "UNKNOWN" or no value). All numbers are big-endian. Length
// rules are the runtime's; the parsers accept any length and read only what is there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modes/frame/wire.hpp"

namespace corvanta::dmr {

using Bytes = std::span<const std::uint8_t>;

// Received tags, in the order a datagram is matched against them.
enum class Tag { RPTL, RPTK, RPTCL, RPTC, RPTO, RPTPING, DMRA, DMRG, DMRD, unknown };

std::string_view to_string(Tag t);

// Matches the tag at the start of a datagram of at least 4 bytes ("RPTCL" needs 5 bytes,
// "RPTPING" 7), whatever its length: so a 302-byte datagram whose byte 4 is 'L' is a close
// request, and "RPTP" followed by anything but "ING" is unknown.
Tag MatchTag(Bytes datagram);

// Exact lengths (RPTO: at least), checked by the runtime after matching.
inline constexpr std::size_t kRPTLLen = 8;
inline constexpr std::size_t kRPTKLen = 40;
inline constexpr std::size_t kRPTCLShortLen = 9;
inline constexpr std::size_t kRPTCLLongLen = 13;
inline constexpr std::size_t kRPTCLen = 302;
inline constexpr std::size_t kRPTOMinLen = 8;
inline constexpr std::size_t kRPTPINGLen = 11;
inline constexpr std::size_t kDMRALen = 15;
inline constexpr std::size_t kDMRGLen = 14;
inline constexpr std::size_t kDMRDLen = 55;

// Offsets used by the runtime.
inline constexpr std::size_t kPeerIDOffset = 4;         // RPTL, RPTK, RPTC, RPTO
inline constexpr std::size_t kRPTCLPeerIDOffset = 5;    // RPTCL
inline constexpr std::size_t kRPTPINGPeerIDOffset = 7;  // RPTPING
inline constexpr std::size_t kDigestOffset = 8;         // RPTK
inline constexpr std::size_t kOptionsOffset = 8;        // RPTO
inline constexpr std::size_t kDMRDDstOffset = 8;        // DMRD destination, 24-bit
inline constexpr std::size_t kDMRDRepeaterOffset = 11;  // DMRD repeater id, 32-bit
inline constexpr std::size_t kDMRDFlagsOffset = 15;

// Big-endian access and the constant-time compare are the frame's.
using frame::ReadU24BE;
using frame::ReadU32BE;
using frame::WriteU24BE;
using frame::WriteU32BE;
using frame::ConstantTimeEqual;

using Salt = std::array<std::uint8_t, 4>;
using Digest = std::array<std::uint8_t, 32>;
using PeerIDBytes = std::array<std::uint8_t, 4>;

// SHA-256 over the 4 salt bytes followed by the password's bytes; none only when the crypto
// library fails, which must refuse the login.
std::optional<Digest> AuthDigest(std::string_view password, const Salt& salt);

// The text trimmed and upper-cased, its first 10 bytes, padded with blanks to 10.
std::array<std::uint8_t, 10> CallsignFromString(std::string_view text);

// Bytes 8-15 of a configuration: letters, digits, '-' and '/', upper-cased; everything else is
// skipped. Empty, or a datagram shorter than 16 bytes: "UNKNOWN".
std::string ParseRPTCCallsignField(Bytes datagram);

// The printable ASCII bytes of [start, end), trimmed. Empty when start < 0, start >= end, or
// the datagram is shorter than end.
std::string parseTextField(Bytes datagram, int start, int end);

struct RPTCMetadata {
  std::string rx_freq;
  std::string tx_freq;
  std::string power;
  std::string color_code;
  std::string latitude;
  std::string longitude;
  std::string site_name;
  std::string description;
  std::string slots;
  std::string url;
  std::string software_id;
  std::string package_id;
};
// The twelve configuration texts; all empty for a datagram shorter than 302 bytes.
RPTCMetadata ParseRPTCMetadata(Bytes datagram);
// "1".."4" after trimming give their descriptions; anything else is returned trimmed.
std::string ParseRPTCSlots(std::string_view text);

// "TEXT (HEX)" or "HEX" alone when the bytes hold no printable text.
std::string formatMetadataChunk(Bytes chunk);

struct TalkerAlias {
  std::uint8_t type = 0;
  std::string text;
};
// Type byte 7 and the formatted chunk of bytes 8-14 (the caller checked the length).
TalkerAlias ParseDMRATalkerAlias(Bytes datagram);
// The formatted chunk of bytes 7-13 (the caller checked the length).
std::string ParseDMRGPosition(Bytes datagram);

// 'A' + (number - base - 1) for base < number <= base + 26; else none.
std::optional<char> ModuleForCommand(std::uint32_t number, std::uint32_t base);
// The start-up module an options text asks for ("Startup=B", "module: c", "startup=64003",
// a lone letter); none when it names none.
std::optional<char> ParseRPTOStartupModule(Bytes options, std::uint32_t base);

// The first 8 bytes of a datagram (all of it when shorter), for the parse-error record.
Bytes packetPrefix(Bytes datagram);

struct DMRFlags {
  bool slot2 = false;         // bit 7: time slot 2 (clear: slot 1)
  bool private_call = false;  // bit 6: private call (clear: group call)
  std::uint8_t frame_type = 0;  // bits 5-4
  std::uint8_t data_type = 0;   // bits 3-0
};
DMRFlags ParseDMRFlags(std::uint8_t flags);
// Frame type 2 and data type 2: the terminator of a transmission.
bool isDMRStreamEnd(std::uint8_t flags);

// Replies.
std::array<std::uint8_t, 10> BuildACKWithSeed(const Salt& salt);
std::array<std::uint8_t, 10> BuildACKWithPeerID(const PeerIDBytes& id);
std::array<std::uint8_t, 6> BuildNAK();
std::array<std::uint8_t, 11> BuildPongWithPeerID(const PeerIDBytes& id);
// The 4 repeater-id bytes as they stand at `offset` (caller checked the length).
PeerIDBytes PeerIDAt(Bytes datagram, std::size_t offset);

// A relayed voice frame: the 55 received bytes with the destination set to `talk_tg` and the
// repeater id to `recipient_id`; `out` must hold 55 bytes.
void BuildRelayedDMRD(Bytes frame, std::uint32_t talk_tg, std::uint32_t recipient_id, std::span<std::uint8_t> out);

}  // namespace corvanta::dmr
