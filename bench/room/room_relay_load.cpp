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
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modes/nxdn/runtime.hpp"
#include "modes/p25/runtime.hpp"
#include "modes/ysf/runtime.hpp"
#include "relay/relay_load.hpp"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr std::uint16_t kTG = 61000;

struct Mode {
  std::string key;
  std::function<frame::RoomRuntimeHandle()> make;
  std::function<std::vector<std::uint8_t>(std::size_t station)> poll;
  RelayFrame frame;
};

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> callsign(std::size_t station) {
  char cs[11];
  std::snprintf(cs, sizeof cs, "N%-9zu", station % 1000000000);
  return {cs, cs + 10};
}

std::vector<Mode> modes() {
  Mode nxdn{"nxdn", [] { return nxdn::Runtime(logging::Logger(), "127.0.0.1:0", kTG); },
            [](std::size_t s) {
              auto p = text("NXDNP");
              auto cs = callsign(s);
              p.insert(p.end(), cs.begin(), cs.end());
              p.push_back(kTG >> 8), p.push_back(kTG & 0xFF);
              return p;
            },
            {}};
  nxdn.frame.bytes = {'N', 'X', 'D', 'N', 'D', 0x00, 0x2A, kTG >> 8, kTG & 0xFF, 0x01};
  nxdn.frame.bytes.resize(43, 0x55);
  nxdn.frame.ts_offset = 10;
  nxdn.frame.seq_offset = 18;
  nxdn.frame.every = std::chrono::milliseconds(40);

  Mode p25{"p25", [] { return p25::Runtime(logging::Logger(), "127.0.0.1:0"); },
           [](std::size_t s) {
             std::vector<std::uint8_t> p{0xF0};
             auto cs = callsign(s);
             p.insert(p.end(), cs.begin(), cs.end());
             return p;
           },
           {}};
  p25.frame.bytes = {0x62};
  p25.frame.bytes.resize(22, 0x55);
  p25.frame.ts_offset = 1;
  p25.frame.seq_offset = 9;
  p25.frame.every = std::chrono::milliseconds(20);

  Mode ysf{"ysf", [] { return ysf::Runtime(logging::Logger(), "127.0.0.1:0", "12345", "LOAD", "load test"); },
           [](std::size_t s) {
             auto p = text("YSFP");
             auto cs = callsign(s);
             p.insert(p.end(), cs.begin(), cs.end());
             return p;
           },
           {}};
  ysf.frame.bytes = text("YSFDGATEWAY   N0CALL    ALL       ");
  ysf.frame.bytes.resize(155, 0x00);  // byte 34 stays 0: no end mark
  ysf.frame.ts_offset = 40;
  ysf.frame.seq_offset = 48;
  ysf.frame.every = std::chrono::milliseconds(100);
  return {nxdn, p25, ysf};
}

std::vector<std::string> split(const char* s) {
  std::vector<std::string> out;
  std::string t(s);
  for (std::size_t pos = 0; pos <= t.size();) {
    std::size_t comma = t.find(',', pos);
    if (comma == std::string::npos) comma = t.size();
    if (comma > pos) out.push_back(t.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {10, 100, 1000};
  std::vector<std::string> wanted = {"nxdn", "p25", "ysf"};
  double seconds = 3;
  std::uint32_t window = 64;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--peers") counts = parse_list(argv[i + 1]);
    else if (a == "--modes") wanted = split(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--window") window = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr,
                   "usage: %s [--peers 10,100,1000] [--modes nxdn,p25,ysf] [--seconds 3] [--window 64] [--repeat 3]\n",
                   argv[0]);
      return 2;
    }
  }
  std::printf("Each relay runs %d times, alternating with the reference; the run with the median CPU per copy is shown.\n",
              repeat);
  print_header();
  for (std::size_t n : counts) {
    if (n < 2 || n > 4096) {
      std::fprintf(stderr, "peer counts must lie in 2..4096\n");
      return 2;
    }
    std::vector<Peer> peers(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto s = net::UdpSocket::bind("127.0.0.1:0", 1000ms);
      if (!s) {
        std::fprintf(stderr, "%s\n", s.error().message().c_str());
        return 1;
      }
      peers[i].sock = std::move(*s);
    }
    std::vector<Peer*> receivers;
    std::vector<net::Endpoint> targets;
    for (std::size_t i = 1; i < n; ++i) {
      receivers.push_back(&peers[i]);
      targets.push_back(peers[i].sock.local_endpoint());
    }
    ReferenceRelay ref(targets);

    for (Mode& m : modes()) {
      if (std::find(wanted.begin(), wanted.end(), m.key) == wanted.end()) continue;
      frame::RoomRuntimeHandle rt = m.make();
      if (auto st = rt.start(); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
      }
      const net::Endpoint server = rt.local_endpoint();
      for (std::size_t i = 0; i < n; ++i) {
        if (!ask(peers[i], server, m.poll(i))) {
          std::fprintf(stderr, "%s: poll of station %zu got no answer\n", m.key.c_str(), i);
          return 1;
        }
      }
      auto tid = find_thread(m.key + "-worker");
      if (!tid) {
        std::fprintf(stderr, "%s runtime worker thread not found\n", m.key.c_str());
        return 1;
      }
      std::vector<LoadResult> mode_runs, ref_runs;
      for (int r = 0; r < repeat; ++r) {
        mode_runs.push_back(drive(peers[0], server, receivers, thread_cpu_clock(*tid), m.frame, seconds, window));
        ref_runs.push_back(drive(peers[0], ref.endpoint(), receivers, thread_cpu_clock(ref.tid()), m.frame, seconds, window));
      }
      (void)rt.stop();
      const LoadResult d = median(mode_runs), f = median(ref_runs);
      print(n, m.key.c_str(), d);
      print(n, "reference", f);
      if (f.cpu_us_per_copy > 0) {
        std::printf("%6zu  cpu per copy, %s / reference: %.2fx\n", n, m.key.c_str(), d.cpu_us_per_copy / f.cpu_us_per_copy);
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
