/*
 * Converts QELB packets between bytes and fields, and cuts a byte stream into packets by their
 * length prefix. Parsing goes through ParsePacketView, which makes all the checks, and ParsePacket
 * adds a copy of the payload. Both BuildPacket and the reflector's own packets write their header
 * through write_header, so the field offsets for sending stand in one place. On streams,
 * TCPDeframer gathers chunks and calls DecodeTCPFrame from its read position; the frames it
 * returns still have to be parsed as packets.
 */
#include "modes/qelb/proto.hpp"

#include <algorithm>
#include <cstring>

#include "core/text.hpp"

namespace corvanta::qelb {

namespace {

using frame::ReadU16BE;
using frame::ReadU32BE;
using frame::WriteU16BE;
using frame::WriteU32BE;

constexpr std::uint8_t kMagic[4] = {'Q', 'E', 'L', 'B'};
// The most a 16-bit prefix can express. This bounds only the writing side; DecodeTCPFrame refuses
// anything over kMaxPacket.
constexpr std::size_t kMaxFrameLen = 65535;

// Writes the fixed header fields; the caller has sized `out` to 32 + payload length.
void write_header(std::span<std::uint8_t> out, std::uint8_t version, PacketType type, std::uint8_t flags,
                  std::uint8_t codec, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3, const Callsign& callsign,
                  std::size_t payload_len) {
  std::memcpy(out.data(), kMagic, 4);
  out[4] = version;
  out[5] = static_cast<std::uint8_t>(type);
  out[6] = flags;
  out[7] = codec;
  WriteU32BE(out, 8, w1);
  WriteU32BE(out, 12, w2);
  WriteU32BE(out, 16, w3);
  std::memcpy(out.data() + 20, callsign.data(), callsign.size());
  // The cast loses nothing: BuildPacket has refused payloads over 4096 bytes, and server_packet is
  // used with short fixed texts or none.
  WriteU16BE(out, 30, static_cast<std::uint16_t>(payload_len));
}

// N must equal kHeaderLen plus the payload's size, since the copy is not checked against it. The
// callers take both from the same constant, as in 32 + 11 = 43 for kAuthFailed.
template <std::size_t N>
std::array<std::uint8_t, N> server_packet(PacketType type, const Callsign& callsign, std::string_view payload) {
  std::array<std::uint8_t, N> out{};
  write_header(out, kVersion, type, 0, 0, 0, 0, 0, callsign, payload.size());
  if (!payload.empty()) std::memcpy(out.data() + kHeaderLen, payload.data(), payload.size());
  return out;
}

}  // namespace

std::string_view Message(WireError e) {
  switch (e) {
    case WireError::packet_too_short: return "qelb: packet too short";
    case WireError::bad_magic: return "qelb: bad magic";
    case WireError::unsupported_version: return "qelb: unsupported version";
    case WireError::payload_too_large: return "qelb: payload too large";
    case WireError::payload_length_mismatch: return "qelb: payload length mismatch";
    case WireError::unknown_codec: return "qelb: unknown codec";
    case WireError::tcp_frame_too_short: return "qelb: tcp frame too short";
    case WireError::tcp_frame_too_large: return "qelb: tcp frame too large";
  }
  // Reached only by a value outside the enum, since each named error returns above.
  return "qelb: unknown error";
}

std::expected<PacketView, WireError> ParsePacketView(Bytes b) {
  if (b.size() < kHeaderLen) return std::unexpected(WireError::packet_too_short);
  if (std::memcmp(b.data(), kMagic, 4) != 0) return std::unexpected(WireError::bad_magic);
  if (b[4] != kVersion) return std::unexpected(WireError::unsupported_version);
  // Reading at offset 30 relies on the size check above. A 40-byte packet must state 8 here: 7 or
  // 9 is a mismatch, so neither trailing nor missing bytes are accepted.
  const std::size_t payload_len = ReadU16BE(b, 30);
  if (payload_len > kMaxPayload) return std::unexpected(WireError::payload_too_large);
  if (b.size() != kHeaderLen + payload_len) return std::unexpected(WireError::payload_length_mismatch);
  PacketView p;
  p.version = b[4];
  // The enum has a fixed underlying type, so a byte without a name, such as 200, is still a valid
  // value and is passed on for the caller to judge.
  p.type = static_cast<PacketType>(b[5]);
  p.flags = b[6];
  p.codec = b[7];
  p.header_word1 = ReadU32BE(b, 8);
  p.header_word2 = ReadU32BE(b, 12);
  p.header_word3 = ReadU32BE(b, 16);
  std::memcpy(p.callsign.data(), b.data() + 20, p.callsign.size());
  p.payload = b.subspan(kHeaderLen);
  if (p.type == PacketType::Voice && p.codec != kCodecVoice) return std::unexpected(WireError::unknown_codec);
  return p;
}

// The result owns its payload and may outlive the received bytes, at the price of an allocation
// when the payload is not empty.
std::expected<Packet, WireError> ParsePacket(Bytes received) {
  auto v = ParsePacketView(received);
  if (!v) return std::unexpected(v.error());
  Packet p;
  p.version = v->version;
  p.type = v->type;
  p.flags = v->flags;
  p.codec = v->codec;
  p.header_word1 = v->header_word1;
  p.header_word2 = v->header_word2;
  p.header_word3 = v->header_word3;
  p.callsign = v->callsign;
  p.payload.assign(v->payload.begin(), v->payload.end());
  return p;
}

std::expected<std::vector<std::uint8_t>, WireError> BuildPacket(std::uint8_t version, PacketType type,
                                                                std::uint8_t flags, std::uint8_t codec,
                                                                std::uint32_t w1, std::uint32_t w2, std::uint32_t w3,
                                                                const Callsign& callsign, Bytes payload) {
  if (payload.size() > kMaxPayload) return std::unexpected(WireError::payload_too_large);
  // Zero is what a default-constructed PacketView holds, so a caller that fills one by hand need
  // not set the version.
  if (version == 0) version = kVersion;
  if (version != kVersion) return std::unexpected(WireError::unsupported_version);
  if (type == PacketType::Voice && codec != kCodecVoice) return std::unexpected(WireError::unknown_codec);
  std::vector<std::uint8_t> out(kHeaderLen + payload.size());
  write_header(out, version, type, flags, codec, w1, w2, w3, callsign, payload.size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(out.data() + kHeaderLen, payload.data(), payload.size());
  return out;
}

// A view that ParsePacketView returned cannot be refused here unless it was changed since, because
// parsing applied the same limits.
std::expected<std::vector<std::uint8_t>, WireError> BuildPacket(const PacketView& p) {
  return BuildPacket(p.version, p.type, p.flags, p.codec, p.header_word1, p.header_word2, p.header_word3, p.callsign,
                     p.payload);
}

Callsign CallsignFromString(std::string_view text) {
  Callsign out;
  out.fill(' ');
  // Trimmed as CallsignToString trims, so a name survives the round trip.
  const std::string_view t = frame::TrimSpace(text);
  // " n0call " becomes "N0CALL" and four blanks. The cut counts bytes, not characters, so a
  // multi-byte character across the tenth byte is split.
  for (std::size_t i = 0; i < t.size() && i < out.size(); ++i) {
    char c = t[i];
    // Only ASCII letters are changed, independent of the locale; other bytes pass as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out[i] = static_cast<std::uint8_t>(c);
  }
  return out;
}

std::string CallsignToString(const Callsign& field) {
  return std::string(frame::TrimSpace(std::string_view(reinterpret_cast<const char*>(field.data()), field.size())));
}

bool IsStreamEnd(PacketType type, std::uint8_t flags) {
  // The flag counts on a packet of any type, not just Voice.
  return type == PacketType::VoiceEnd || (flags & kFlagEndOfTransmission) != 0;
}

std::array<std::uint8_t, kHeaderLen> BuildAck(const Callsign& name) {
  return server_packet<kHeaderLen>(PacketType::Ack, name, {});
}

std::array<std::uint8_t, kHeaderLen> BuildPingAnswer(const Callsign& name) {
  return server_packet<kHeaderLen>(PacketType::Ping, name, {});
}

std::array<std::uint8_t, kHeaderLen + kAuthFailed.size()> BuildAuthFailed() {
  return server_packet<kHeaderLen + kAuthFailed.size()>(PacketType::Error, Callsign{}, kAuthFailed);
}

std::array<std::uint8_t, kHeaderLen + kAuthRequired.size()> BuildAuthRequired() {
  return server_packet<kHeaderLen + kAuthRequired.size()>(PacketType::Error, Callsign{}, kAuthRequired);
}

std::expected<std::array<std::uint8_t, kFramePrefixLen>, WireError> TCPFramePrefix(std::size_t packet_len) {
  if (packet_len == 0) return std::unexpected(WireError::tcp_frame_too_short);
  if (packet_len > kMaxFrameLen) return std::unexpected(WireError::tcp_frame_too_large);
  std::array<std::uint8_t, kFramePrefixLen> out{};
  WriteU16BE(out, 0, static_cast<std::uint16_t>(packet_len));
  return out;
}

std::expected<std::vector<std::uint8_t>, WireError> EncodeTCPFrame(Bytes packet) {
  auto prefix = TCPFramePrefix(packet.size());
  if (!prefix) return std::unexpected(prefix.error());
  std::vector<std::uint8_t> out(kFramePrefixLen + packet.size());
  std::memcpy(out.data(), prefix->data(), kFramePrefixLen);
  std::memcpy(out.data() + kFramePrefixLen, packet.data(), packet.size());
  return out;
}

// With 00 20 in front and 39 bytes held, the length is 32: `frame` is bytes 2 to 33 and `rest` the
// last 5. With 33 bytes held there is no value yet, and the caller tries again with more.
std::expected<std::optional<FrameSplit>, WireError> DecodeTCPFrame(Bytes buffer) {
  if (buffer.size() < kFramePrefixLen) return std::nullopt;
  const std::size_t len = ReadU16BE(buffer, 0);
  if (len == 0) return std::unexpected(WireError::tcp_frame_too_short);
  // Tested before waiting for the body, so a prefix of 5000 fails at once instead of making the
  // caller collect bytes for it.
  if (len > kMaxPacket) return std::unexpected(WireError::tcp_frame_too_large);
  if (buffer.size() < kFramePrefixLen + len) return std::nullopt;
  return FrameSplit{buffer.subspan(kFramePrefixLen, len), buffer.subspan(kFramePrefixLen + len)};
}

void TCPDeframer::append(Bytes chunk) {
  // After a framing error the next boundary is unknown, so further bytes are dropped and the
  // buffer stops growing.
  if (error_) return;
  // Frames handed out before this call are no longer referenced: drop them, moving the
  // unfinished tail to the front, so the buffer stays within one frame plus one chunk.
  if (start_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), chunk.begin(), chunk.end());
}

std::expected<std::optional<Bytes>, WireError> TCPDeframer::next() {
  if (error_) return std::unexpected(*error_);
  // Decoding starts at start_, so several frames from one chunk are handed out without moving any
  // bytes.
  auto split = DecodeTCPFrame(Bytes(buf_.data() + start_, buf_.size() - start_));
  if (!split) {
    error_ = split.error();
    return std::unexpected(*error_);
  }
  if (!*split) return std::optional<Bytes>();
  // Only the position moves; the bytes stay in place, which keeps the returned frame readable. Two
  // 32-byte packets in one 68-byte chunk take start_ from 0 to 34 to 68, and the call after that
  // finds nothing pending.
  start_ += kFramePrefixLen + (*split)->frame.size();
  return std::optional<Bytes>((*split)->frame);
}

}  // namespace corvanta::qelb
