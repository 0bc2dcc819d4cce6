/*
 * Sorts a datagram by its first byte and its length into poll, unlink or voice, and turns callsign
 * bytes into the poll answer and into text.
 */
#include "modes/p25/proto.hpp"

#include <algorithm>
#include <string_view>

#include "modes/frame/wire.hpp"

namespace corvanta::p25 {

std::optional<Packet> ParsePacket(Bytes d) {
  if (d.empty()) return std::nullopt;
  Packet p;
  if (d[0] == kPollTag && d.size() >= kPollLen) {
    p.type = PacketType::poll;
    std::copy_n(d.begin() + 1, p.callsign.size(), p.callsign.begin());
    return p;
  }
  if (d[0] == kUnlinkTag) {
    p.type = PacketType::unlink;
    return p;
  }
  // The length limit reaches voice alone: 300 bytes starting with 0xF1 have already returned as
  // unlink, while 300 starting with 0x00 give no packet.
  if (d.size() <= kMaxVoiceLen) {
    p.type = PacketType::voice;
    p.raw = d;
    return p;
  }
  return std::nullopt;
}

std::array<std::uint8_t, kPollLen> BuildPollAck(const Callsign& callsign) {
  std::array<std::uint8_t, kPollLen> out{kPollTag};
  std::copy(callsign.begin(), callsign.end(), out.begin() + 1);
  return out;
}

std::string CallsignToString(const Callsign& callsign) {
  return std::string(frame::TrimSpace(std::string_view(reinterpret_cast<const char*>(callsign.data()), callsign.size())));
}

}  // namespace corvanta::p25
