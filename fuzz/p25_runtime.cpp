// The P25 runtime's datagram handler on arbitrary traffic (see room_runtime.hpp).

#include <algorithm>

#include "modes/p25/runtime.hpp"
#include "room_runtime.hpp"

using namespace corvanta;

// Hands the shared room driver a P25 runtime factory and two datagram builders, kept in one static
// table across inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzzing::RoomTarget target{
      [](const Clock& clock) -> frame::RoomRuntimeHandle { return p25::Runtime(logging::Logger(), "127.0.0.1:0", clock); },
      [](fuzzing::Body b) {
        std::vector<std::uint8_t> p(11, ' ');
        p[0] = 0xF0;
        // The body goes in twice, whole at the end and its first ten bytes over the blanks: 3
        // bytes make 14.
        p.insert(p.end(), b.begin(), b.end());
        std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 10), p.begin() + 1);
        return p;
      },
      [](fuzzing::Body b) {
        std::vector<std::uint8_t> v(b.begin(), b.end());
        // Keeps the datagram non-empty and off both tags: F0 01 becomes 62 F0 01.
        if (v.empty() || v[0] == 0xF0 || v[0] == 0xF1) v.insert(v.begin(), 0x62);
        return v;
      },
      true};
  return fuzzing::RunRoomRuntime(target, data, size);
}
