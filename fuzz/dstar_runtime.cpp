// The D-STAR runtime's datagram handler on arbitrary traffic from four stations, without a
// socket.
//
// The input is a list of records: one op byte, one length byte, then that many bytes. The low
// two bits of the op pick the sender; the next two what happens:
//   0: the bytes as one datagram;
//   1: a DExtra link request (module and revision from the first bytes), so the data paths
//      are reachable;
//   2: the clock moves on by length x 100 ms, then the cleanup and the keepalives run;
//   3: the bytes laid over a "DSVT" header or voice frame, or after a "DEXD" tag (bits 4-5).
// After every record the read models must stay consistent with the counters.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "modes/dstar/proto.hpp"
#include "modes/dstar/runtime.hpp"
#include "records.hpp"

using namespace corvanta;
using fuzzing::check;
using namespace corvanta::dstar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ManualClock clock;
  Runtime rt(logging::Logger(), ListenerConfig{"127.0.0.1:0", "CORFZ"}, clock);
  fuzzing::SizeCheckedWriter out(1, kDataMaxLen);
  auto link = [&](std::uint8_t, Bytes body, const net::Endpoint& from) {
    std::uint8_t req[kLinkRequestLen] = {'N', '0', 'C', 'A', 'L', 'L', ' ', ' ', 'B', 'A', 0x0B};
    if (body.size() > 0) req[9] = static_cast<std::uint8_t>('A' + body[0] % 4);
    if (body.size() > 1) req[10] = body[1];
    rt.handle_datagram(Bytes(req, sizeof req), from, out);
  };
  auto send_frame = [&](std::uint8_t op, Bytes body, const net::Endpoint& from) {
    const std::size_t len = body.size();
    std::vector<std::uint8_t> frame;
    switch ((op >> 4) & 3) {
      case 0:
      case 1:
        frame.assign((op >> 4) & 1 ? kDSVTVoiceLen : kDSVTHeaderLen, 0);
        std::memcpy(frame.data(), "DSVT", 4);
        frame[4] = (op >> 4) & 1 ? 0x20 : 0x10;
        frame[8] = 0x20;
        std::memcpy(frame.data() + 9, body.data(), std::min(len, frame.size() - 9));
        break;
      default:
        frame = {'D', 'E', 'X', 'D'};
        frame.insert(frame.end(), body.begin(), body.end());
        break;
    }
    rt.handle_datagram(frame, from, out);
  };
  fuzzing::RunRecords(data, size, 30001, clock, rt, out, link, send_frame, [&] {
    const auto [snap, clients, streams] = fuzzing::ReadChecked(rt, 4);
    check(streams.size() <= clients.size());
    const auto& c = snap.stats.counters;
    check(c.packets_out == c.control_out + c.voice_out);
    // An unlink removes its station's stream without counting an end.
    check(c.stream_starts >= c.stream_ends + streams.size());
    check(c.connects >= c.disconnects);
    std::set<std::string> addresses;
    for (const auto& cl : clients) {
      check(cl.protocol == "dextra" && cl.module.size() == 1);
      addresses.insert(cl.remote_addr);
    }
    for (const auto& s : streams) {
      check(s.module.size() == 1 && addresses.contains(s.sender_addr) && s.frames >= 1);
    }
  });
  return 0;
}
