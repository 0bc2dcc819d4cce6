// The P25 parser and builder on arbitrary bytes: none may crash, read out of bounds or break
// its contract on what it returns.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modes/p25/proto.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta::p25;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes d(data, size);
  auto p = ParsePacket(d);
  if (!p) {
    check(size == 0 || (size > kMaxVoiceLen && data[0] != kPollTag && data[0] != kUnlinkTag));
    return 0;
  }
  switch (p->type) {
    case PacketType::poll: {
      check(data[0] == kPollTag && size >= kPollLen);
      auto ack = BuildPollAck(p->callsign);
      check(std::memcmp(ack.data(), data, kPollLen) == 0);
      check(CallsignToString(p->callsign).size() <= 10);
      break;
    }
    case PacketType::unlink:
      check(data[0] == kUnlinkTag && p->raw.empty());
      break;
    case PacketType::voice:
      check(size >= 1 && size <= kMaxVoiceLen && p->raw.size() == size);
      check(IsStreamEnd(p->raw) == (data[0] == kEndTag));
      break;
  }
  return 0;
}
