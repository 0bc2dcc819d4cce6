// Loopback relay load driver: how much CPU the QELB runtime spends per relayed copy over UDP
// and over TCP, next to a reference relay that does nothing but move datagrams.
//
// For each client count N (default 10, 100, 1000):
//   - qelb-udp: a runtime on 127.0.0.1 and N UDP clients that Connect (no passphrase, so all
//     are admitted); client 0 sends voice packets at full rate, the other N - 1 receive copies.
//   - qelb-tcp: the same sender on UDP, the N - 1 receivers on TCP connections (each copy a
//     2-byte length and the packet).
//   - reference: the batched relay with no protocol (recvmmsg in, sendmmsg out, the runtimes'
//     batch sizes) to the N - 1 UDP receivers.
// Measured as the DMR driver measures: the CPU time of the relay's own thread ("qelb-udp", the
// runtime's UDP reader, which also writes the TCP copies; or the reference thread) over the
// measured interval, divided by the copies the receivers got; copies per second of wall time;
// the sender keeps at most --window packets in flight; latency p50/p99 afterwards with one
// packet in flight. With one packet in flight nothing is ever queued, so the TCP figure of that
// interval is the cost of one write per copy; under load the runtime gathers every packet queued
// for one connection into one write.
//
// Usage: qelb_relay_load [--clients 10,100,1000] [--seconds 3] [--window 64] [--repeat 3]

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

#include "modes/qelb/proto.hpp"
#include "modes/qelb/runtime.hpp"
#include "net/udp_socket.hpp"

using namespace corvanta;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPayload = 27;  // one codec frame
constexpr std::size_t kPacket = qelb::kHeaderLen + kPayload;
constexpr std::size_t kTsOffset = qelb::kHeaderLen;       // send time, 8 bytes
constexpr std::size_t kSeqOffset = qelb::kHeaderLen + 8;  // sequence, 4 bytes

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

std::vector<std::uint8_t> packet(qelb::PacketType t) {
  std::vector<std::uint8_t> payload(t == qelb::PacketType::Voice ? kPayload : 0, 0x55);
  return *qelb::BuildPacket(1, t, 0, t == qelb::PacketType::Voice ? 1 : 0, 0, 0, 0,
                            qelb::CallsignFromString("N0LOAD"), payload);
}

// One receiving end: a UDP socket or a TCP connection, with what is left of a partial frame.
struct Receiver {
  int fd = -1;
  bool stream = false;
  std::vector<std::uint8_t> partial;
};

struct Reception {
  std::atomic<std::uint32_t> probe_seq{0};
  std::atomic<std::uint64_t> copies{0};
  std::atomic<std::int64_t> window_from{0};
  std::atomic<std::int64_t> window_to{0};
  std::mutex mu;
  std::vector<std::uint32_t> latency_ns;
};

void receive_loop(std::vector<Receiver*> rs, bool has_probe, Reception& rx, std::atomic<bool>& stop) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < rs.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, rs[i]->fd, &ev);
  }
  std::vector<std::uint32_t> local;
  local.reserve(1 << 20);
  std::vector<std::uint8_t> buf(256 * 1024);
  epoll_event events[256];
  auto take = [&](std::size_t idx, const std::uint8_t* p, std::int64_t now, std::int64_t from, std::int64_t to) {
    std::int64_t sent;
    std::uint32_t seq;
    std::memcpy(&sent, p + kTsOffset, 8);
    std::memcpy(&seq, p + kSeqOffset, 4);
    if (has_probe && idx == 0) {
      std::uint32_t cur = rx.probe_seq.load(std::memory_order_relaxed);
      while (seq > cur && !rx.probe_seq.compare_exchange_weak(cur, seq)) {
      }
    }
    if (from != 0 && sent >= from && (to == 0 || sent < to)) {
      local.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(now - sent, UINT32_MAX)));
    }
  };
  while (!stop.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, events, 256, 20);
    for (int e = 0; e < n; ++e) {
      const std::size_t idx = events[e].data.u64;
      Receiver& r = *rs[idx];
      for (;;) {
        const ssize_t got = ::recv(r.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got <= 0) break;
        const std::int64_t now = steady_ns();
        const std::int64_t from = rx.window_from.load(std::memory_order_relaxed);
        const std::int64_t to = rx.window_to.load(std::memory_order_relaxed);
        if (!r.stream) {
          if (static_cast<std::size_t>(got) == kPacket) {
            take(idx, buf.data(), now, from, to);
            rx.copies.fetch_add(1, std::memory_order_relaxed);
          }
          continue;
        }
        r.partial.insert(r.partial.end(), buf.begin(), buf.begin() + got);
        constexpr std::size_t kFrame = 2 + kPacket;
        std::size_t at = 0, frames = 0;
        for (; r.partial.size() - at >= kFrame; at += kFrame, ++frames) take(idx, r.partial.data() + at + 2, now, from, to);
        r.partial.erase(r.partial.begin(), r.partial.begin() + static_cast<std::ptrdiff_t>(at));
        rx.copies.fetch_add(frames, std::memory_order_relaxed);
      }
    }
  }
  close(ep);
  std::lock_guard l(rx.mu);
  rx.latency_ns.insert(rx.latency_ns.end(), local.begin(), local.end());
}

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

 private:
  void run() {
    pthread_setname_np(pthread_self(), "ref-relay");
    tid_ = static_cast<pid_t>(::gettid());
    constexpr std::size_t kIn = net::kReceiveBatch;
    static std::uint8_t bufs[kIn][qelb::kMaxPacket];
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
          start += r > 0 ? static_cast<std::size_t>(r) : 1;
        }
      }
    }
  }

  std::vector<net::Endpoint> targets_;
  net::UdpSocket sock_;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

