// The YSF runtime's datagram handler on arbitrary traffic (see room_runtime.hpp); status
// requests and information messages come as raw datagrams.

#include <algorithm>

#include "modes/ysf/proto.hpp"
#include "modes/ysf/runtime.hpp"
#include "room_runtime.hpp"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept across inputs, while make builds a new runtime for each run. The closing false makes the
  // session balance add timeouts to disconnects.
  static const fuzzing::RoomTarget target{
      [](const Clock& clock) -> frame::RoomRuntimeHandle {
        return ysf::Runtime(logging::Logger(), "127.0.0.1:0", "1234", "FUZZ", "fuzzing", clock);
      },
      [](fuzzing::Body b) {
        std::vector<std::uint8_t> p = {'Y', 'S', 'F', 'P'};
        p.resize(14, ' ');
        // The whole body follows the 14-byte poll, and its first ten bytes also overwrite the
        // blanks: a 3-byte body gives 17 bytes, with seven spaces left in the callsign.
        p.insert(p.end(), b.begin(), b.end());
        std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 10), p.begin() + 4);
        return p;
      },
      [](fuzzing::Body b) {
        std::vector<std::uint8_t> v = {'Y', 'S', 'F', 'D'};
        // Leaves room for the four tag bytes, so a long body is cut at kMaxDataLen.
        v.insert(v.end(), b.begin(), b.begin() + std::min<std::size_t>(b.size(), ysf::kMaxDataLen - 4));
        if (v.size() < ysf::kMinDataLen) v.push_back(0);
        return v;
      },
      false};
  return fuzzing::RunRoomRuntime(target, data, size);
}
