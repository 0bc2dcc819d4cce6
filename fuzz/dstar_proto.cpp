// Every D-STAR parser and builder on arbitrary bytes: none may crash, read out of bounds or
// break its contract on what it returns.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "modes/dstar/proto.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta::dstar;

namespace {
bool module_byte(std::uint8_t m) { return (m >= 'A' && m <= 'Z') || (m >= '0' && m <= '9'); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes d(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto p = ParsePacket(Protocol::dextra, d)) {
    check(p->type == PacketType::poll || p->type == PacketType::unlink || p->type == PacketType::data);
    if (p->type == PacketType::data) {
      // raw is a view of the caller's whole datagram, not a copy, so the input must outlive the
      // packet.
      check(p->raw.data() == data && p->raw.size() == size);
      check(p->module == 0 || module_byte(p->module));
      if (isSyntheticDataFrame(d)) {
        check(!isDStarStreamEnd(*p));
        // The payload starts after five bytes and the builder puts five in front: a 20-byte frame
        // yields 15 bytes and is rebuilt to 20.
        auto again = BuildDataFrame(Protocol::dextra, p->module, ExtractDataPayload(d));
        check(again.size() == size);
      }
    } else {
      check(size >= kControlLen && module_byte(p->module) && p->raw.empty());
    }
  }
  if (auto c = ParseDExtraConnect(d)) {
    check(size == kLinkRequestLen && isASCIIModule(c->station_module) && isASCIIModule(c->reflector_module));
    check(c->revision >= 0 && c->revision <= 2);
    check(!IsDExtraDisconnect(d));
    // The successful parse has already fixed the length at kLinkRequestLen, so the ack is built
    // only from a full request.
    auto ack = BuildDExtraConnectAck(d);
    check(ack[13] == 0 && ack[10] == 'A');
  }
  // Length alone makes a keepalive; the content is not looked at.
  check(IsDExtraKeepalive(d) == (size == kKeepaliveLen));
  check(frameHeaderSignature(d) == 0 || size > 5);
  check(ExtractDataPayload(d).size() == (size > 5 ? size - 5 : 0));

  Callsign f = CallsignFromString(text);
  std::string back = CallsignToString(f);
  check(back.size() <= 10);
  if (size >= 10) {
    // Filling the field by hand bypasses CallsignFromString, so arbitrary bytes reach the
    // conversion back.
    Callsign raw{};
    for (std::size_t i = 0; i < 10; ++i) raw[i] = data[i];
    check(CallsignToString(raw).size() <= 10);
  }
  if (size >= 8) check(callsignFrom8(d.first(8))[9] == ' ');
  // Payload past 507 bytes is cut, which caps a frame at 512: 600 bytes in still give 512.
  check(BuildDataFrame(Protocol::dextra, size ? data[0] : 0, d).size() == 5 + (size < 507 ? size : 507));
  return 0;
}
