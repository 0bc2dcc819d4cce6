// Loopback relay load driver: how much CPU the QELB runtime spends per relayed copy on each of
// its transports, next to the reference relay that does nothing but move datagrams.
//
// One runtime on 127.0.0.1 with every transport but plain WebSocket (a certificate made for the
// run in a temporary folder) and no passphrase, so every client is admitted at its Connect.
// Client 0 sends voice packets on UDP at full rate; the N - 1 receivers are, in turn:
//   qelb-udp   UDP clients (N = 10, 100, 1000 by default)
//   reference  the batched relay with no protocol to the same UDP sockets
//   qelb-tcp   TCP connections (each copy a 2-byte length and the packet)
//   qelb-tls   TLS connections (the same framing inside TLS)      (N = 10, 100 by default)
//   qelb-dtls  DTLS 1.2 sessions (one record per copy)
//   qelb-wss   secure WebSocket connections (one binary message per copy)
// The measurement is the shared driver's (bench/relay/relay_load.hpp): the CPU time of the relay's
// own thread (the runtime's UDP reader "qelb-udp", which reads the sender and writes every copy,
// encrypting where the transport does; or the reference thread) over the measured interval,
// divided by the copies the receivers got; copies per second of wall time with at most --window
// packets in flight; then CPU per copy and latency with one packet in flight, where nothing is
// ever queued, so each stream copy is a write of its own (under load the runtime gathers the
// packets queued for one connection into one write, and one TLS record).
//
// Usage: qelb_relay_load [--clients 10,100,1000] [--secure-clients 10,100] [--seconds 3]
//                        [--window 64] [--repeat 3]

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/allocator.hpp"
#include "modes/qelb/proto.hpp"
#include "modes/qelb/runtime.hpp"
#include "modes/qelb/tls_files.hpp"
#include "relay/relay_load.hpp"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr std::size_t kPayload = 27;  // one codec frame

std::vector<std::uint8_t> packet(qelb::PacketType t) {
  std::vector<std::uint8_t> payload(t == qelb::PacketType::Voice ? kPayload : 0, 0x55);
  return *qelb::BuildPacket(1, t, 0, t == qelb::PacketType::Voice ? 1 : 0, 0, 0, 0,
                            qelb::CallsignFromString("N0LOAD"), payload);
}

RelayFrame voice_frame() {
  RelayFrame f;
  f.bytes = packet(qelb::PacketType::Voice);
  f.ts_offset = qelb::kHeaderLen;       // the payload's first 8 bytes
  f.seq_offset = qelb::kHeaderLen + 8;  // and the next 4
  return f;
}

enum class Kind { udp, tcp, tls, dtls, wss };

// One receiving client: its descriptor, its TLS or DTLS session, and what is left of a partial
// frame of a stream.
struct Receiver {
  Kind kind = Kind::udp;
  int fd = -1;
  SSL* ssl = nullptr;
  std::vector<std::uint8_t> partial;

  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// Whole frames out of a stream's bytes: `TCP` a 2-byte length before each packet, else the
// server's WebSocket frames (unmasked).
template <Kind K>
void deframe(Receiver& r, std::size_t idx, CopyRecorder& rec, std::size_t frame_size) {
  const std::uint8_t* p = r.partial.data();
  const std::size_t n = r.partial.size();
  std::size_t at = 0;
  std::uint64_t frames = 0;
  for (;;) {
    std::size_t header = 2, len;
    if (n - at < header) break;
    if constexpr (K == Kind::wss) {
      len = p[at + 1] & 0x7F;
      if (len == 126) {
        header = 4;
        if (n - at < header) break;
        len = static_cast<std::size_t>(p[at + 2]) << 8 | p[at + 3];
      } else if (len == 127) {
        header = 10;
        if (n - at < header) break;
        len = 0;
        for (int k = 2; k < 10; ++k) len = len << 8 | p[at + k];
      }
    } else {
      len = static_cast<std::size_t>(p[at]) << 8 | p[at + 1];
    }
    if (n - at < header + len) break;
    if (len == frame_size) rec.copy(idx, p + at + header);
    ++frames;
    at += header + len;
  }
  r.partial.erase(r.partial.begin(), r.partial.begin() + static_cast<std::ptrdiff_t>(at));
  rec.count(frames);
}

// Drains the receivers with epoll until `stop`; every client is non-blocking by now.
void receive_clients(std::vector<Receiver*> rs, const RelayFrame& f, bool has_probe, Reception& rx,
                  std::atomic<bool>& stop) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < rs.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, rs[i]->fd, &ev);
  }
  CopyRecorder rec(f, has_probe, rx);
  std::vector<std::uint8_t> buf(256 * 1024);
  epoll_event events[256];
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(ep, events, 256, 20);
    for (int e = 0; e < n; ++e) {
      const std::size_t idx = events[e].data.u64;
      Receiver& r = *rs[idx];
      for (;;) {
        ssize_t got;
        if (r.ssl != nullptr) {
          got = SSL_read(r.ssl, buf.data(), static_cast<int>(buf.size()));
          if (got <= 0) ERR_clear_error();
        } else {
          got = ::recv(r.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        }
        if (got <= 0) break;
        rec.begin_batch();
        const auto size = static_cast<std::size_t>(got);
        switch (r.kind) {
          case Kind::udp:
          case Kind::dtls:  // one datagram, or one record, per packet
            if (size == f.bytes.size()) rec.copy(idx, buf.data());
            rec.count(1);
            break;
          case Kind::tcp:
          case Kind::tls:
            r.partial.insert(r.partial.end(), buf.begin(), buf.begin() + got);
            deframe<Kind::tcp>(r, idx, rec, f.bytes.size());
            break;
          case Kind::wss:
            r.partial.insert(r.partial.end(), buf.begin(), buf.begin() + got);
            deframe<Kind::wss>(r, idx, rec, f.bytes.size());
            break;
        }
      }
    }
  }
  close(ep);
}

