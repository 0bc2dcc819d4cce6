// Loopback relay load driver for the module modes: how much CPU the D-STAR and M17 runtimes
// spend per relayed copy, next to the batched reference relay (recvmmsg in, sendmmsg out, no
// protocol), and how late a copy arrives when frames come at the mode's real rate.
//
// For each peer count N (default 10, 100, 1000) and each mode: a runtime on 127.0.0.1 and N
// stations linked to module A (D-STAR: a DExtra link request; M17: "CONN"); station 0 sends the
// mode's voice frame (D-STAR: a 27-byte "DSVT" voice frame; M17: a 54-byte stream frame, its
// CRC sealed after the send time and sequence are written) and the other N - 1 receive the
// copies. The reference relays the same frame to the same receivers. The measurement is the
// shared driver's (bench/relay/relay_load.hpp). The CPU counted is the thread that relays: the
// D-STAR reader ("dstar-reader"; its timer thread only sends the keepalives every 3 s) and the
// M17 worker ("m17-worker"). Paced latency at D-STAR's 20 ms and M17's 40 ms frame interval.
//
// Usage: module_relay_load [--peers 10,100,1000] [--modes dstar,m17] [--seconds 3] [--window 64] [--repeat 3]

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "modes/dstar/runtime.hpp"
#include "modes/frame/wire.hpp"
#include "modes/m17/proto.hpp"
#include "modes/m17/runtime.hpp"
#include "relay/relay_load.hpp"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

std::vector<UdpRelayMode> modes() {
  UdpRelayMode dstar{"dstar", "dstar-reader",
                     [] {
                       return start_relay(dstar::Runtime(logging::Logger(), dstar::ListenerConfig{"127.0.0.1:0", "CORLOAD"}));
                     },
                     [](Peer& p, std::size_t s, const net::Endpoint& server) {
                       char cs[9];
                       std::snprintf(cs, sizeof cs, "N%-7zu", s % 10000000);
                       std::vector<std::uint8_t> link(cs, cs + 8);
                       link.push_back('B'), link.push_back('A'), link.push_back(0x0B);
                       return ask(p, server, link).has_value();
                     }};
  dstar.frame.bytes = {'D', 'S', 'V', 'T', 0x20, 0, 0, 1, 0x20, 0, 0, 0, 0x34, 0x12, 0x00};
  dstar.frame.bytes.resize(dstar::kDSVTVoiceLen, 0x55);
  dstar.frame.ts_offset = 15;
  dstar.frame.seq_offset = 23;
  dstar.frame.every = std::chrono::milliseconds(20);

  UdpRelayMode m17{"m17", "m17-worker",
                   [] { return start_relay(m17::Runtime(logging::Logger(), m17::Config{"127.0.0.1:0", "CORLOAD", {"A"}})); },
                   [](Peer& p, std::size_t s, const net::Endpoint& server) {
                     std::vector<std::uint8_t> conn = {'C', 'O', 'N', 'N'};
                     const auto cs = m17::EncodeCallsign("N" + std::to_string(s % 10000000));
                     conn.insert(conn.end(), cs.begin(), cs.end());
                     conn.push_back('A');
                     return ask(p, server, conn).has_value();
                   }};
  m17.frame.bytes = {'M', '1', '7', ' ', 0xBE, 0xEF};
  m17.frame.bytes.resize(m17::kStreamLen, 0);
  m17.frame.ts_offset = 36;  // the payload
  m17.frame.seq_offset = 44;
  m17.frame.every = std::chrono::milliseconds(40);
  m17.frame.seal = [](std::vector<std::uint8_t>& f) {
    frame::WriteU16BE(f, 52, m17::m17CRC(frame::Bytes(f).first(52)));
  };
  return {dstar, m17};
}

}  // namespace

int main(int argc, char** argv) { return udp_relay_load_main(argc, argv, modes()); }
