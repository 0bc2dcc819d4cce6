// The NXDN parser and builders on arbitrary bytes: none may crash, read out of bounds or break
// its contract on what it returns.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modes/nxdn/proto.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta::nxdn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes d(data, size);
  auto p = ParsePacket(d);
  if (p) {
    switch (p->type) {
      case PacketType::voice:
        check(size == kVoiceLen && std::memcmp(data, "NXDND", 5) == 0);
        check(p->raw.data() == data && p->raw.size() == size);
        check(p->flags == data[9] && p->dst_id == ((data[7] << 8) | data[8]));
        break;
      case PacketType::poll:
      case PacketType::unlink: {
        check(size == kPollLen && p->raw.empty());
        check(std::memcmp(p->callsign.data(), data + 5, 10) == 0);
        auto reply = BuildPoll(p->callsign, p->talkgroup);
        // A poll answered with its own talk group is the poll itself.
        check(p->type != PacketType::poll || std::memcmp(reply.data(), data, kPollLen) == 0);
        std::string cs = CallsignToString(p->callsign);
        check(cs.size() <= 10);
        break;
      }
    }
  } else {
    check(size != kPollLen || std::memcmp(data, "NXDNP", 5) != 0);
  }
  return 0;
}
