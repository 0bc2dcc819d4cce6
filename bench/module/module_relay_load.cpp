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
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "modes/dstar/runtime.hpp"
#include "modes/frame/wire.hpp"
#include "modes/m17/proto.hpp"
#include "modes/m17/runtime.hpp"
#include "relay/relay_load.hpp"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

// The two runtimes behind one small face.
struct Runtime {
  std::variant<std::monostate, dstar::Runtime, m17::Runtime> rt;
  Status start() {
    return std::visit([](auto& r) -> Status {
      if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) return fail("no runtime");
      else return r.start();
    }, rt);
  }
  Status stop() {
    return std::visit([](auto& r) -> Status {
      if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) return {};
      else return r.stop();
    }, rt);
  }
  net::Endpoint local_endpoint() const {
    return std::visit([](const auto& r) -> net::Endpoint {
      if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) return {};
      else return r.local_endpoint();
    }, rt);
  }
};

struct Mode {
  std::string key;
  std::string thread;  // the thread that relays
  std::function<void(Runtime&)> make;
  std::function<std::vector<std::uint8_t>(std::size_t station)> link;
  RelayFrame frame;
};

std::vector<Mode> modes() {
  Mode dstar{"dstar", "dstar-reader",
             [](Runtime& r) { r.rt.emplace<dstar::Runtime>(logging::Logger(), dstar::ListenerConfig{"127.0.0.1:0", "CORLOAD"}); },
             [](std::size_t s) {
               char cs[9];
               std::snprintf(cs, sizeof cs, "N%-7zu", s % 10000000);
               std::vector<std::uint8_t> p(cs, cs + 8);
               p.push_back('B'), p.push_back('A'), p.push_back(0x0B);
               return p;
             },
             {}};
  dstar.frame.bytes = {'D', 'S', 'V', 'T', 0x20, 0, 0, 1, 0x20, 0, 0, 0, 0x34, 0x12, 0x00};
  dstar.frame.bytes.resize(dstar::kDSVTVoiceLen, 0x55);
  dstar.frame.ts_offset = 15;
  dstar.frame.seq_offset = 23;
  dstar.frame.every = std::chrono::milliseconds(20);

  Mode m17{"m17", "m17-worker",
           [](Runtime& r) { r.rt.emplace<m17::Runtime>(logging::Logger(), m17::Config{"127.0.0.1:0", "CORLOAD", {"A"}}); },
           [](std::size_t s) {
             std::vector<std::uint8_t> p = {'C', 'O', 'N', 'N'};
             const auto cs = m17::EncodeCallsign("N" + std::to_string(s % 10000000));
             p.insert(p.end(), cs.begin(), cs.end());
             p.push_back('A');
             return p;
           },
           {}};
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
  std::vector<std::string> wanted = {"dstar", "m17"};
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
                   "usage: %s [--peers 10,100,1000] [--modes dstar,m17] [--seconds 3] [--window 64] [--repeat 3]\n",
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
      Runtime rt;
      m.make(rt);
      if (auto st = rt.start(); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
      }
      const net::Endpoint server = rt.local_endpoint();
      for (std::size_t i = 0; i < n; ++i) {
        if (!ask(peers[i], server, m.link(i))) {
          std::fprintf(stderr, "%s: link of station %zu got no answer\n", m.key.c_str(), i);
          return 1;
        }
      }
      auto tid = find_thread(m.thread);
      if (!tid) {
        std::fprintf(stderr, "%s runtime thread %s not found\n", m.key.c_str(), m.thread.c_str());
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