bool set_nonblocking(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0; }

// Blocking reads of exactly `n` bytes, plain or through `ssl`.
bool read_exact(int fd, SSL* ssl, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const int r = ssl != nullptr ? SSL_read(ssl, out + got, static_cast<int>(n - got))
                                 : static_cast<int>(::recv(fd, out + got, n - got, 0));
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, SSL* ssl, const std::vector<std::uint8_t>& b) {
  if (ssl != nullptr) return SSL_write(ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

int tcp_connect(const net::Endpoint& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, server.data(), server.size()) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A client of `kind` connected, said Connect, got its Ack, and set non-blocking.
bool open_client(Receiver& r, Kind kind, const net::Endpoint& server, SSL_CTX* tls, SSL_CTX* dtls) {
  r.kind = kind;
  const std::vector<std::uint8_t> hello = packet(qelb::PacketType::Connect);
  if (kind == Kind::dtls) {
    r.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::connect(r.fd, server.data(), server.size()) != 0) return false;
    r.ssl = SSL_new(dtls);
    BIO* bio = BIO_new_dgram(r.fd, BIO_NOCLOSE);
    BIO_ADDR* peer = BIO_ADDR_new();
    const auto* in = reinterpret_cast<const sockaddr_in*>(server.data());
    BIO_ADDR_rawmake(peer, AF_INET, &in->sin_addr, sizeof in->sin_addr, in->sin_port);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, peer);
    BIO_ADDR_free(peer);
    SSL_set_bio(r.ssl, bio, bio);
    if (SSL_connect(r.ssl) != 1 || !write_all(r.fd, r.ssl, hello)) return false;
    std::uint8_t ack[512];
    if (SSL_read(r.ssl, ack, sizeof ack) != static_cast<int>(qelb::kHeaderLen)) return false;
    return set_nonblocking(r.fd);
  }
  r.fd = tcp_connect(server);
  if (r.fd < 0) return false;
  if (kind == Kind::tls || kind == Kind::wss) {
    r.ssl = SSL_new(tls);
    SSL_set_fd(r.ssl, r.fd);
    if (SSL_connect(r.ssl) != 1) return false;
  }
  std::size_t ack_header = 2;
  if (kind == Kind::wss) {
    const std::string upgrade =
        "GET /qelb HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(r.fd, r.ssl, std::vector<std::uint8_t>(upgrade.begin(), upgrade.end()))) return false;
    std::string answer;
    std::uint8_t c;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      if (!read_exact(r.fd, r.ssl, &c, 1) || answer.size() > 4096) return false;
      answer.push_back(static_cast<char>(c));
    }
    if (!answer.starts_with("HTTP/1.1 101")) return false;
    // A client's message is masked; a zero mask leaves the bytes as they are.
    std::vector<std::uint8_t> msg = {0x82, static_cast<std::uint8_t>(0x80 | hello.size()), 0, 0, 0, 0};
    msg.insert(msg.end(), hello.begin(), hello.end());
    if (!write_all(r.fd, r.ssl, msg)) return false;
  } else {
    if (!write_all(r.fd, r.ssl, *qelb::EncodeTCPFrame(hello))) return false;
  }
  std::vector<std::uint8_t> ack(ack_header + qelb::kHeaderLen);
  if (!read_exact(r.fd, r.ssl, ack.data(), ack.size())) return false;
  return set_nonblocking(r.fd);
}

