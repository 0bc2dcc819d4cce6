// Loopback relay load driver for the single-room modes: how much CPU the NXDN, P25 and YSF
// runtimes spend per relayed copy, next to the batched reference relay (recvmmsg in, sendmmsg
// out, no protocol), and how late a copy arrives when frames come at the mode's real rate.
//
// For each peer count N (default 10, 100, 1000) and each mode: a runtime on 127.0.0.1 and N
// stations that link by polling; station 0 sends the mode's voice frame (NXDN: a 43-byte group
// call to the talk group; P25: a 22-byte voice record; YSF: a 155-byte data frame) and the other
// N - 1 receive the copies. The reference relays the same frame to the same receivers. The
// measurement is the shared driver's (bench/relay/relay_load.hpp): CPU time of the relay's own
// thread per copy received under a bounded window of frames in flight, copies per second,
// latency with one frame in flight, and latency paced at the mode's frame interval (NXDN 40 ms,
// P25 20 ms, YSF 100 ms).
//
// Usage: room_relay_load [--peers 10,100,1000] [--modes nxdn,p25,ysf] [--seconds 3] [--window 64] [--repeat 3]

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "modes/nxdn/runtime.hpp"
#include "modes/p25/runtime.hpp"
#include "modes/ysf/runtime.hpp"
#include "relay/relay_load.hpp"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr std::uint16_t kTG = 61000;

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> callsign(std::size_t station) {
  char cs[11];
  std::snprintf(cs, sizeof cs, "N%-9zu", station % 1000000000);
  return {cs, cs + 10};
}

// A station links by sending `poll(index)`, which is answered.
auto polling(std::vector<std::uint8_t> (*poll)(std::size_t)) {
  return [poll](Peer& p, std::size_t s, const net::Endpoint& server) { return ask(p, server, poll(s)).has_value(); };
}

std::vector<UdpRelayMode> modes() {
  UdpRelayMode nxdn{"nxdn", "nxdn-worker", [] { return start_relay(nxdn::Runtime(logging::Logger(), "127.0.0.1:0", kTG)); },
                    polling([](std::size_t s) {
                      auto p = text("NXDNP");
                      auto cs = callsign(s);
                      p.insert(p.end(), cs.begin(), cs.end());
                      p.push_back(kTG >> 8), p.push_back(kTG & 0xFF);
                      return p;
                    }),
                    "poll"};
  nxdn.frame.bytes = {'N', 'X', 'D', 'N', 'D', 0x00, 0x2A, kTG >> 8, kTG & 0xFF, 0x01};
  nxdn.frame.bytes.resize(43, 0x55);
  nxdn.frame.ts_offset = 10;
  nxdn.frame.seq_offset = 18;
  nxdn.frame.every = std::chrono::milliseconds(40);

  UdpRelayMode p25{"p25", "p25-worker", [] { return start_relay(p25::Runtime(logging::Logger(), "127.0.0.1:0")); },
                   polling([](std::size_t s) {
                     std::vector<std::uint8_t> p{0xF0};
                     auto cs = callsign(s);
                     p.insert(p.end(), cs.begin(), cs.end());
                     return p;
                   }),
                   "poll"};
  p25.frame.bytes = {0x62};
  p25.frame.bytes.resize(22, 0x55);
  p25.frame.ts_offset = 1;
  p25.frame.seq_offset = 9;
  p25.frame.every = std::chrono::milliseconds(20);

  UdpRelayMode ysf{"ysf", "ysf-worker",
                   [] { return start_relay(ysf::Runtime(logging::Logger(), "127.0.0.1:0", "12345", "LOAD", "load test")); },
                   polling([](std::size_t s) {
                     auto p = text("YSFP");
                     auto cs = callsign(s);
                     p.insert(p.end(), cs.begin(), cs.end());
                     return p;
                   }),
                   "poll"};
  ysf.frame.bytes = text("YSFDGATEWAY   N0CALL    ALL       ");
  ysf.frame.bytes.resize(155, 0x00);  // byte 34 stays 0: no end mark
  ysf.frame.ts_offset = 40;
  ysf.frame.seq_offset = 48;
  ysf.frame.every = std::chrono::milliseconds(100);
  return {nxdn, p25, ysf};
}

}  // namespace

int main(int argc, char** argv) { return udp_relay_load_main(argc, argv, modes()); }
