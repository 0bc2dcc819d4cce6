// Loopback relay load driver: how much CPU the DMR runtime spends per relayed copy, next to a
// reference relay that does nothing but move bytes.
//
// For each peer count N (default 2, 10, 100, 1000):
//   - DMR: a runtime on 127.0.0.1, N peers that log in over UDP (challenge, key, configuration)
//     on one module; peer 0 sends group voice frames at full rate, the other N - 1 receive the
//     relayed copies.
//   - reference: the full batched relay with no protocol: a thread that reads the queued
//     datagrams with recvmmsg (the runtimes' batch size) and sends each unchanged to the same
//     N - 1 peer addresses with sendmmsg (the runtimes' batch size).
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
// Usage: dmr_relay_load [--peers 2,10,100,1000] [--seconds 3] [--window 64] [--repeat 3]
// (each relay is run --repeat times, alternating, and the run with the median CPU per copy is
// reported, which keeps a burst of load from elsewhere on the machine out of the comparison).

#include <dirent.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modes/dmr/proto.hpp"
#include "modes/dmr/runtime.hpp"
#include "net/udp_socket.hpp"

using namespace corvanta;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kTG = 7;
constexpr char kPassword[] = "load-test-password";
constexpr std::size_t kTsOffset = 20;   // send time, 8 bytes
constexpr std::size_t kSeqOffset = 28;  // sequence, 4 bytes

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The CPU clock of another thread of this process (Linux: per-thread scheduler clock).
clockid_t thread_cpu_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

std::int64_t cpu_ns(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::optional<pid_t> find_thread(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c == name) found = static_cast<pid_t>(std::atoi(e->d_name));
  }
  closedir(d);
  return found;
}

pid_t gettid_now() { return static_cast<pid_t>(::gettid()); }

void put32(std::vector<std::uint8_t>& p, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(v >> s));
}

std::vector<std::uint8_t> with_id(const char* tag, std::uint32_t id) {
  std::vector<std::uint8_t> p(tag, tag + std::strlen(tag));
  put32(p, id);
  return p;
}

// One peer socket.
struct Peer {
  net::UdpSocket sock;
  std::uint32_t id = 0;
};

std::optional<std::vector<std::uint8_t>> ask(Peer& p, const net::Endpoint& server, const std::vector<std::uint8_t>& d) {
  if (!p.sock.send_to(d, server)) return std::nullopt;
  std::vector<std::uint8_t> buf(512);
  net::Endpoint from;
  auto n = p.sock.receive(buf, from);
  if (!n) return std::nullopt;
  buf.resize(*n);
  return buf;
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

// What the receivers saw.
struct Reception {
  std::atomic<std::uint32_t> probe_seq{0};  // highest sequence seen by receiver 0
  std::atomic<std::uint64_t> copies{0};
  std::atomic<std::int64_t> window_from{0};  // samples are kept for frames sent in [from, to)
  std::atomic<std::int64_t> window_to{0};
  std::mutex mu;
  std::vector<std::uint32_t> latency_ns;  // guarded by mu
};

// Drains the recipient sockets with epoll + recvmmsg until `stop`.
void receive_loop(std::vector<Peer*> peers, bool has_probe, Reception& rx, std::atomic<bool>& stop) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, peers[i]->sock.fd(), &ev);
  }
  constexpr int kBatch = 64;
  std::uint8_t bufs[kBatch][64];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  std::vector<std::uint32_t> local;
  local.reserve(1 << 20);
  epoll_event events[256];
  while (!stop.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, events, 256, 20);
    for (int e = 0; e < n; ++e) {
      const std::size_t idx = events[e].data.u64;
      for (;;) {
        for (int k = 0; k < kBatch; ++k) {
          iov[k] = {bufs[k], sizeof(bufs[k])};
          std::memset(&msgs[k], 0, sizeof(mmsghdr));
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(peers[idx]->sock.fd(), msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        const std::int64_t now = steady_ns();
        const std::int64_t from = rx.window_from.load(std::memory_order_relaxed);
        const std::int64_t to = rx.window_to.load(std::memory_order_relaxed);
        for (int k = 0; k < got; ++k) {
          if (msgs[k].msg_len != dmr::kDMRDLen) continue;
          std::int64_t sent;
          std::uint32_t seq;
          std::memcpy(&sent, bufs[k] + kTsOffset, 8);
          std::memcpy(&seq, bufs[k] + kSeqOffset, 4);
          if (has_probe && idx == 0) {
            std::uint32_t cur = rx.probe_seq.load(std::memory_order_relaxed);
            while (seq > cur && !rx.probe_seq.compare_exchange_weak(cur, seq)) {
            }
          }
          if (from != 0 && sent >= from && (to == 0 || sent < to)) {
            local.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(now - sent, UINT32_MAX)));
          }
        }
        rx.copies.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      }
    }
  }
  close(ep);
  std::lock_guard l(rx.mu);
  rx.latency_ns.insert(rx.latency_ns.end(), local.begin(), local.end());
}