// Leaves with a Disconnect, as a client would: a DTLS session has no end of its own that the
// reflector would see, and would otherwise be copied to until it expires.
void disconnect(Receiver& r) {
  const std::vector<std::uint8_t> bye = packet(qelb::PacketType::Disconnect);
  switch (r.kind) {
    case Kind::udp:
      break;
    case Kind::dtls:
      (void)write_all(r.fd, r.ssl, bye);
      break;
    case Kind::tcp:
    case Kind::tls:
      (void)write_all(r.fd, r.ssl, *qelb::EncodeTCPFrame(bye));
      break;
    case Kind::wss: {
      std::vector<std::uint8_t> msg = {0x82, static_cast<std::uint8_t>(0x80 | bye.size()), 0, 0, 0, 0};
      msg.insert(msg.end(), bye.begin(), bye.end());
      (void)write_all(r.fd, r.ssl, msg);
      break;
    }
  }
}

bool connect_udp(Peer& p, const net::Endpoint& server) {
  auto ack = ask(p, server, packet(qelb::PacketType::Connect));
  return ack && ack->size() == qelb::kHeaderLen;
}

void print_row(std::size_t n, const char* relay, const LoadResult& r) {
  std::printf("%7zu  %-9s  %12.0f  %13.3f  %15.3f  %9.1f  %9.1f  %7llu\n", n, relay, r.copies_per_s,
              r.cpu_us_per_copy, r.lat_cpu_us_per_copy, r.p50_us, r.p99_us, static_cast<unsigned long long>(r.stalls));
}

}  // namespace