struct LoadResult {
  double copies_per_s = 0;
  double cpu_us_per_copy = 0;
  double lat_cpu_us_per_copy = 0;  // one packet in flight: no gathering possible
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t stalls = 0;
};

LoadResult drive(net::UdpSocket& sender, const net::Endpoint& relay, std::vector<Receiver*> receivers,
                 clockid_t relay_cpu, double seconds, std::uint32_t window) {
  Reception rx;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const std::size_t nthreads = receivers.size() >= 100 ? 3 : 1;
  for (std::size_t t = 0; t < nthreads; ++t) {
    std::vector<Receiver*> mine;
    for (std::size_t i = t; i < receivers.size(); i += nthreads) mine.push_back(receivers[i]);
    threads.emplace_back(receive_loop, mine, t == 0, std::ref(rx), std::ref(stop));
  }
  std::vector<std::uint8_t> frame = packet(qelb::PacketType::Voice);
  LoadResult r;
  std::uint32_t seq = 0;
  auto send_for = [&](std::chrono::duration<double> d, std::uint32_t in_flight) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      auto stall_start = std::chrono::steady_clock::now();
      while (seq - rx.probe_seq.load(std::memory_order_acquire) >= in_flight) {
        if (std::chrono::steady_clock::now() - stall_start > 20ms) {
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
      sender.send_to(frame, relay);
    }
  };
  send_for(500ms, window);
  std::uint64_t copies0 = rx.copies.load();
  std::int64_t cpu0 = cpu_ns(relay_cpu);
  auto t0 = std::chrono::steady_clock::now();
  send_for(std::chrono::duration<double>(seconds), window);
  auto t1 = std::chrono::steady_clock::now();
  std::int64_t cpu1 = cpu_ns(relay_cpu);
  std::uint64_t copies1 = rx.copies.load();
  const double wall = std::chrono::duration<double>(t1 - t0).count();
  r.copies_per_s = static_cast<double>(copies1 - copies0) / wall;
  r.cpu_us_per_copy = copies1 > copies0 ? static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(copies1 - copies0) : 0;

  std::this_thread::sleep_for(50ms);
  rx.probe_seq.store(seq);
  copies0 = rx.copies.load();
  cpu0 = cpu_ns(relay_cpu);
  rx.window_from = steady_ns();
  send_for(std::chrono::duration<double>(std::max(0.5, seconds / 3)), 1);
  rx.window_to = steady_ns();
  std::this_thread::sleep_for(200ms);
  cpu1 = cpu_ns(relay_cpu);
  copies1 = rx.copies.load();
  r.lat_cpu_us_per_copy =
      copies1 > copies0 ? static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(copies1 - copies0) : 0;
  stop = true;
  for (auto& t : threads) t.join();
  auto& lat = rx.latency_ns;
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    r.p50_us = lat[lat.size() / 2] / 1000.0;
    r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
  }
  return r;
}

LoadResult median(std::vector<LoadResult> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const LoadResult& a, const LoadResult& b) { return a.cpu_us_per_copy < b.cpu_us_per_copy; });
  return runs[runs.size() / 2];
}

