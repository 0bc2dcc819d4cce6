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

namespace {

class Sink : public net::DatagramWriter {
 public:
  std::size_t send_each(std::span<net::OutDatagram> batch) override {
    for (auto& d : batch) {
      check(d.size > 0 && d.size <= kDataMaxLen);
      d.sent = true;
    }
    return batch.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ManualClock clock;
  Runtime rt(logging::Logger(), ListenerConfig{"127.0.0.1:0", "CORFZ"}, clock);
  Sink out;
  fuzzing::ForEachRecord(data, size, 30001, [&](std::uint8_t op, Bytes body, const net::Endpoint& from) {
    const std::size_t len = body.size();

    switch ((op >> 2) & 3) {
      case 0:
        rt.handle_datagram(body, from, out);
        break;
      case 1: {
        std::uint8_t req[kLinkRequestLen] = {'N', '0', 'C', 'A', 'L', 'L', ' ', ' ', 'B', 'A', 0x0B};
        if (len > 0) req[9] = static_cast<std::uint8_t>('A' + body[0] % 4);
        if (len > 1) req[10] = body[1];
        rt.handle_datagram(Bytes(req, sizeof req), from, out);
        break;
      }
      case 2:
        clock.advance(std::chrono::milliseconds(100) * len);
        rt.run_cleanup();
        rt.send_keepalives(out);
        break;
      case 3: {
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
        break;
      }
    }

    auto snap = rt.snapshot();
    auto clients = rt.clients();
    auto streams = rt.streams();
    check(snap.client_count == clients.size() && clients.size() <= 4);
    check(snap.stats.active_streams == streams.size() && streams.size() <= clients.size());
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
