// Every DMR parser on arbitrary bytes: none may crash, read out of bounds or break its
// contract on what it returns.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "modes/dmr/proto.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta::dmr;

namespace {
bool letter(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes d(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Tag tag = MatchTag(d);
  check(tag == Tag::unknown || size >= 4);

  std::string callsign = ParseRPTCCallsignField(d);
  check((!callsign.empty() && callsign.size() <= 8) || callsign == "UNKNOWN");

  RPTCMetadata meta = ParseRPTCMetadata(d);
  check(meta.url.size() <= 124 && meta.package_id.size() <= 40);

  // Taken from the input, the base also reaches both ends of the 32-bit range.
  std::uint32_t base = size >= 4 ? ReadU32BE(d, 0) : 64000;
  if (auto m = ParseRPTOStartupModule(d, base)) check(letter(*m));
  if (size >= 4) {
    // The command equals the unflipped base, so it lands up to 23130 either side of the base it is
    // matched against: command 0 meets base 23130.
    if (auto m = ModuleForCommand(ReadU32BE(d, 0), base ^ 0x5A5A)) check(letter(*m));
  }

  if (size >= kDMRALen) {
    TalkerAlias a = ParseDMRATalkerAlias(d);
    check(a.type == data[7] && !a.text.empty());
  }
  if (size >= kDMRGLen) check(!ParseDMRGPosition(d).empty());

  std::string chunk = formatMetadataChunk(d.first(size < 64 ? size : 64));
  check(chunk.size() >= 2 * (size < 64 ? size : 64));

  // The first byte is signed, so 0xFF gives start -1; end may precede start or pass the data, yet
  // it still bounds the field's length.
  int start = size >= 1 ? static_cast<int>(static_cast<std::int8_t>(data[0])) : 0;
  int end = size >= 2 ? data[1] : 0;
  check(parseTextField(d, start, end).size() <= static_cast<std::size_t>(end > 0 ? end : 0));

  (void)ParseRPTCSlots(text);
  check(CallsignFromString(text).size() == 10);
  check(packetPrefix(d).size() == (size < 8 ? size : 8));

  if (size >= kDMRDLen) {
    std::uint8_t out[kDMRDLen];
    // ~base differs from base in every bit, so writing the wrong one of the two would fail the
    // check.
    BuildRelayedDMRD(d, base, ~base, out);
    check(ReadU32BE(Bytes(out, kDMRDLen), kDMRDRepeaterOffset) == ~base);
    // The top two bits of byte 15 do not count: 0x22 and 0xE2 both end a stream.
    check(isDMRStreamEnd(data[15]) == ((data[15] & 0x3F) == 0x22));
  }
  return 0;
}
