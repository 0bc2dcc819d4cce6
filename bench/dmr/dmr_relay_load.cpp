// Loopback relay load driver: how much CPU the DMR runtime spends per relayed copy, next to a
// reference relay that does nothing but move bytes.
//
// For each peer count N (default 2, 10, 100, 1000):
//   - DMR: a runtime on 127.0.0.1, N peers that log in over UDP (challenge, key, configuration)
//     on one module; peer 0 sends group voice frames at full rate, the other N - 1 receive the
//     relayed copies.
//   - reference: the full batched relay with no protocol: a thread that reads up to 64 queued
//     datagrams with one recvmmsg and sends the copies of all of them, unchanged, to the same
//     N - 1 peer addresses in sendmmsg runs of up to 1024.
// Both are driven by the same sender and receivers and measured the same way:
//   - CPU: the CPU time of the relay's own thread (the runtime's worker, found by its thread
//     name, or the reference thread), read from the kernel's per-thread clock
//     (clock_gettime on the thread's CPU clock id) at the start and end of the measured
//     interval; sender and receivers run on other threads and are not counted. CPU per copy =
//     that time / copies the receivers got in the interval.
//   - throughput: copies received per second of wall time in the interval.
//   - The sender keeps at most --window frames in flight (a frame leaves the window when the
//     first receiver gets its copy): enough that the relay always has the next frame queued
//     (so the figures are the relay's own work, not its sleeps and wake-ups), few enough that
//     its socket queue never overflows. A warm-up precedes the measured interval.
//   - latency: measured afterwards with one frame in flight at a time (no queueing): each frame
//     carries its send time (steady clock) and every received copy gives one sample, from the
//     sender's write to a receiver's read; p50/p99.
//
// The driver itself (bench/relay/relay_load.hpp) is shared with the other modes' relay benchmarks.
//
// Usage: dmr_relay_load [--peers 2,10,100,1000] [--modes dmr] [--seconds 3] [--window 64] [--repeat 3]
// (each relay is run --repeat times, alternating, and the run with the median CPU per copy is
// reported, which keeps a burst of load from elsewhere on the machine out of the comparison).

#include <cstdint>
#include <cstring>
#include <vector>

#include "modes/dmr/proto.hpp"
#include "modes/dmr/runtime.hpp"
#include "relay/relay_load.hpp"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr std::uint32_t kTG = 7;
constexpr char kPassword[] = "load-test-password";
constexpr std::size_t kTsOffset = 20;   // send time, 8 bytes
constexpr std::size_t kSeqOffset = 28;  // sequence, 4 bytes

void put32(std::vector<std::uint8_t>& p, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(v >> s));
}

std::vector<std::uint8_t> with_id(const char* tag, std::uint32_t id) {
  std::vector<std::uint8_t> p(tag, tag + std::strlen(tag));
  put32(p, id);
  return p;
}

bool login(Peer& p, const net::Endpoint& server) {
  auto salt_reply = ask(p, server, with_id("RPTL", p.id));
  if (!salt_reply || salt_reply->size() != 10) return false;
  dmr::Salt salt;
  std::memcpy(salt.data(), salt_reply->data() + 6, 4);
  auto key = with_id("RPTK", p.id);
  auto digest = dmr::AuthDigest(kPassword, salt);
  key.insert(key.end(), digest->begin(), digest->end());
  auto k = ask(p, server, key);
  if (!k || k->size() != 10) return false;
  auto conf = with_id("RPTC", p.id);
  conf.resize(dmr::kRPTCLen, ' ');
  std::memcpy(conf.data() + 8, "N0CALL", 6);
  auto c = ask(p, server, conf);
  return c && c->size() == 10;
}

UdpRelayMode dmr_mode() {
  dmr::Config cfg;
  cfg.listen_addr = "127.0.0.1:0";
  cfg.name = "LOAD";
  cfg.talk_tg = kTG;
  cfg.module_command_base = 64000;
  cfg.unlink_command = 64000;
  cfg.status_command = 65000;
  cfg.user_control = true;
  cfg.password = kPassword;
  cfg.default_module = 'A';
  UdpRelayMode m{"dmr", "dmr-worker", [cfg] { return start_relay(dmr::Runtime(logging::Logger(), cfg)); },
                 [](Peer& p, std::size_t, const net::Endpoint& server) { return login(p, server); }, "login"};
  m.frame.bytes = {'D', 'M', 'R', 'D', 1, 0x31, 0x41, 0x59, 0, 0, kTG};
  put32(m.frame.bytes, kFirstStationId);  // station 0 sends
  m.frame.bytes.push_back(0x81);          // slot 2, group call, voice
  m.frame.bytes.resize(dmr::kDMRDLen, 0x55);
  m.frame.ts_offset = kTsOffset;
  m.frame.seq_offset = kSeqOffset;
  return m;
}

}  // namespace

int main(int argc, char** argv) { return udp_relay_load_main(argc, argv, {dmr_mode()}, {2, 10, 100, 1000}); }
