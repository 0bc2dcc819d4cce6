// The YSF parser and both replies on arbitrary bytes: none may crash, read out of bounds or
// break its contract on what it returns. The input also serves as designator, room name and
// description texts of a status reply.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "modes/ysf/proto.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta::ysf;

namespace {
bool digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes d(data, size);
  if (auto p = ParsePacket(d)) {
    check(size >= kTagLen && std::memcmp(data, "YSF", 3) == 0);
    if (p->type == PacketType::data) {
      check(size >= kMinDataLen && size <= kMaxDataLen && p->raw.size() == size);
      check(IsStreamEnd(*p) == (size > 34 && (data[34] & 1) != 0));
    } else {
      check(p->raw.empty() && !IsStreamEnd(*p));
    }
    if (p->type == PacketType::poll || p->type == PacketType::unlink) {
      check(size >= kPollLen && std::memcmp(p->callsign.data(), data + 4, 10) == 0);
    }
  }

  // Split the input in three texts.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t a = std::min<std::size_t>(size, 8), b = std::min<std::size_t>(size, a + 24);
  std::string_view designator = text.substr(0, a), room = text.substr(a, b - a), description = text.substr(b);

  auto status = BuildStatus(designator, room, description, size >= 2 ? (data[0] << 8 | data[1]) - 200 : 0);
  check(std::memcmp(status.data(), "YSFS", 4) == 0);
  check(std::all_of(status.begin() + 4, status.begin() + 9, digit));
  check(std::all_of(status.begin() + 39, status.end(), digit));
  const std::string des = normalizeOrHashDesignator(designator, room);
  check(des.size() == 5 && std::all_of(des.begin(), des.end(), [](char c) { return digit(c); }));
  check(std::memcmp(status.data() + 4, des.data(), 5) == 0);

  auto field = CallsignFromString(text);
  check(std::none_of(field.begin(), field.end(), [](std::uint8_t c) { return c >= 'a' && c <= 'z'; }));
  check(CallsignToString(field).size() <= 10);
  auto ack = BuildPollAck(field);
  check(std::memcmp(ack.data(), "YSFP", 4) == 0 && std::memcmp(ack.data() + 4, field.data(), 10) == 0);
  return 0;
}
