// The M17 runtime's datagram handler on arbitrary traffic from four peers, without a socket.
//
// The input is a list of records: one op byte, one length byte, then that many bytes. The low
// two bits of the op pick the sender; the next two what happens:
//   0: the bytes as one datagram;
//   1: a "CONN" or "LSTN" (bit 4) to the module in the first byte (A to D when it is a digit
//      below 4), so the relay paths are reachable;
//   2: the clock moves on by length x 100 ms, then the cleanup and the keepalives run;
//   3: the bytes laid over a stream frame or (bit 4) as the data of a packet-mode frame, with
//      correct CRCs.
// After every record the read models must stay consistent with the counters.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/clock.hpp"
#include "modes/frame/wire.hpp"
#include "modes/m17/proto.hpp"
#include "modes/m17/runtime.hpp"
#include "records.hpp"

using namespace corvanta;
using fuzzing::check;
using namespace corvanta::m17;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ManualClock clock;
  Runtime rt(logging::Logger(), Config{"127.0.0.1:0", "CORFZ", {"A", "B", "C"}}, clock);
  fuzzing::SizeCheckedWriter out(4, kPacketMaxLen);
  auto connect = [&](std::uint8_t op, Bytes body, const net::Endpoint& from) {
    std::uint8_t msg[kConnLen] = {'C', 'O', 'N', 'N'};
    if ((op >> 4) & 1) std::memcpy(msg, "LSTN", 4);
    const auto cs = EncodeCallsign("N0CALL");
    std::memcpy(msg + 4, cs.data(), cs.size());
    msg[10] = !body.empty() ? (body[0] < 4 ? static_cast<std::uint8_t>('A' + body[0]) : body[0]) : 'A';
    rt.handle_datagram(Bytes(msg, sizeof msg), from, out);
  };
  auto send_frame = [&](std::uint8_t op, Bytes body, const net::Endpoint& from) {
    const std::size_t len = body.size();
    std::vector<std::uint8_t> frame;
    if ((op >> 4) & 1) {
      frame.assign(34, 0);
      std::memcpy(frame.data(), "M17P", 4);
      frame.insert(frame.end(), body.begin(), body.end());
      frame.resize(frame.size() + 2);
      frame::WriteU16BE(frame, 32, m17CRC(Bytes(frame).subspan(4, 28)));
      frame::WriteU16BE(frame, frame.size() - 2, m17CRC(Bytes(frame).subspan(34, len)));
    } else {
      frame.assign(kStreamLen, 0);
      std::memcpy(frame.data(), "M17 ", 4);
      std::memcpy(frame.data() + 4, body.data(), std::min<std::size_t>(len, 48));
      frame::WriteU16BE(frame, 52, m17CRC(Bytes(frame).first(52)));
    }
    rt.handle_datagram(frame, from, out);
  };
  fuzzing::RunRecords(data, size, 17000, clock, rt, out, connect, send_frame, [&] {
    const auto [snap, clients, streams] = fuzzing::ReadChecked(rt, 3);
    const auto& c = snap.stats.counters;
    check(c.packets_out == c.control_out + c.voice_out + c.packet_data_out);
    check(c.stream_starts == c.stream_ends + streams.size());  // every stream's end is counted
    for (const auto& cl : clients) check(cl.module.size() == 1 && cl.module[0] >= 'A' && cl.module[0] <= 'C');
    for (const auto& s : streams) check(s.module.size() == 1 && s.module[0] >= 'A' && s.module[0] <= 'C' && s.frames >= 1);
  });
  return 0;
}
