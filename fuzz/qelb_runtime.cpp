// The QELB runtime's packet handler on arbitrary traffic from four clients (two on UDP, two on
// stream connections), without sockets.
//
// The input is a list of records: one op byte, one length byte, then that many bytes. The low
// two bits of the op pick the client; the next three what happens:
//   0: the bytes as one packet;
//   1: Connect, then Auth with the passphrase (op bit 5 set) or with the bytes;
//   2: the clock moves on by length x 1 s and the cleanup runs;
//   3: the bytes as the payload of a Voice (flags from op bit 6: end of transmission) or,
//      with op bit 5, of a VoiceEnd;
//   4: the client's stream connection ends, as its reader reports it (UDP clients: a packet);
// After every record the counters and read models must agree.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/clock.hpp"
#include "logging/logger.hpp"
#include "modes/qelb/proto.hpp"
#include "modes/qelb/runtime.hpp"
#include "records.hpp"

using namespace corvanta;
using fuzzing::check;
using namespace corvanta::qelb;

namespace {

class Sink : public net::DatagramWriter {
 public:
  std::size_t send_each(std::span<net::OutDatagram> batch) override {
    for (auto& d : batch) d.sent = true;
    return batch.size();
  }
};

class FakeConn : public Conn {
 public:
  bool send_packet(Bytes packet) override {
    check(ParsePacketView(packet).has_value());  // everything the reflector sends parses
    return !closed;
  }
  void close() override { closed = true; }
  bool closed = false;
};

constexpr char kPass[] = "fuzz-passphrase";

Bytes bytes_of(const std::vector<std::uint8_t>& v) { return Bytes(v.data(), v.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static logging::Logger logger = logging::Logger::New("error", "json");
  ManualClock clock;
  Config cfg;
  cfg.udp_listen_addr = "127.0.0.1:0";
  cfg.tcp_listen_addr = "127.0.0.1:0";
  cfg.name = "FUZZ";
  cfg.shared_passphrase = kPass;
  Runtime rt(logger, cfg, clock);
  Sink sink;

  net::Endpoint from[4] = {net::Endpoint::loopback_v4(1001), net::Endpoint::loopback_v4(1002),
                           net::Endpoint::loopback_v4(2001), net::Endpoint::loopback_v4(2002)};
  std::shared_ptr<FakeConn> conns[4] = {nullptr, nullptr, std::make_shared<FakeConn>(), std::make_shared<FakeConn>()};
  auto transport = [](int who) { return who < 2 ? Transport::udp : Transport::tcp; };

  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    std::size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    const Bytes body(data + at, len);
    at += len;
    const int who = op & 3;
    const Transport t = transport(who);
    std::shared_ptr<Conn> conn = conns[who];
    switch ((op >> 2) & 7) {
      case 0:
        rt.handle_packet(t, from[who], conn, body, sink);
        break;
      case 1: {
        auto c = BuildPacket(1, PacketType::Connect, 0, 0, 0, 0, 0, CallsignFromString("N0FZ"), {});
        rt.handle_packet(t, from[who], conn, bytes_of(*c), sink);
        Bytes pass = (op & 0x20) ? Bytes(reinterpret_cast<const std::uint8_t*>(kPass), sizeof kPass - 1) : body;
        auto a = BuildPacket(1, PacketType::Auth, 0, 0, 0, 0, 0, Callsign{}, pass.first(std::min<std::size_t>(pass.size(), kMaxPayload)));
        rt.handle_packet(t, from[who], conn, bytes_of(*a), sink);
        break;
      }
      case 2:
        clock.advance(std::chrono::seconds(len));
        rt.run_cleanup();
        break;
      case 3: {
        const PacketType type = (op & 0x20) ? PacketType::VoiceEnd : PacketType::Voice;
        const std::uint8_t flags = (op & 0x40) ? kFlagEndOfTransmission : 0;
        auto v = BuildPacket(1, type, flags, 1, 1, 2, 3, CallsignFromString("N0FZ"), body);
        rt.handle_packet(t, from[who], conn, bytes_of(*v), sink);
        break;
      }
      default:
        if (conn) {
          rt.end_stream_connection(t, from[who], conn.get());
          conns[who] = std::make_shared<FakeConn>();  // the client comes back on a new connection
        } else {
          rt.handle_packet(t, from[who], conn, body, sink);
        }
        break;
    }
    const auto snap = rt.snapshot();
    const frame::Counters& c = snap.stats.counters;
    check(snap.client_count <= 4);
    check(snap.stats.active_streams <= 1);
    check(c.packets_in == c.control_in + c.voice_in + c.parse_errors);
    check(c.packets_out == c.control_out + c.voice_out);
    check(c.stream_starts - c.stream_ends == snap.stats.active_streams);
    check(c.connects >= snap.client_count);
    check(rt.clients().size() == snap.client_count);
    auto streams = rt.streams();
    check(streams.size() == snap.stats.active_streams);
    if (!streams.empty()) check(streams[0].id == c.stream_starts && streams[0].frames >= 1);
  }
  return 0;
}
