#pragma once
// The QELB packet on the wire and the length framing of the byte-stream transports. Pure
// functions: no I/O, no state, nothing logged.
//
// A packet is a 32-byte header and a payload of at most 4096 bytes; all numbers big-endian:
//   0  magic "QELB"      4 version (1)     5 type          6 flags (bit 0: end of transmission)
//   7  codec (1 for Voice, anything else for the other types)
//   8, 12, 16  three opaque 32-bit words, carried through to relayed copies
//   20 callsign (10 bytes)   30 payload length (16-bit)   32 payload
// On TCP and TLS each packet follows its length as a 16-bit big-endian prefix; on UDP, DTLS and
// WebSocket a packet is one datagram, record or message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "modes/frame/wire.hpp"

namespace corvanta::qelb {

using Bytes = std::span<const std::uint8_t>;
using Callsign = std::array<std::uint8_t, 10>;

inline constexpr std::size_t kHeaderLen = 32;
inline constexpr std::size_t kMaxPayload = 4096;
// The largest packet, and so the largest frame, datagram, record or message any reader takes.
inline constexpr std::size_t kMaxPacket = kHeaderLen + kMaxPayload;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kCodecVoice = 1;
inline constexpr std::uint8_t kFlagEndOfTransmission = 0x01;
inline constexpr std::size_t kFramePrefixLen = 2;

// One unsigned byte on the wire; every value parses, the named ones mean something.
enum class PacketType : std::uint8_t {
  Connect = 1,
  Ack = 2,
  Auth = 3,
  Ping = 4,
  Voice = 5,
  VoiceEnd = 6,
  Error = 7,
  Pong = 8,
  Disconnect = 9,
};

// The fixed refusals of this file; Message gives each one's text.
enum class WireError : std::uint8_t {
  packet_too_short,
  bad_magic,
  unsupported_version,
  payload_too_large,
  payload_length_mismatch,
  unknown_codec,
  tcp_frame_too_short,
  tcp_frame_too_large,
};

// "qelb: packet too short", "qelb: bad magic", ... "qelb: tcp frame too large".
std::string_view Message(WireError e);
inline Error ToError(WireError e) { return Error(std::string(Message(e))); }

// A parsed packet whose payload borrows the received bytes: valid only as long as they are.
// The runtime's reader works on this form, so handling a packet copies nothing.
struct PacketView {
  std::uint8_t version = 0;
  PacketType type{};
  std::uint8_t flags = 0;
  std::uint8_t codec = 0;
  std::uint32_t header_word1 = 0;
  std::uint32_t header_word2 = 0;
  std::uint32_t header_word3 = 0;
  Callsign callsign{};
  Bytes payload;
};

// The parsed packet with a private copy of its payload.
struct Packet {
  std::uint8_t version = 0;
  PacketType type{};
  std::uint8_t flags = 0;
  std::uint8_t codec = 0;
  std::uint32_t header_word1 = 0;
  std::uint32_t header_word2 = 0;
  std::uint32_t header_word3 = 0;
  Callsign callsign{};
  std::vector<std::uint8_t> payload;
};

// The checks in order, the first failure returned: fewer than 32 bytes, magic, version 1, a
// payload length over 4096, a packet length other than 32 + payload length, and, for Voice, a
// codec other than 1.
std::expected<PacketView, WireError> ParsePacketView(Bytes received);
std::expected<Packet, WireError> ParsePacket(Bytes received);

// A packet from its fields: a payload over 4096 bytes fails first; version 0 is written as 1 and
// any other version but 1 fails; Voice needs codec 1.
std::expected<std::vector<std::uint8_t>, WireError> BuildPacket(std::uint8_t version, PacketType type,
                                                                std::uint8_t flags, std::uint8_t codec,
                                                                std::uint32_t header_word1,
                                                                std::uint32_t header_word2,
                                                                std::uint32_t header_word3, const Callsign& callsign,
                                                                Bytes payload);
// Every field of a parsed packet, so a relayed copy is byte for byte what its sender sent.
std::expected<std::vector<std::uint8_t>, WireError> BuildPacket(const PacketView& p);

// Ten blanks, then the text trimmed of white space and upper-cased, cut at 10 bytes.
Callsign CallsignFromString(std::string_view text);
// The ten bytes trimmed of Unicode white space at both ends (NUL is not white space).
std::string CallsignToString(const Callsign& field);

// Type VoiceEnd, or the end-of-transmission flag set.
bool IsStreamEnd(PacketType type, std::uint8_t flags);
inline bool IsStreamEnd(const PacketView& p) { return IsStreamEnd(p.type, p.flags); }
inline bool IsStreamEnd(const Packet& p) { return IsStreamEnd(p.type, p.flags); }

// The packets the reflector itself sends: version 1, flags 0, codec 0, header words 0.
// Ack and the ping answer carry the reflector's name and no payload (32 bytes); the two refusals
// ten zero bytes and "auth_failed" (43 bytes) or "auth_required" (45 bytes).
std::array<std::uint8_t, kHeaderLen> BuildAck(const Callsign& name);
std::array<std::uint8_t, kHeaderLen> BuildPingAnswer(const Callsign& name);
inline constexpr std::string_view kAuthFailed = "auth_failed";
inline constexpr std::string_view kAuthRequired = "auth_required";
std::array<std::uint8_t, kHeaderLen + kAuthFailed.size()> BuildAuthFailed();
std::array<std::uint8_t, kHeaderLen + kAuthRequired.size()> BuildAuthRequired();

// ---- stream framing (TCP, TLS) ----

// The 2-byte length and the packet: an empty packet is too short, one over 65535 bytes too large.
std::expected<std::vector<std::uint8_t>, WireError> EncodeTCPFrame(Bytes packet);
// The prefix alone, for writers that gather prefix and packet without copying. Same refusals.
std::expected<std::array<std::uint8_t, kFramePrefixLen>, WireError> TCPFramePrefix(std::size_t packet_len);

// One step of reassembly over the bytes received so far. No value: no whole frame yet (fewer
// than 2 bytes, or fewer than the length + 2). A length of 0 is too short, one over 4128 too
// large; the stream cannot be resynchronised after either. Otherwise `frame` is the packet
// after the prefix and `rest` what follows it; both borrow `buffer`.
struct FrameSplit {
  Bytes frame;
  Bytes rest;
};
std::expected<std::optional<FrameSplit>, WireError> DecodeTCPFrame(Bytes buffer);

// The reassembly buffer of one stream connection, fed whatever chunks the reads deliver.
//
//   TCPDeframer d;
//   d.append(chunk);
//   while (auto f = d.next(); f && *f) handle(**f);   // an error ends the connection
//
// A frame returned by next() borrows the deframer's storage and stays valid until the next
// append(). The buffer never holds more than one frame's worth of unconsumed bytes plus one
// chunk. Not thread-safe: it belongs to the connection's reader.
class TCPDeframer {
 public:
  explicit TCPDeframer(std::size_t initial_capacity = 8192) { buf_.reserve(initial_capacity); }
  void append(Bytes chunk);
  // The next whole frame, no value when none is complete, or the framing error (sticky: every
  // later call returns it again).
  std::expected<std::optional<Bytes>, WireError> next();
  // Bytes held that belong to no returned frame yet.
  std::size_t pending() const { return buf_.size() - start_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // the first byte not yet returned as part of a frame
  std::optional<WireError> error_;
};

}  // namespace corvanta::qelb
