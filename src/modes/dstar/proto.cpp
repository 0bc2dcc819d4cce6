/*
 * Turns D-STAR datagrams into small value types and builds the replies and frames that go back
 * out, holding no state between calls. The parsers check length and tag before reading fixed
 * offsets and answer with an empty optional when something does not fit. ParsePacket tries the
 * DSVT framing first and the DEX framing second, while the link control functions are separate
 * tests the caller makes itself. The module letters in the DEX framing pass through sanitizeModule
 * in both directions, and parsed data packets only borrow the datagram.
 */
#include "modes/dstar/proto.hpp"

#include <algorithm>
#include <cstring>

#include "core/text.hpp"

namespace corvanta::dstar {

namespace {

constexpr std::uint8_t kBlank = 0x20;

// True for a UTF-8 byte of the form 10xxxxxx, which can never start a code point.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The size is compared first so that memcmp never reads past a short datagram.
bool starts_with(Bytes d, std::string_view s) {
  return d.size() >= s.size() && std::memcmp(d.data(), s.data(), s.size()) == 0;
}

// The protocol's tag followed by `letter`, compared with the first 4 bytes.
bool has_tag(Protocol p, Bytes d, char letter) {
  const std::string_view tag = protocolTag(p);
  return d.size() >= tag.size() + 1 && std::memcmp(d.data(), tag.data(), tag.size()) == 0 &&
         d[tag.size()] == static_cast<std::uint8_t>(letter);
}

// Writes 4 bytes without a bounds check, so `out` must hold at least that many.
void put_tag(Protocol p, char letter, MutableBytes out) {
  const std::string_view tag = protocolTag(p);
  std::memcpy(out.data(), tag.data(), tag.size());
  out[tag.size()] = static_cast<std::uint8_t>(letter);
}

// Layout: tag in bytes 0-2, letter in 3, callsign in 4-13, module in 14, which together fill the
// 15 bytes.
std::array<std::uint8_t, kControlLen> control_reply(Protocol p, char letter, std::uint8_t module,
                                                    const Callsign& name) {
  std::array<std::uint8_t, kControlLen> out{};
  put_tag(p, letter, out);
  std::memcpy(out.data() + 4, name.data(), name.size());
  out[14] = sanitizeModule(module);
  return out;
}

}  // namespace

std::string_view protocolName(Protocol) { return "dextra"; }
std::string_view protocolTag(Protocol) { return "DEX"; }

Callsign CallsignFromString(std::string_view text) {
  Callsign out;
  out.fill(kBlank);
  const std::string_view t = trim(text);
  const std::size_t n = std::min(t.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    char c = t[i];
    // Only ASCII letters change; the bytes of a multi-byte character are copied as they are, and
    // the 10-byte cut may split one.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out[i] = static_cast<std::uint8_t>(c);
  }
  return out;
}

std::string CallsignToString(const Callsign& field) {
  const std::string_view s(reinterpret_cast<const char*>(field.data()), field.size());
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end) {
    std::size_t len = 0;
    // Cutting the view at `end` keeps indexes valid and stops a code point from being read beyond
    // the part still kept.
    const int cp = decode_utf8(s.substr(0, end), begin, len);
    if (cp < 0 || !frame::IsUnicodeSpace(cp)) break;
    begin += len;
  }
  while (end > begin) {
    // The last code point starts at the nearest byte before `end` that is no continuation byte
    // (at most 4 back); it counts only when it is valid and ends exactly at `end`.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && continuation(static_cast<unsigned char>(s[start]))) --start;
    std::size_t len = 0;
    const int cp = decode_utf8(s.substr(0, end), start, len);
    // For the bytes 0x20 0x80 at the end, the step back lands on the blank, whose length 1 does
    // not reach `end`, so trimming stops and both bytes stay.
    if (cp < 0 || start + len != end || !frame::IsUnicodeSpace(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

Callsign callsignFrom8(Bytes eight) {
  Callsign out;
  out.fill(kBlank);
  std::memcpy(out.data(), eight.data(), std::min<std::size_t>(eight.size(), 8));
  return out;
}

std::uint8_t sanitizeModule(std::uint8_t b) {
  if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return b;
  if (b >= 'a' && b <= 'z') return static_cast<std::uint8_t>(b - 'a' + 'A');
  return 'A';
}

bool isASCIIModule(std::uint8_t b) { return b >= 'A' && b <= 'Z'; }

std::optional<Packet> parseRealProtocolPacket(Protocol, Bytes d) {
  // The length test comes first in each condition, which makes the reads of bytes 4 and 8 valid.
  const bool header = d.size() == kDSVTHeaderLen && d[4] == 0x10;
  const bool voice = d.size() == kDSVTVoiceLen && d[4] == 0x20;
  if (!(header || voice) || !starts_with(d, "DSVT") || d[8] != 0x20) return std::nullopt;
  Packet p;
  p.type = PacketType::data;
  // sanitizeModule never returns 0, so 0 clearly means that no module was named, and the relay
  // then keeps the session's module.
  p.module = header ? moduleFromDVHeader(d) : 0;
  p.stream_id = frame::ReadU16LE(d, 12);
  p.seq = d[14];
  p.raw = d;
  return p;
}

std::optional<Packet> parseOwnFramingPacket(Protocol protocol, Bytes d) {
  if (d.size() < 4) return std::nullopt;
  Packet p;
  if (has_tag(protocol, d, 'P') || has_tag(protocol, d, 'U')) {
    if (d.size() < kControlLen) return std::nullopt;
    p.type = d[3] == 'P' ? PacketType::poll : PacketType::unlink;
    // The callsign takes bytes 4-13 and the module byte 14; anything after that in a longer
    // datagram is ignored.
    std::memcpy(p.callsign.data(), d.data() + 4, p.callsign.size());
    p.module = sanitizeModule(d[14]);
    return p;
  }
  if (has_tag(protocol, d, 'D')) {
    // The minimum of 6 is the 5-byte header plus one payload byte, so an empty data frame is
    // refused.
    if (d.size() < kDataMinLen || d.size() > kDataMaxLen) return std::nullopt;
    p.type = PacketType::data;
    p.module = sanitizeModule(d[4]);
    // `seq` and `stream_id` stay 0 here, so isDStarStreamEnd is never true for this framing.
    p.raw = d;
    return p;
  }
  return std::nullopt;
}

std::optional<Packet> ParsePacket(Protocol protocol, Bytes d) {
  if (auto p = parseRealProtocolPacket(protocol, d)) return p;
  return parseOwnFramingPacket(protocol, d);
}

std::optional<DExtraConnect> ParseDExtraConnect(Bytes d) {
  if (d.size() != kLinkRequestLen || d[9] == kBlank || !isASCIIModule(d[8]) || !isASCIIModule(d[9])) {
    return std::nullopt;
  }
  DExtraConnect c;
  c.station_module = d[8];
  c.reflector_module = d[9];
  // Byte 10 is tested before the prefix, so a request beginning "XRF" with 0x0B there is still
  // revision 1 and gets the longer acknowledgement.
  if (d[10] == 0x0B) {
    c.revision = 1;
  } else if (starts_with(d, "XRF")) {
    c.revision = 2;
  }
  return c;
}

bool IsDExtraKeepalive(Bytes d) { return d.size() == kKeepaliveLen; }

bool IsDExtraDisconnect(Bytes d) { return d.size() == kLinkRequestLen && d[9] == kBlank; }

std::array<std::uint8_t, kConnectAckLen> BuildDExtraConnectAck(Bytes request) {
  std::array<std::uint8_t, kConnectAckLen> out{};
  std::memcpy(out.data(), request.data(), std::min<std::size_t>(request.size(), 10));
  std::memcpy(out.data() + 10, "ACK", 3);
  return out;
}

std::array<std::uint8_t, kConnectAckV2Len> BuildDExtraConnectAckV2(const Callsign& name, std::uint8_t station_module,
                                                                   std::uint8_t reflector_module) {
  std::array<std::uint8_t, kConnectAckV2Len> out{};
  std::memcpy(out.data(), name.data(), 8);
  // The module order is the reverse of the request, where the station's letter comes first.
  out[8] = reflector_module;
  out[9] = station_module;
  return out;
}

std::array<std::uint8_t, kKeepaliveLen> BuildDExtraKeepalive(const Callsign& name) {
  std::array<std::uint8_t, kKeepaliveLen> out{};
  std::memcpy(out.data(), name.data(), 8);
  return out;
}

std::array<std::uint8_t, kControlLen> BuildPollAck(Protocol protocol, std::uint8_t module, const Callsign& name) {
  return control_reply(protocol, 'O', module, name);
}

std::array<std::uint8_t, kControlLen> BuildDisconnectAck(Protocol protocol, std::uint8_t module, const Callsign& name) {
  return control_reply(protocol, 'U', module, name);
}

// A 600-byte payload gives 5 + 507 = 512, and an empty one gives 5.
std::size_t DataFrameSize(Bytes payload) { return kDataHeaderLen + std::min(payload.size(), kMaxDataPayload); }

void WriteDataFrame(Protocol protocol, std::uint8_t module, Bytes payload, MutableBytes out) {
  put_tag(protocol, 'D', out);
  out[4] = sanitizeModule(module);
  const std::size_t n = std::min(payload.size(), kMaxDataPayload);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(out.data() + kDataHeaderLen, payload.data(), n);
}

std::vector<std::uint8_t> BuildDataFrame(Protocol protocol, std::uint8_t module, Bytes payload) {
  std::vector<std::uint8_t> out(DataFrameSize(payload));
  WriteDataFrame(protocol, module, payload, out);
  return out;
}

Bytes ExtractDataPayload(Bytes frame) {
  if (frame.size() <= kDataHeaderLen) return {};
  // The result is a view into `frame` and lives only as long as its buffer.
  return frame.subspan(kDataHeaderLen);
}

bool isSyntheticDataFrame(Bytes frame) { return frame.size() >= kDataHeaderLen && starts_with(frame, "DEX"); }

bool isDStarStreamEnd(const Packet& p) { return p.type == PacketType::data && (p.seq & kStreamEndBit) != 0; }

std::uint32_t frameHeaderSignature(Bytes frame) {
  std::uint32_t v = 0;
  // Bytes 01 02 03 04 give 0x01020304; a 7-byte frame has only bytes 5 and 6, so 01 02 gives
  // 0x0102, not shifted up to fill the word.
  for (std::size_t i = 5; i < frame.size() && i < 9; ++i) v = (v << 8) | frame[i];
  return v;
}

std::uint8_t moduleFromDVHeader(Bytes header) { return sanitizeModule(header[kDVHeaderModuleOffset]); }

}  // namespace corvanta::dstar
