/*
 * Reads and writes the NXDN reflector's datagrams. ParsePacket goes by the tag, demands that tag's
 * exact length and only then reads fields at fixed offsets, so no read leaves the datagram;
 * BuildPoll writes the reply with the same offsets. A voice packet keeps a view of the caller's
 * bytes, while a callsign is copied.
 */
#include "modes/nxdn/proto.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace corvanta::nxdn {

namespace {

constexpr std::size_t kTagLen = 5;
constexpr std::size_t kCallsignOffset = 5;
// 5 tag bytes plus 10 callsign bytes; the two bytes here complete the 17 of kPollLen.
constexpr std::size_t kTalkgroupOffset = 15;
constexpr std::size_t kSrcOffset = 5;
constexpr std::size_t kDstOffset = 7;
constexpr std::size_t kFlagsOffset = 9;

// The array parameter makes the compiler refuse a tag that is not five characters plus the NUL.
// The caller has checked that d holds five bytes.
bool tag_is(Bytes d, const char (&tag)[kTagLen + 1]) { return std::memcmp(d.data(), tag, kTagLen) == 0; }

// Reads up to byte 16, so the caller must have checked for kPollLen first.
Packet control(PacketType type, Bytes d) {
  Packet p;
  p.type = type;
  std::copy_n(d.begin() + kCallsignOffset, p.callsign.size(), p.callsign.begin());
  p.talkgroup = frame::ReadU16BE(d, kTalkgroupOffset);
  return p;
}

}  // namespace

std::optional<Packet> ParsePacket(Bytes d) {
  if (d.size() < kTagLen) return std::nullopt;
  if (tag_is(d, "NXDND")) {
    if (d.size() != kVoiceLen) return std::nullopt;
    Packet p;
    p.type = PacketType::voice;
    p.src_id = frame::ReadU16BE(d, kSrcOffset);
    p.dst_id = frame::ReadU16BE(d, kDstOffset);
    p.flags = d[kFlagsOffset];
    p.raw = d;
    return p;
  }
  if (tag_is(d, "NXDNP")) {
    if (d.size() != kPollLen) return std::nullopt;
    return control(PacketType::poll, d);
  }
  if (tag_is(d, "NXDNU")) {
    if (d.size() != kPollLen) return std::nullopt;
    return control(PacketType::unlink, d);
  }
  return std::nullopt;
}

std::array<std::uint8_t, kPollLen> BuildPoll(const Callsign& callsign, std::uint16_t talkgroup) {
  std::array<std::uint8_t, kPollLen> out{'N', 'X', 'D', 'N', 'P'};
  std::copy(callsign.begin(), callsign.end(), out.begin() + kCallsignOffset);
  frame::WriteU16BE(out, kTalkgroupOffset, talkgroup);
  return out;
}

std::string CallsignToString(const Callsign& callsign) {
  // The trimmed view points into the callsign; building a string from it lets the result outlive
  // the argument.
  return std::string(frame::TrimSpace(std::string_view(reinterpret_cast<const char*>(callsign.data()), callsign.size())));
}

}  // namespace corvanta::nxdn