// The reference relay: one datagram in (recvmmsg), the same bytes out to every target
// (sendmmsg in runs of net::kSendBatch).
class ReferenceRelay {
 public:
  explicit ReferenceRelay(std::vector<net::Endpoint> targets) : targets_(std::move(targets)) {
    sock_ = std::move(*net::UdpSocket::bind("127.0.0.1:0", 100ms));
    (void)sock_.request_receive_buffer(net::kRuntimeReceiveBuffer);
    thread_ = std::thread([this] { run(); });
    while (tid_.load() == 0) std::this_thread::sleep_for(1ms);
  }
  ~ReferenceRelay() {
    stop_ = true;
    thread_.join();
  }
  net::Endpoint endpoint() const { return sock_.local_endpoint(); }
  pid_t tid() const { return tid_.load(); }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "ref-relay");
    tid_ = gettid_now();
    // The same batching as the runtimes: up to kReceiveBatch datagrams per read, waiting for the
    // first only, and every datagram's copies in sendmmsg runs of kSendBatch.
    constexpr std::size_t kIn = net::kReceiveBatch;
    static std::uint8_t bufs[kIn][1024];
    mmsghdr in[kIn];
    iovec in_iov[kIn];
    mmsghdr out[net::kSendBatch];
    iovec out_iov[net::kSendBatch];
    while (!stop_.load(std::memory_order_relaxed)) {
      for (std::size_t k = 0; k < kIn; ++k) {
        in_iov[k] = {bufs[k], sizeof(bufs[k])};
        std::memset(&in[k], 0, sizeof(mmsghdr));
        in[k].msg_hdr.msg_iov = &in_iov[k];
        in[k].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(sock_.fd(), in, kIn, MSG_WAITFORONE, nullptr);
      if (got <= 0) continue;
      std::uint64_t ok = 0;
      for (int d = 0; d < got; ++d) {
        const std::size_t len = in[d].msg_len;
        for (std::size_t start = 0; start < targets_.size();) {
          const std::size_t n = std::min(net::kSendBatch, targets_.size() - start);
          for (std::size_t k = 0; k < n; ++k) {
            out_iov[k] = {bufs[d], len};
            std::memset(&out[k], 0, sizeof(mmsghdr));
            out[k].msg_hdr.msg_name = const_cast<sockaddr*>(targets_[start + k].data());
            out[k].msg_hdr.msg_namelen = targets_[start + k].size();
            out[k].msg_hdr.msg_iov = &out_iov[k];
            out[k].msg_hdr.msg_iovlen = 1;
          }
          int r = sendmmsg(sock_.fd(), out, static_cast<unsigned>(n), 0);
          if (r > 0) {
            ok += static_cast<std::uint64_t>(r);
            start += static_cast<std::size_t>(r);
          } else {
            ++start;
          }
        }
      }
      sent_.fetch_add(ok, std::memory_order_relaxed);
    }
  }

  std::vector<net::Endpoint> targets_;
  net::UdpSocket sock_;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> tid_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

struct LoadResult {
  double copies_per_s = 0;
  double cpu_us_per_copy = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t frames = 0;
  std::uint64_t copies = 0;
  std::uint64_t stalls = 0;
};