int main(int argc, char** argv) {
  corvanta::ArrangeAllocator();  // the binary's own arrangement (src/main.cpp)
  std::vector<std::size_t> counts = {10, 100, 1000};
  std::vector<std::size_t> secure_counts = {10, 100};
  double seconds = 3;
  std::uint32_t window = 64;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") counts = parse_list(argv[i + 1]);
    else if (a == "--secure-clients") secure_counts = parse_list(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--window") window = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr,
                   "usage: %s [--clients 10,100,1000] [--secure-clients 10,100] [--seconds 3] [--window 64] "
                   "[--repeat 3]\n",
                   argv[0]);
      return 2;
    }
  }

  // The certificate of the run, in a folder of its own.
  char dir_template[] = "/tmp/qelb-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_template;
  const qelb::test::TlsFiles files = qelb::test::WriteSelfSigned(dir);
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  SSL_CTX* dtls = SSL_CTX_new(DTLS_client_method());
  SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_verify(dtls, SSL_VERIFY_NONE, nullptr);

  std::printf("Median of %d runs by CPU per copy. cpu_us/copy: under load (window %u); 1-in-flight: one packet at a time.\n",
              repeat, window);
  std::printf("%7s  %-9s  %12s  %13s  %15s  %9s  %9s  %7s\n", "clients", "relay", "copies/s", "cpu_us/copy",
              "1-in-flight", "p50_us", "p99_us", "stalls");
  const RelayFrame frame = voice_frame();
  std::vector<std::size_t> all = counts;
  all.insert(all.end(), secure_counts.begin(), secure_counts.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  int status = 0;
  for (std::size_t n : all) {
    if (n < 2 || n > 4096) {
      std::fprintf(stderr, "client counts must lie in 2..4096\n");
      status = 2;
      break;
    }
    const bool plain = std::find(counts.begin(), counts.end(), n) != counts.end();
    const bool secure = std::find(secure_counts.begin(), secure_counts.end(), n) != secure_counts.end();
    qelb::Config cfg;
    cfg.udp_listen_addr = "127.0.0.1:0";
    cfg.tcp_listen_addr = "127.0.0.1:0";
    cfg.tls_listen_addr = "127.0.0.1:0";
    cfg.dtls_listen_addr = "127.0.0.1:0";
    cfg.wss_listen_addr = "127.0.0.1:0";
    cfg.cert_file = files.cert;
    cfg.key_file = files.key;
    cfg.name = "LOAD";
    qelb::Runtime rt(logging::Logger(), cfg);
    if (auto st = rt.start(); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      status = 1;
      break;
    }
    const net::Endpoint udp = rt.udp_endpoint();
    std::optional<pid_t> tid;
    for (int tries = 0; tries < 200 && !tid; ++tries) {  // the thread names itself once it runs
      tid = find_thread("qelb-udp");
      if (!tid) std::this_thread::sleep_for(5ms);
    }
    if (!tid) {
      std::fprintf(stderr, "runtime UDP thread not found\n");
      status = 1;
      break;
    }
    const clockid_t relay_cpu = thread_cpu_clock(*tid);

    std::vector<Peer> peers;
    for (std::size_t i = 0; i < (plain ? n : 1); ++i) {
      auto s = net::UdpSocket::bind("127.0.0.1:0", 1000ms);
      if (!s) {
        std::fprintf(stderr, "%s\n", s.error().message().c_str());
        return 1;
      }
      (void)s->request_receive_buffer(1 << 20);
      peers.push_back(Peer{std::move(*s)});
      if (!connect_udp(peers.back(), udp)) {
        std::fprintf(stderr, "connect of udp client %zu failed\n", i);
        return 1;
      }
    }
    Peer& sender = peers[0];

    // Runs the N - 1 receivers of one transport, then lets them go and waits until the runtime
    // has only the sender left.
    auto run_stream = [&](Kind kind, const net::Endpoint& at, const char* label) -> bool {
      std::vector<std::unique_ptr<Receiver>> clients;
      std::vector<Receiver*> receivers;
      for (std::size_t i = 1; i < n; ++i) {
        clients.push_back(std::make_unique<Receiver>());
        if (!open_client(*clients.back(), kind, at, tls, dtls)) {
          std::fprintf(stderr, "%s client %zu failed to connect\n", label, i);
          return false;
        }
        receivers.push_back(clients.back().get());
      }
      std::vector<LoadResult> runs;
      for (int k = 0; k < repeat; ++k) {
        runs.push_back(drive_receivers(sender, udp, receivers, relay_cpu, frame, seconds, window, receive_clients,
                                       n >= 100 ? 3 : 1));
      }
      print_row(n, label, median(runs));
      for (auto& c : clients) disconnect(*c);
      clients.clear();
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (rt.snapshot().client_count > 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      return rt.snapshot().client_count == 1;
    };

    if (plain && status == 0) {
      std::vector<Peer*> udp_receivers;
      std::vector<net::Endpoint> targets;
      for (std::size_t i = 1; i < n; ++i) {
        udp_receivers.push_back(&peers[i]);
        targets.push_back(peers[i].sock.local_endpoint());
      }
      ReferenceRelay ref(targets);
      std::vector<LoadResult> q_runs, ref_runs;
      for (int k = 0; k < repeat; ++k) {
        q_runs.push_back(drive(sender, udp, udp_receivers, relay_cpu, frame, seconds, window));
        ref_runs.push_back(drive(sender, ref.endpoint(), udp_receivers, thread_cpu_clock(ref.tid()), frame, seconds, window));
      }
      const LoadResult q = median(q_runs), f = median(ref_runs);
      print_row(n, "qelb-udp", q);
      print_row(n, "reference", f);
      print_ratios(n, "qelb-udp", q_runs, ref_runs);
      // The UDP receivers leave (their sessions would be copied to as well).
      for (std::size_t i = 1; i < n; ++i) peers[i].sock.send_to(packet(qelb::PacketType::Disconnect), udp);
      if (!run_stream(Kind::tcp, rt.tcp_endpoint(), "qelb-tcp")) {
        std::fprintf(stderr, "the tcp receivers did not all leave\n");
        status = 1;
      }
    }
    if (secure && status == 0) {
      if (!run_stream(Kind::tls, rt.tls_endpoint(), "qelb-tls") ||
          !run_stream(Kind::dtls, rt.dtls_endpoint(), "qelb-dtls") ||
          !run_stream(Kind::wss, rt.wss_endpoint(), "qelb-wss")) {
        std::fprintf(stderr, "the receivers of a transport did not all leave\n");
        status = 1;
      }
    }
    (void)rt.stop();
    std::fflush(stdout);
    if (status != 0) break;
  }
  SSL_CTX_free(tls);
  SSL_CTX_free(dtls);
  std::filesystem::remove_all(dir);
  return status;
}
