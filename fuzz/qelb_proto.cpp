// The QELB packet parser on arbitrary bytes: it may refuse, never crash or read out of bounds,
// and whatever it accepts must build back into exactly the bytes it came from.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modes/qelb/proto.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta::qelb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes d(data, size);
  auto view = ParsePacketView(d);
  auto owned = ParsePacket(d);
  check(view.has_value() == owned.has_value());
  if (!view) {
    check(view.error() == owned.error());
    check(Message(view.error()).starts_with("qelb: "));
    return 0;
  }
  check(size >= kHeaderLen && size <= kMaxPacket);
  check(view->payload.size() == size - kHeaderLen && owned->payload.size() == view->payload.size());
  auto rebuilt = BuildPacket(*view);
  check(rebuilt.has_value() && rebuilt->size() == size && std::memcmp(rebuilt->data(), data, size) == 0);

  auto frame = EncodeTCPFrame(d);
  check(frame.has_value());
  auto split = DecodeTCPFrame(*frame);
  check(split.has_value() && split->has_value() && (*split)->frame.size() == size && (*split)->rest.empty());

  std::string name = CallsignToString(view->callsign);
  check(name.size() <= 10);
  check(CallsignFromString(name).size() == 10);
  return 0;
}