void print(std::size_t n, const char* relay, const LoadResult& r) {
  std::printf("%6zu  %-9s  %12.0f  %13.3f  %15.3f  %9.1f  %9.1f  %7llu\n", n, relay, r.copies_per_s,
              r.cpu_us_per_copy, r.lat_cpu_us_per_copy, r.p50_us, r.p99_us, static_cast<unsigned long long>(r.stalls));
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

bool connect_udp(net::UdpSocket& s, const net::Endpoint& server) {
  auto c = packet(qelb::PacketType::Connect);
  if (!s.send_to(c, server)) return false;
  std::vector<std::uint8_t> buf(256);
  net::Endpoint from;
  auto n = s.receive(buf, from);
  return n && *n == qelb::kHeaderLen;
}

int connect_tcp(const net::Endpoint& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, server.data(), server.size()) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto frame = *qelb::EncodeTCPFrame(packet(qelb::PacketType::Connect));
  ::send(fd, frame.data(), frame.size(), 0);
  std::uint8_t ack[2 + qelb::kHeaderLen];
  if (::recv(fd, ack, sizeof ack, MSG_WAITALL) != static_cast<ssize_t>(sizeof ack)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {10, 100, 1000};
  double seconds = 3;
  std::uint32_t window = 64;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") counts = parse_list(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--window") window = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--clients 10,100,1000] [--seconds 3] [--window 64] [--repeat 3]\n", argv[0]);
      return 2;
    }
  }
  std::printf("Median of %d runs by CPU per copy. cpu_us/copy: under load (window %u); 1-in-flight: one packet at a time.\n",
              repeat, window);
  std::printf("%6s  %-9s  %12s  %13s  %15s  %9s  %9s  %7s\n", "clients", "relay", "copies/s", "cpu_us/copy",
              "1-in-flight", "p50_us", "p99_us", "stalls");
  for (std::size_t n : counts) {
    if (n < 2 || n > 4096) {
      std::fprintf(stderr, "client counts must lie in 2..4096\n");
      return 2;
    }
    qelb::Config cfg;
    cfg.udp_listen_addr = "127.0.0.1:0";
    cfg.tcp_listen_addr = "127.0.0.1:0";
    cfg.name = "LOAD";
    qelb::Runtime rt(logging::Logger(), cfg);
    if (auto st = rt.start(); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    const net::Endpoint udp = rt.udp_endpoint(), tcp = rt.tcp_endpoint();
    std::optional<pid_t> tid;
    for (int tries = 0; tries < 200 && !tid; ++tries) {  // the thread names itself once it runs
      tid = find_thread("qelb-udp");
      if (!tid) std::this_thread::sleep_for(5ms);
    }
    if (!tid) {
      std::fprintf(stderr, "runtime UDP thread not found\n");
      return 1;
    }

    std::vector<net::UdpSocket> socks;
    for (std::size_t i = 0; i < n; ++i) {
      auto s = net::UdpSocket::bind("127.0.0.1:0", 1000ms);
      if (!s) {
        std::fprintf(stderr, "%s\n", s.error().message().c_str());
        return 1;
      }
      (void)s->request_receive_buffer(1 << 20);
      socks.push_back(std::move(*s));
    }
    std::vector<Receiver> udp_rx(n - 1);
    std::vector<net::Endpoint> targets;
    for (std::size_t i = 0; i < n; ++i) {
      if (!connect_udp(socks[i], udp)) {
        std::fprintf(stderr, "connect of udp client %zu failed\n", i);
        return 1;
      }
      if (i > 0) {
        udp_rx[i - 1].fd = socks[i].fd();
        targets.push_back(socks[i].local_endpoint());
      }
    }
    std::vector<Receiver*> udp_receivers;
    for (auto& r : udp_rx) udp_receivers.push_back(&r);
    ReferenceRelay ref(targets);

    std::vector<LoadResult> q_runs, ref_runs, tcp_runs;
    for (int r = 0; r < repeat; ++r) {
      q_runs.push_back(drive(socks[0], udp, udp_receivers, thread_cpu_clock(*tid), seconds, window));
      ref_runs.push_back(drive(socks[0], ref.endpoint(), udp_receivers, thread_cpu_clock(ref.tid()), seconds, window));
    }

    // TCP receivers: the UDP receivers leave (their sessions would be copied to as well).
    for (std::size_t i = 1; i < n; ++i) socks[i].send_to(packet(qelb::PacketType::Disconnect), udp);
    std::vector<Receiver> tcp_rx(n - 1);
    std::vector<Receiver*> tcp_receivers;
    for (auto& r : tcp_rx) {
      r.fd = connect_tcp(tcp);
      r.stream = true;
      if (r.fd < 0) {
        std::fprintf(stderr, "tcp connect failed\n");
        return 1;
      }
      tcp_receivers.push_back(&r);
    }
    for (int r = 0; r < repeat; ++r) {
      tcp_runs.push_back(drive(socks[0], udp, tcp_receivers, thread_cpu_clock(*tid), seconds, window));
    }
    (void)rt.stop();
    for (auto& r : tcp_rx) ::close(r.fd);

    const LoadResult q = median(q_runs), f = median(ref_runs), t = median(tcp_runs);
    print(n, "qelb-udp", q);
    print(n, "reference", f);
    print(n, "qelb-tcp", t);
    if (f.cpu_us_per_copy > 0) {
      std::printf("%6zu  cpu per copy, qelb-udp / reference: %.2fx\n", n, q.cpu_us_per_copy / f.cpu_us_per_copy);
    }
    std::fflush(stdout);
  }
  return 0;
}
