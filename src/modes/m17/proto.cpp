/*
 * Turns M17 datagrams into Packet values and builds the short control replies, with the base-40
 * callsign codec and the CRC-16 beside them. Two tables computed at compile time serve the codec
 * and the CRC; nothing else is kept between calls. The parser picks the message by its magic, then
 * checks the length, and only then reads fields, so no read passes the datagram's end. Stream and
 * packet-mode results hold views of the caller's bytes, while callsigns, link data and payload are
 * copied out.
 */
#include "modes/m17/proto.hpp"

#include <algorithm>
#include <cstring>

namespace corvanta::m17 {

namespace {

// Index of a byte in the alphabet; every other byte counts as the blank.
constexpr std::array<std::uint8_t, 256> make_index() {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t i = 0; i < kCallsignAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kCallsignAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kIndex = make_index();

// Entry b is what eight shift-and-XOR steps leave of byte b placed in the high half. Entry 1, for
// example, is 0x5935 itself, because its single bit reaches the top just before the last step.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint16_t r = static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) r = (r & 0x8000) ? static_cast<std::uint16_t>((r << 1) ^ 0x5935) : static_cast<std::uint16_t>(r << 1);
    t[b] = r;
  }
  return t;
}
constexpr std::array<std::uint16_t, 256> kCRCTable = make_crc_table();

// Reads four bytes without looking at the size; ParsePacket rejects shorter datagrams before the
// first call.
bool is_magic(Bytes d, std::string_view magic) { return std::memcmp(d.data(), magic.data(), 4) == 0; }

}  // namespace

// The view leaves out the literal's terminating NUL, so a NUL byte gives false.
bool isCallsignCharacter(char c) { return kCallsignAlphabet.find(c) != std::string_view::npos; }

CallsignBytes EncodeCallsign(std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), 9);
  std::uint64_t v = 0;
  // Runs from the last character down, so the first ends up least significant: "AB" gives 2 * 40 +
  // 1 = 81, sent as five zero bytes and 0x51. Nine characters stay below 40^9, which is less than
  // 2^48, so six bytes hold the number.
  for (std::size_t i = n; i-- > 0;) v = v * 40 + kIndex[static_cast<unsigned char>(text[i])];
  CallsignBytes out{};
  for (int i = 5; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

std::string DecodeCallsign(const CallsignBytes& bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  std::string out;
  // The reverse of the encoder: 81 gives remainder 1 ('A'), then 2 ('B'). A blank inside the text
  // survives, because the quotient is still non-zero there.
  while (v != 0) {
    out.push_back(kCallsignAlphabet[v % 40]);
    v /= 40;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::uint16_t m17CRC(Bytes bytes) {
  std::uint16_t r = 0xFFFF;
  // The register's high byte XORed with the input byte selects the entry, which stands for eight
  // single-bit steps; the low byte moves up.
  for (std::uint8_t b : bytes) r = static_cast<std::uint16_t>((r << 8) ^ kCRCTable[((r >> 8) ^ b) & 0xFF]);
  return r;
}

std::optional<Packet> ParsePacket(Bytes d) {
  if (d.size() < 4) return std::nullopt;
  Packet p;
  // Shared by the five messages with a callsign in bytes 4-9. Bytes beyond min_len are accepted
  // and ignored.
  auto callsign_message = [&](PacketType type, std::size_t min_len) -> std::optional<Packet> {
    if (d.size() < min_len) return std::nullopt;
    p.type = type;
    std::memcpy(p.callsign_bytes.data(), d.data() + 4, p.callsign_bytes.size());
    if (type == PacketType::conn || type == PacketType::lstn) p.module = d[10];
    return p;
  };
  if (is_magic(d, kMagicCONN)) return callsign_message(PacketType::conn, kConnLen);
  if (is_magic(d, kMagicLSTN)) return callsign_message(PacketType::lstn, kConnLen);
  if (is_magic(d, kMagicDISC)) return callsign_message(PacketType::disc, kCallsignMsgLen);
  if (is_magic(d, kMagicPING)) return callsign_message(PacketType::ping, kCallsignMsgLen);
  if (is_magic(d, kMagicPONG)) return callsign_message(PacketType::pong, kCallsignMsgLen);
  if (is_magic(d, kMagicACKN)) {
    p.type = PacketType::ackn;
    return p;
  }
  if (is_magic(d, kMagicNACK)) {
    p.type = PacketType::nack;
    return p;
  }
  if (is_magic(d, kMagicStream)) {
    // The CRC in bytes 52-53 is carried, not checked: the gateway most hotspots use writes the
    // reflector's name into the destination after computing it, so a check would drop them all.
    if (d.size() != kStreamLen) return std::nullopt;
    p.type = PacketType::stream;
    p.stream_id = frame::ReadU16BE(d, 4);
    std::memcpy(p.lich.data(), d.data() + 6, p.lich.size());
    p.frame_number = frame::ReadU16BE(d, 34);
    std::memcpy(p.payload.data(), d.data() + 36, p.payload.size());
    p.crc = frame::ReadU16BE(d, 52);
    p.voice = d;
    return p;
  }
  if (is_magic(d, kMagicPacket)) {
    const std::size_t n = d.size();
    if (n < kPacketMinLen || n > kPacketMaxLen) return std::nullopt;
    if (m17CRC(d.subspan(4, 28)) != frame::ReadU16BE(d, 32)) return std::nullopt;
    // At the minimum of 36 bytes this CRC covers no data, so the last two bytes must be 0xFFFF.
    if (m17CRC(d.subspan(34, n - 36)) != frame::ReadU16BE(d, n - 2)) return std::nullopt;
    p.type = PacketType::packet;
    p.raw = d;
    return p;
  }
  return std::nullopt;
}

bool IsStreamEnd(const Packet& p) { return p.type == PacketType::stream && (p.frame_number & kLastFrameBit) != 0; }

std::array<std::uint8_t, 10> BuildCtrlReply(std::string_view magic, const CallsignBytes& callsign) {
  std::array<std::uint8_t, 10> out{};
  // A magic shorter than four bytes leaves zeros in the gap and a longer one is cut, so the
  // callsign stays at byte 4.
  std::memcpy(out.data(), magic.data(), std::min<std::size_t>(magic.size(), 4));
  std::memcpy(out.data() + 4, callsign.data(), callsign.size());
  return out;
}

std::array<std::uint8_t, 4> BuildMagic(std::string_view magic) {
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), magic.data(), std::min<std::size_t>(magic.size(), 4));
  return out;
}

}  // namespace corvanta::m17
