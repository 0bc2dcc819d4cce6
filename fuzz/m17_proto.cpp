// Every M17 parser and codec on arbitrary bytes: none may crash, read out of bounds or break
// its contract on what it returns.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "modes/frame/wire.hpp"
#include "modes/m17/proto.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta::m17;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes d(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every 54-byte stream frame is taken, whatever its CRC.
  if (size == kStreamLen && text.starts_with(kMagicStream)) check(ParsePacket(d).has_value());
  if (auto p = ParsePacket(d)) {
    check(size >= 4 && p->type != PacketType::none);
    switch (p->type) {
      case PacketType::stream:
        check(size == kStreamLen && p->voice.size() == kStreamLen);
        // Relayed as received: the CRC is carried, never checked or recomputed.
        check(p->crc == ((data[52] << 8) | data[53]));
        check(p->voice.data() == data);
        check(IsStreamEnd(*p) == ((data[34] & 0x80) != 0));
        break;
      case PacketType::packet:
        check(size >= kPacketMinLen && size <= kPacketMaxLen && p->raw.size() == size);
        check(m17CRC(d.subspan(4, 28)) == corvanta::frame::ReadU16BE(d, 32));
        check(m17CRC(d.subspan(34, size - 36)) == corvanta::frame::ReadU16BE(d, size - 2));
        check(!IsStreamEnd(*p));
        break;
      case PacketType::conn:
      case PacketType::lstn:
        check(size >= kConnLen && p->module == data[10]);
        break;
      default:
        check(!IsStreamEnd(*p));
        break;
    }
  }

  // Encoding what decoding gave returns the same bytes whenever the text has at most nine
  // characters and does not end in a blank (a trailing blank decodes away).
  if (size >= 6) {
    CallsignBytes b{};
    for (std::size_t i = 0; i < 6; ++i) b[i] = data[i];
    std::string s = DecodeCallsign(b);
    check(s.size() <= 10);
    if (s.size() <= 9) check(EncodeCallsign(s) == b);
  }
  CallsignBytes e = EncodeCallsign(text);
  std::string back = DecodeCallsign(e);
  check(back.size() <= 9);
  check(EncodeCallsign(back) == e);
  (void)m17CRC(d);
  return 0;
}
