// The NXDN runtime's datagram handler on arbitrary traffic (see room_runtime.hpp). Polls and
// voice frames go to the instance's talk group unless the bytes say otherwise.

#include <algorithm>

#include "modes/nxdn/runtime.hpp"
#include "room_runtime.hpp"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzzing::RoomTarget target{
      [](const Clock& clock) -> frame::RoomRuntimeHandle { return nxdn::Runtime(logging::Logger(), "127.0.0.1:0", 9, clock); },
      [](fuzzing::Body b) {
        std::vector<std::uint8_t> p = {'N', 'X', 'D', 'N', 'P', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 9};
        std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 12), p.begin() + 5);
        return p;
      },
      [](fuzzing::Body b) {
        std::vector<std::uint8_t> v(43, 0);
        std::copy_n("NXDND", 5, v.begin());
        v[8] = 9;
        v[9] = 0x01;
        std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 38), v.begin() + 5);
        return v;
      },
      true};
  return fuzzing::RunRoomRuntime(target, data, size);
}
