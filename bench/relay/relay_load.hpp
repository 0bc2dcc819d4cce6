#pragma once
// The loopback relay load driver that every mode's relay benchmark shares: N peer sockets, one
// sender at full rate with a bounded window of frames in flight, receivers draining with epoll
// and recvmmsg, the CPU time of the relay's own thread per copy received, throughput, and
// latency with one frame in flight (back to back, and paced at the mode's real frame rate), all
// measured alike for a mode's runtime and for the reference relay: the full batched relay with
// no protocol (ReferenceRelay). A mode's driver links its peers in, names its worker thread and
// gives the frame to send (RelayFrame): which bytes, where the send time and the sequence go. A
// mode whose runtime serves one UDP socket states just that (UdpRelayMode) and
// udp_relay_load_main() does the rest. Receivers that are not plain UDP sockets (stream connections, encrypted sessions:
// QELB) bring a receive loop of their own to drive_receivers(), noting each copy with a
// CopyRecorder.

#include <dirent.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/allocator.hpp"
#include "core/error.hpp"
#include "net/udp_socket.hpp"

namespace corvanta::bench {

using namespace std::chrono_literals;

// The frame a sender sends: its bytes, and the offsets of the send time (8 bytes, steady clock)
// and the sequence (4 bytes) written into each copy; the relay must leave both unchanged.
// Receivers count only datagrams of exactly this size.
struct RelayFrame {
  std::vector<std::uint8_t> bytes;
  std::size_t ts_offset = 0;
  std::size_t seq_offset = 0;
  std::chrono::microseconds every{0};  // the mode's real frame interval; 0: no paced interval
  // Called on the sender's thread after the send time and sequence are written, for a frame
  // that carries a checksum over them (M17's CRC); empty for the others.
  std::function<void(std::vector<std::uint8_t>&)> seal;
};

inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The CPU clock of another thread of this process (Linux: per-thread scheduler clock).
inline clockid_t thread_cpu_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

inline std::int64_t cpu_ns(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline std::optional<pid_t> find_thread(const std::string& name) {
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

inline pid_t gettid_now() { return static_cast<pid_t>(::gettid()); }

// This process's resident memory (VmRSS), in KiB; -1 when unreadable.
inline long resident_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One peer socket.
struct Peer {
  net::UdpSocket sock;
  std::uint32_t id = 0;  // a mode's own use (DMR: the repeater id)
};

// Reads and drops whatever `p`'s socket holds.
inline void drain(Peer& p) {
  std::uint8_t buf[2048];
  while (::recv(p.sock.fd(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

inline std::optional<std::vector<std::uint8_t>> ask(Peer& p, const net::Endpoint& server, const std::vector<std::uint8_t>& d) {
  if (!p.sock.send_to(d, server)) return std::nullopt;
  std::vector<std::uint8_t> buf(512);
  net::Endpoint from;
  auto n = p.sock.receive(buf, from);
  if (!n) return std::nullopt;
  buf.resize(*n);
  return buf;
}

// What the receivers saw.
struct Reception {
  std::atomic<std::uint32_t> probe_seq{0};  // highest sequence seen by receiver 0
  std::atomic<std::uint64_t> copies{0};
  std::atomic<std::int64_t> window_from{0};  // samples are kept for frames sent in [from, to)
  std::atomic<std::int64_t> window_to{0};
  std::atomic<std::int64_t> window2_from{0};  // the paced interval's samples
  std::atomic<std::int64_t> window2_to{0};
  std::mutex mu;
  std::vector<std::uint32_t> latency_ns;  // guarded by mu
  std::vector<std::uint32_t> paced_ns;    // guarded by mu
};

// What one receiving thread notes per copy: the highest sequence at the probe (the first
// receiver of the first thread, which the sender's window follows), and the latency of copies
// sent inside the measured windows. Its samples join the Reception when it goes.
class CopyRecorder {
 public:
  CopyRecorder(const RelayFrame& f, bool has_probe, Reception& rx) : f_(f), has_probe_(has_probe), rx_(rx) {
    local_.reserve(1 << 20);
  }
  ~CopyRecorder() {
    std::lock_guard l(rx_.mu);
    rx_.latency_ns.insert(rx_.latency_ns.end(), local_.begin(), local_.end());
    rx_.paced_ns.insert(rx_.paced_ns.end(), local2_.begin(), local2_.end());
  }
  CopyRecorder(const CopyRecorder&) = delete;
  CopyRecorder& operator=(const CopyRecorder&) = delete;

  // Before the copies of one read: the time they arrived and the current windows.
  void begin_batch() {
    now_ = steady_ns();
    from_ = rx_.window_from.load(std::memory_order_relaxed);
    to_ = rx_.window_to.load(std::memory_order_relaxed);
    from2_ = rx_.window2_from.load(std::memory_order_relaxed);
    to2_ = rx_.window2_to.load(std::memory_order_relaxed);
  }
  // One copy of the frame, `bytes` of exactly the frame's size, at receiver `idx` of this thread.
  void copy(std::size_t idx, const std::uint8_t* bytes) {
    std::int64_t sent;
    std::uint32_t seq;
    std::memcpy(&sent, bytes + f_.ts_offset, 8);
    std::memcpy(&seq, bytes + f_.seq_offset, 4);
    if (has_probe_ && idx == 0) {
      std::uint32_t cur = rx_.probe_seq.load(std::memory_order_relaxed);
      while (seq > cur && !rx_.probe_seq.compare_exchange_weak(cur, seq)) {
      }
    }
    const auto sample = static_cast<std::uint32_t>(std::min<std::int64_t>(now_ - sent, UINT32_MAX));
    if (from_ != 0 && sent >= from_ && (to_ == 0 || sent < to_)) local_.push_back(sample);
    if (from2_ != 0 && sent >= from2_ && (to2_ == 0 || sent < to2_)) local2_.push_back(sample);
  }
  // Every datagram or message read, the frame's or not (as the UDP receivers count them).
  void count(std::uint64_t n) { rx_.copies.fetch_add(n, std::memory_order_relaxed); }

 private:
  const RelayFrame& f_;
  const bool has_probe_;
  Reception& rx_;
  std::int64_t now_ = 0, from_ = 0, to_ = 0, from2_ = 0, to2_ = 0;
  std::vector<std::uint32_t> local_, local2_;
};

// Drains the recipient sockets with epoll + recvmmsg until `stop`.
inline void receive_loop(std::vector<Peer*> peers, const RelayFrame& f, bool has_probe, Reception& rx,
                         std::atomic<bool>& stop) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, peers[i]->sock.fd(), &ev);
  }
  constexpr int kBatch = 64;
  std::uint8_t bufs[kBatch][256];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  CopyRecorder rec(f, has_probe, rx);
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
        rec.begin_batch();
        for (int k = 0; k < got; ++k) {
          if (msgs[k].msg_len == f.bytes.size()) rec.copy(idx, bufs[k]);
        }
        rec.count(static_cast<std::uint64_t>(got));
      }
    }
  }
  close(ep);
}

// The reference relay, the fastest a relay without protocol can be on this system: every
// datagram queued (up to 64) in one recvmmsg, then the copies of every datagram of that batch,
// in order, in sendmmsg runs as long as the kernel takes (1024, its per-call limit).
class ReferenceRelay {
 public:
  static constexpr std::size_t kIn = 64;
  static constexpr std::size_t kOutRun = 1024;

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
    std::vector<std::array<std::uint8_t, 1024>> bufs(kIn);
    std::vector<mmsghdr> in(kIn);
    std::vector<iovec> in_iov(kIn);
    // One entry per copy of the whole batch, built once per batch.
    std::vector<mmsghdr> out(kIn * targets_.size());
    std::vector<iovec> out_iov(kIn * targets_.size());
    while (!stop_.load(std::memory_order_relaxed)) {
      for (std::size_t k = 0; k < kIn; ++k) {
        in_iov[k] = {bufs[k].data(), bufs[k].size()};
        std::memset(&in[k], 0, sizeof(mmsghdr));
        in[k].msg_hdr.msg_iov = &in_iov[k];
        in[k].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(sock_.fd(), in.data(), kIn, MSG_WAITFORONE, nullptr);
      if (got <= 0) continue;
      std::size_t total = 0;
      for (int d = 0; d < got; ++d) {
        for (const net::Endpoint& t : targets_) {
          out_iov[total] = {bufs[static_cast<std::size_t>(d)].data(), in[d].msg_len};
          std::memset(&out[total], 0, sizeof(mmsghdr));
          out[total].msg_hdr.msg_name = const_cast<sockaddr*>(t.data());
          out[total].msg_hdr.msg_namelen = t.size();
          out[total].msg_hdr.msg_iov = &out_iov[total];
          out[total].msg_hdr.msg_iovlen = 1;
          ++total;
        }
      }
      std::uint64_t ok = 0;
      for (std::size_t start = 0; start < total;) {
        const std::size_t n = std::min(kOutRun, total - start);
        const int r = sendmmsg(sock_.fd(), &out[start], static_cast<unsigned>(n), 0);
        if (r > 0) {
          ok += static_cast<std::uint64_t>(r);
          start += static_cast<std::size_t>(r);
        } else {
          ++start;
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
  double lat_cpu_us_per_copy = 0;  // the same with one frame in flight (nothing can be batched)
  double p50_us = 0;
  double p99_us = 0;
  double paced_p50_us = 0;  // one frame per RelayFrame::every, the mode's real rate
  double paced_p99_us = 0;
  std::uint64_t frames = 0;
  std::uint64_t copies = 0;
  std::uint64_t stalls = 0;
};

inline void percentiles(std::vector<std::uint32_t>& lat, double& p50_us, double& p99_us) {
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  p50_us = lat[lat.size() / 2] / 1000.0;
  p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
}

// Drives one relay with frames from `sender`: a warm-up, then the measured interval with up to
// `window` frames in flight (CPU and throughput), then a latency interval with one frame in
// flight at a time. Copies are counted where a user would count them, at the receivers;
// `relay_cpu` is the relay thread's CPU clock. With `f.every` set, a last interval sends one
// frame per `every`, the pace of a real transmission, and gives the paced latency.
//
// The receivers are split over `threads` receiving threads (0: 1 below 100 receivers, else 2),
// each running `loop(its receivers, f, has_probe, rx, stop)` until `stop`, where has_probe is
// true for the first thread (its first receiver is the probe); receive_loop for UDP peers.
template <class Receiver, class Loop>
LoadResult drive_receivers(Peer& sender, const net::Endpoint& relay, std::vector<Receiver*> receivers,
                           clockid_t relay_cpu, const RelayFrame& f, double seconds, std::uint32_t window, Loop loop,
                           std::size_t threads_wanted = 0) {
  Reception rx;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const std::size_t nthreads = threads_wanted > 0 ? threads_wanted : receivers.size() >= 100 ? 2 : 1;
  for (std::size_t t = 0; t < nthreads; ++t) {
    std::vector<Receiver*> mine;
    for (std::size_t i = t; i < receivers.size(); i += nthreads) mine.push_back(receivers[i]);
    threads.emplace_back(loop, mine, std::cref(f), t == 0, std::ref(rx), std::ref(stop));
  }

  std::vector<std::uint8_t> frame = f.bytes;

  LoadResult r;
  std::uint32_t seq = 0;
  auto send_for = [&](std::chrono::duration<double> d, std::uint32_t in_flight,
                      std::chrono::microseconds every = std::chrono::microseconds(0)) {
    const auto until = std::chrono::steady_clock::now() + d;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      if (every.count() > 0) {
        next += every;
        std::this_thread::sleep_until(next);
      }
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
      std::memcpy(frame.data() + f.ts_offset, &now, 8);
      std::memcpy(frame.data() + f.seq_offset, &seq, 4);
      if (f.seal) f.seal(frame);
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
  const std::uint64_t lat_copies0 = rx.copies.load();
  const std::int64_t lat_cpu0 = cpu_ns(relay_cpu);
  rx.window_from = steady_ns();
  send_for(std::chrono::duration<double>(std::max(0.5, seconds / 3)), 1);
  rx.window_to = steady_ns();
  std::this_thread::sleep_for(50ms);
  const std::uint64_t lat_copies = rx.copies.load() - lat_copies0;
  r.lat_cpu_us_per_copy = lat_copies ? static_cast<double>(cpu_ns(relay_cpu) - lat_cpu0) / 1000.0 /
                                           static_cast<double>(lat_copies)
                                     : 0;
  if (f.every.count() > 0) {
    // The samples so far are the back-to-back ones; the paced interval gets a window of its own.
    std::this_thread::sleep_for(100ms);
    rx.window2_from = steady_ns();
    send_for(std::chrono::duration<double>(std::max(1.5, seconds / 2)), 1, f.every);
    rx.window2_to = steady_ns();
  }

  std::this_thread::sleep_for(200ms);  // let the last copies arrive
  stop = true;
  for (auto& t : threads) t.join();

  const double wall = std::chrono::duration<double>(t1 - t0).count();
  r.copies = copies1 - copies0;
  r.copies_per_s = static_cast<double>(r.copies) / wall;
  r.cpu_us_per_copy = r.copies ? static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(r.copies) : 0;
  percentiles(rx.latency_ns, r.p50_us, r.p99_us);
  percentiles(rx.paced_ns, r.paced_p50_us, r.paced_p99_us);
  return r;
}

// drive_receivers() with UDP peers as the receivers.
inline LoadResult drive(Peer& sender, const net::Endpoint& relay, std::vector<Peer*> receivers, clockid_t relay_cpu,
                        const RelayFrame& f, double seconds, std::uint32_t window) {
  return drive_receivers(sender, relay, std::move(receivers), relay_cpu, f, seconds, window, receive_loop);
}

inline void print_header() {
  std::printf("%6s  %-9s  %12s  %13s  %9s  %9s  %9s  %9s  %9s  %7s\n", "peers", "relay", "copies/s", "cpu_us/copy",
              "p50_us", "p99_us", "paced_p50", "paced_p99", "frames", "stalls");
}

inline void print(std::size_t n, const char* relay, const LoadResult& r) {
  std::printf("%6zu  %-9s  %12.0f  %13.3f  %9.1f  %9.1f  %9.1f  %9.1f  %9llu  %7llu\n", n, relay, r.copies_per_s,
              r.cpu_us_per_copy, r.p50_us, r.p99_us, r.paced_p50_us, r.paced_p99_us,
              static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.stalls));
}

inline std::vector<std::size_t> parse_list(const char* s) {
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

// The run with the median CPU per copy.
inline LoadResult median(std::vector<LoadResult> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const LoadResult& a, const LoadResult& b) { return a.cpu_us_per_copy < b.cpu_us_per_copy; });
  return runs[runs.size() / 2];
}

// The run with the least CPU per copy; a run that relayed nothing is never the best. At 1000
// peers a run now and then falls into a slow state that takes the reference too (window
// stalls, the copies/s halved), so a median of a few runs can compare a slow run with a quick
// one; the best runs of both compare what each can do.
inline LoadResult best(const std::vector<LoadResult>& runs) {
  LoadResult b;
  for (const LoadResult& r : runs) {
    if (r.copies > 0 && (b.copies == 0 || r.cpu_us_per_copy < b.cpu_us_per_copy)) b = r;
  }
  return b;
}

// The ratio lines of a relay against the reference: of the median runs and of the best runs.
inline void print_ratios(std::size_t n, const char* relay, const std::vector<LoadResult>& runs,
                         const std::vector<LoadResult>& ref_runs) {
  const LoadResult d = median(runs), f = median(ref_runs), db = best(runs), fb = best(ref_runs);
  if (f.cpu_us_per_copy > 0 && f.copies_per_s > 0 && fb.cpu_us_per_copy > 0 && fb.copies_per_s > 0) {
    std::printf("%6zu  %s / reference: copies/s %.2fx, cpu per copy %.2fx (best runs: %.0f / %.0f copies/s, %.2fx, %.2fx)\n",
                n, relay, d.copies_per_s / f.copies_per_s, d.cpu_us_per_copy / f.cpu_us_per_copy, db.copies_per_s,
                fb.copies_per_s, db.copies_per_s / fb.copies_per_s, db.cpu_us_per_copy / fb.cpu_us_per_copy);
  }
}

inline std::vector<std::string> split(const char* s) {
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

// A started runtime as the driver sees it: where it listens, and how to stop it (the function
// owns the runtime).
struct RunningRelay {
  net::Endpoint endpoint;
  std::function<Status()> stop;
};

// Starts a mode's runtime (any Runtime with start, stop and local_endpoint).
template <class Runtime>
Result<RunningRelay> start_relay(Runtime runtime) {
  auto rt = std::make_shared<Runtime>(std::move(runtime));
  if (auto st = rt->start(); !st) return fail(st.error());
  return RunningRelay{rt->local_endpoint(), [rt] { return rt->stop(); }};
}

// One mode of a benchmark whose runtimes serve one UDP socket.
struct UdpRelayMode {
  std::string key;     // its name in --modes and in the relay column
  std::string thread;  // the runtime's thread that relays, whose CPU is counted
  std::function<Result<RunningRelay>()> start;  // on 127.0.0.1:0
  // Brings one station into the relay (link, poll, login) from its own socket; false when that
  // failed. `link_what` names it in the failure.
  std::function<bool(Peer& station, std::size_t index, const net::Endpoint& server)> link;
  std::string link_what = "link";
  RelayFrame frame{};
};

// The station ids (Peer::id) are kFirstStationId + index.
inline constexpr std::uint32_t kFirstStationId = 3000;

// The main of a UDP relay benchmark: for each peer count N, N station sockets, the reference
// relay to stations 1..N-1, and for each wanted mode a runtime with every station linked;
// station 0 sends the mode's frame. Each relay runs --repeat times, alternating with the
// reference, and the run with the median CPU per copy is shown.
//   <program> [--peers 10,100,1000] [--modes a,b] [--seconds 3] [--window 64] [--repeat 3]
inline int udp_relay_load_main(int argc, char** argv, const std::vector<UdpRelayMode>& modes,
                               std::vector<std::size_t> counts = {10, 100, 1000}) {
  corvanta::ArrangeAllocator();  // the binary's own arrangement (src/main.cpp)
  std::vector<std::string> wanted;
  for (const UdpRelayMode& m : modes) wanted.push_back(m.key);
  std::string peers_default, modes_default;
  for (std::size_t c : counts) peers_default += (peers_default.empty() ? "" : ",") + std::to_string(c);
  for (const std::string& w : wanted) modes_default += (modes_default.empty() ? "" : ",") + w;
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
      std::fprintf(stderr, "usage: %s [--peers %s] [--modes %s] [--seconds 3] [--window 64] [--repeat 3]\n", argv[0],
                   peers_default.c_str(), modes_default.c_str());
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
      peers[i].id = kFirstStationId + static_cast<std::uint32_t>(i);
    }
    std::vector<Peer*> receivers;
    std::vector<net::Endpoint> targets;
    for (std::size_t i = 1; i < n; ++i) {
      receivers.push_back(&peers[i]);
      targets.push_back(peers[i].sock.local_endpoint());
    }
    ReferenceRelay ref(targets);

    for (const UdpRelayMode& m : modes) {
      if (std::find(wanted.begin(), wanted.end(), m.key) == wanted.end()) continue;
      const long rss_before = resident_kib();
      auto rt = m.start();
      if (!rt) {
        std::fprintf(stderr, "%s\n", rt.error().message().c_str());
        return 1;
      }
      const net::Endpoint server = rt->endpoint;
      // The receivers only listen, so a runtime expires them once they have been silent for its
      // session timeout (D-STAR: 30 s), which several runs at 1000 peers outlast: every run of
      // the mode starts with every station linked afresh, as a real one would stay linked. What
      // a station still holds from the run before (copies, replies) is read first, so that a
      // link reads its own answers.
      auto link_all = [&]() -> bool {
        for (std::size_t i = 0; i < n; ++i) {
          drain(peers[i]);
          if (!m.link(peers[i], i, server)) {
            std::fprintf(stderr, "%s: %s of station %zu failed\n", m.key.c_str(), m.link_what.c_str(), i);
            return false;
          }
        }
        return true;
      };
      if (!link_all()) return 1;
      const long rss_linked = resident_kib();
      auto tid = find_thread(m.thread);
      if (!tid) {
        std::fprintf(stderr, "%s runtime thread %s not found\n", m.key.c_str(), m.thread.c_str());
        return 1;
      }
      std::vector<LoadResult> mode_runs, ref_runs;
      for (int r = 0; r < repeat; ++r) {
        if (r > 0 && !link_all()) return 1;
        mode_runs.push_back(drive(peers[0], server, receivers, thread_cpu_clock(*tid), m.frame, seconds, window));
        ref_runs.push_back(drive(peers[0], ref.endpoint(), receivers, thread_cpu_clock(ref.tid()), m.frame, seconds, window));
      }
      (void)rt->stop();
      const LoadResult d = median(mode_runs), f = median(ref_runs);
      print(n, m.key.c_str(), d);
      print(n, "reference", f);
      print_ratios(n, m.key.c_str(), mode_runs, ref_runs);
      // This process's resident size before the runtime started and with every peer linked:
      // the difference is what the runtime keeps for them (a server adds its own idle size).
      std::printf("%6zu  %s resident: %.1f MiB with %zu linked peers, %.1f MiB before its start\n", n,
                  m.key.c_str(), rss_linked / 1024.0, n, rss_before / 1024.0);
      std::fflush(stdout);
    }
  }
  return 0;
}


}  // namespace corvanta::bench