// Drives one relay with frames from `sender`: a warm-up, then the measured interval with up to
// `window` frames in flight (CPU and throughput), then a latency interval with one frame in
// flight at a time. Copies are counted where a user would count them, at the receivers;
// `relay_cpu` is the relay thread's CPU clock.
LoadResult drive(Peer& sender, const net::Endpoint& relay, std::vector<Peer*> receivers, clockid_t relay_cpu,
                 double seconds, std::uint32_t window) {
  Reception rx;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const std::size_t nthreads = receivers.size() >= 100 ? 2 : 1;
  for (std::size_t t = 0; t < nthreads; ++t) {
    std::vector<Peer*> mine;
    for (std::size_t i = t; i < receivers.size(); i += nthreads) mine.push_back(receivers[i]);
    threads.emplace_back(receive_loop, mine, t == 0, std::ref(rx), std::ref(stop));
  }

  std::vector<std::uint8_t> frame = {'D', 'M', 'R', 'D', 1, 0x31, 0x41, 0x59};
  frame.push_back(0), frame.push_back(0), frame.push_back(kTG);
  put32(frame, sender.id);
  frame.push_back(0x81);  // slot 2, group call, voice
  frame.resize(dmr::kDMRDLen, 0x55);

  LoadResult r;
  std::uint32_t seq = 0;
  auto send_for = [&](std::chrono::duration<double> d, std::uint32_t in_flight) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      auto stall_start = std::chrono::steady_clock::now();
      while (seq - rx.probe_seq.load(std::memory_order_acquire) >= in_flight) {
        if (std::chrono::steady_clock::now() - stall_start > 20ms) {
          // A copy to the first receiver went missing: let the window move on.
          rx.probe_seq.store(seq - in_flight + 1);
          ++r.stalls;
          break;
        }
        std::this_thread::yield();
      }
      ++seq;
      const std::int64_t now = steady_ns();
      std::memcpy(frame.data() + kTsOffset, &now, 8);
      std::memcpy(frame.data() + kSeqOffset, &seq, 4);
      sender.sock.send_to(frame, relay);
    }
  };

  send_for(500ms, window);  // warm-up
  const std::uint64_t copies0 = rx.copies.load();
  const std::int64_t cpu0 = cpu_ns(relay_cpu);
  const std::uint32_t seq0 = seq;
  const auto t0 = std::chrono::steady_clock::now();
  send_for(std::chrono::duration<double>(seconds), window);
  const auto t1 = std::chrono::steady_clock::now();
  const std::int64_t cpu1 = cpu_ns(relay_cpu);
  const std::uint64_t copies1 = rx.copies.load();
  r.frames = seq - seq0;

  // Latency, one frame in flight.
  std::this_thread::sleep_for(50ms);
  rx.probe_seq.store(seq);
  rx.window_from = steady_ns();
  send_for(std::chrono::duration<double>(std::max(0.5, seconds / 3)), 1);
  rx.window_to = steady_ns();

  std::this_thread::sleep_for(200ms);  // let the last copies arrive
  stop = true;
  for (auto& t : threads) t.join();

  const double wall = std::chrono::duration<double>(t1 - t0).count();
  r.copies = copies1 - copies0;
  r.copies_per_s = static_cast<double>(r.copies) / wall;
  r.cpu_us_per_copy = r.copies ? static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(r.copies) : 0;
  auto& lat = rx.latency_ns;
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    r.p50_us = lat[lat.size() / 2] / 1000.0;
    r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
  }
  return r;
}

void print(std::size_t n, const char* relay, const LoadResult& r) {
  std::printf("%6zu  %-9s  %12.0f  %13.3f  %9.1f  %9.1f  %9llu  %7llu\n", n, relay, r.copies_per_s, r.cpu_us_per_copy,
              r.p50_us, r.p99_us, static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.stalls));
}

std::vector<std::size_t> parse_list(const char* s) {
  std::vector<std::size_t> out;
  std::string text(s);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    if (comma > pos) out.push_back(static_cast<std::size_t>(std::stoul(text.substr(pos, comma - pos))));
    pos = comma + 1;
  }
  return out;
}

}  // namespace

// The run with the median CPU per copy.
LoadResult median(std::vector<LoadResult> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const LoadResult& a, const LoadResult& b) { return a.cpu_us_per_copy < b.cpu_us_per_copy; });
  return runs[runs.size() / 2];
}

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {2, 10, 100, 1000};
  double seconds = 3;
  std::uint32_t window = 64;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--peers") counts = parse_list(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--window") window = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--peers 2,10,100,1000] [--seconds 3] [--window 64] [--repeat 3]\n", argv[0]);
      return 2;
    }
  }
  std::printf("Each relay runs %d times, alternating with the other; the run with the median CPU per copy is shown.\n",
              repeat);
  std::printf("%6s  %-9s  %12s  %13s  %9s  %9s  %9s  %7s\n", "peers", "relay", "copies/s", "cpu_us/copy", "p50_us",
              "p99_us", "frames", "stalls");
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
      peers[i].id = 3000 + static_cast<std::uint32_t>(i);
    }
    std::vector<Peer*> receivers;
    std::vector<net::Endpoint> targets;
    for (std::size_t i = 1; i < n; ++i) {
      receivers.push_back(&peers[i]);
      targets.push_back(peers[i].sock.local_endpoint());
    }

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
    dmr::Runtime rt(logging::Logger(), cfg);
    if (auto st = rt.start(); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    const net::Endpoint server = rt.local_endpoint();
    for (auto& p : peers) {
      if (!login(p, server)) {
        std::fprintf(stderr, "login of peer %u failed\n", p.id);
        return 1;
      }
    }
    auto tid = find_thread("dmr-worker");
    if (!tid) {
      std::fprintf(stderr, "runtime worker thread not found\n");
      return 1;
    }
    ReferenceRelay ref(targets);

    std::vector<LoadResult> dmr_runs, ref_runs;
    for (int r = 0; r < repeat; ++r) {
      dmr_runs.push_back(drive(peers[0], server, receivers, thread_cpu_clock(*tid), seconds, window));
      ref_runs.push_back(drive(peers[0], ref.endpoint(), receivers, thread_cpu_clock(ref.tid()), seconds, window));
    }
    (void)rt.stop();
    const LoadResult d = median(dmr_runs), f = median(ref_runs);
    print(n, "dmr", d);
    print(n, "reference", f);
    if (f.cpu_us_per_copy > 0) {
      std::printf("%6zu  cpu per copy, dmr / reference: %.2fx\n", n, d.cpu_us_per_copy / f.cpu_us_per_copy);
    }
    std::fflush(stdout);
  }
  return 0;
}
