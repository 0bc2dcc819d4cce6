// Stream connections whose peers never get admitted: whatever they do (nothing, a TLS handshake
// or WebSocket upgrade and then nothing, half a frame, pings), they are closed 20 s after their
// accept, one address holds at most 32 of them, and when the bound is full they give way to
// newcomers, so an admitted client and a newcomer that authenticates are always served. Real
// clients on 127.0.0.x, the windows on a ManualClock.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modes/frame/connection_gate.hpp"
#include "modes/qelb/runtime.hpp"
#include "modes/qelb/websocket.hpp"
#include "qelb_client.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "secure_runtime.hpp"
#include "ws_client.hpp"

namespace corvanta::qelb {
namespace {

using namespace test;
using namespace std::chrono_literals;
using corvanta::testing::eventually;
using tcp = boost::asio::ip::tcp;

constexpr char kPass[] = "window-room-passphrase";
constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1; 127.0.0.x is kLoopback - 1 + x

std::uint32_t loopback(std::uint32_t x) { return kLoopback - 1 + x; }

// One client connection driven byte by byte, over TCP or TLS (a completed handshake), from a
// chosen loopback address: what the peers that never authenticate do.
class Link {
 public:
  Link(const net::Endpoint& server, bool tls, std::uint32_t source = kLoopback) : raw_(server, 0, source) {
    timeval two_seconds{2, 0};
    ::setsockopt(raw_.fd(), SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
    if (tls) tls_ = std::make_unique<TlsClient>(raw_.fd());
  }
  bool ok() const { return raw_.connected() && (!tls_ || tls_->ok()); }
  void send(const Wire& bytes) {
    if (tls_) {
      tls_->write(bytes);
    } else {
      raw_.send_raw(bytes);
    }
  }
  // The next bytes that come, at most `n`; empty on timeout or at the end.
  Wire receive(std::size_t n) {
    Wire b(n);
    const int got = tls_ ? tls_->read_some(b.data(), n) : static_cast<int>(raw_.recv_bytes(b.data(), n));
    b.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return b;
  }
  // The WebSocket upgrade on `path`: true when it was answered 101.
  bool upgrade(std::string_view path = kDefaultWSPath) {
    const std::string req = "GET " + std::string(path) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send(Wire(req.begin(), req.end()));
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const Wire got = receive(512);
      if (got.empty()) return false;
      answer.append(got.begin(), got.end());
    }
    return answer.starts_with("HTTP/1.1 101");
  }
  // True when the server ends the connection within `wait` (whatever it sent before is read
  // and dropped, below TLS: the session is of no further use).
  bool closed_by_server(std::chrono::milliseconds wait = 3000ms) { return raw_.closed_by_server(wait); }

 private:
  TcpClient raw_;
  std::unique_ptr<TlsClient> tls_;
};

// A masked client frame with FIN set and a payload under 126 bytes.
Wire ws_frame(std::uint8_t opcode, std::string_view payload) {
  const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  Wire f{static_cast<std::uint8_t>(0x80 | opcode), static_cast<std::uint8_t>(0x80 | payload.size())};
  f.insert(f.end(), mask, mask + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<std::uint8_t>(payload[i]) ^ mask[i & 3]);
  return f;
}
Wire ws_pong(std::string_view payload) {
  Wire f{0x8A, static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

class QELBConnectionWindowTest : public SecureRuntimeTest {
 protected:
  void start(Limits limits = {}) {
    Config c = secure_config();
    c.tls_listen_addr = "127.0.0.1:0";
    c.dtls_listen_addr = "127.0.0.1:0";
    c.ws_listen_addr = "127.0.0.1:0";
    c.wss_listen_addr = "127.0.0.1:0";
    c.shared_passphrase = kPass;
    start_runtime(c, limits);
  }
  // A TCP client from 127.0.0.`x` that has given the passphrase.
  std::unique_ptr<TcpClient> admitted_tcp(std::uint32_t x = 1) {
    auto t = std::make_unique<TcpClient>(rt_->tcp_endpoint(), 0, loopback(x));
    EXPECT_EQ(t->ask(connect()), ack());
    EXPECT_EQ(t->ask(auth(kPass)), ack());
    return t;
  }
  // Waits until the acceptors have taken in `n` connections not admitted yet.
  bool pending(std::size_t n) {
    return eventually([&] { return rt_->pending_connections() == n; });
  }

  boost::asio::io_context io_;
};

TEST_F(QELBConnectionWindowTest, ConnectionsWithoutAnAdmittedSessionAreClosedTwentySecondsAfterTheirAccept) {
  start();
  // Accepted one second before the others: when it is closed, a check at the 20th second of
  // its window has run, and the others, one second younger, must still be there.
  Link first(rt_->tcp_endpoint(), false);
  ASSERT_TRUE(pending(1));
  clock_.advance(1s);

  // Each peer that never authenticates: how it opens, and what it does every few seconds.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Link>()> open;
    std::function<void(Link&)> every_step = nullptr;
  };
  const auto tcp_link = [&] { return std::make_unique<Link>(rt_->tcp_endpoint(), false); };
  const auto tls_link = [&] { return std::make_unique<Link>(rt_->tls_endpoint(), true); };
  const auto upgraded = [&](const net::Endpoint& at, bool tls) {
    auto l = std::make_unique<Link>(at, tls);
    EXPECT_TRUE(l->upgrade());
    return l;
  };
  const auto ws_link = [&] { return upgraded(rt_->ws_endpoint(), false); };
  const auto wss_link = [&] { return upgraded(rt_->wss_endpoint(), true); };
  const auto frame_of = [](const Wire& p) { return *EncodeTCPFrame(p); };
  const auto half = [](Wire w) {
    w.resize(w.size() / 2);
    return w;
  };
  const auto packet_pings = [&](Link& l) {
    l.send(frame_of(pkt(PacketType::Ping)));
    EXPECT_EQ(l.receive(64), frame_of(ping_answer()));
  };
  const auto ws_pings = [&](Link& l) {
    l.send(ws_frame(0x9, "still-here"));
    EXPECT_EQ(l.receive(64), ws_pong("still-here"));
  };
  const std::vector<Case> cases = {
      {"tcp, nothing", tcp_link},
      {"tcp, half a frame",
       [&] {
         auto l = tcp_link();
         l->send(half(frame_of(connect())));
         return l;
       }},
      {"tcp, Connect and then pings",
       [&] {
         auto l = tcp_link();
         l->send(frame_of(connect()));
         EXPECT_EQ(l->receive(64), frame_of(ack()));
         return l;
       },
       packet_pings},
      {"tls, handshake and then nothing", tls_link},
      {"tls, half a frame",
       [&] {
         auto l = tls_link();
         l->send(Wire{0x00, 0x40, 'Q'});
         return l;
       }},
      {"ws, upgrade and then nothing", ws_link},
      {"ws, half a frame",
       [&] {
         auto l = ws_link();
         l->send(half(ws_frame(0x2, "QELB")));
         return l;
       }},
      {"ws, pings", ws_link, ws_pings},
      {"wss, upgrade and then nothing", wss_link},
      {"wss, pings", wss_link, ws_pings},
  };
  std::vector<std::unique_ptr<Link>> links;
  for (const Case& c : cases) {
    links.push_back(c.open());
    ASSERT_TRUE(links.back()->ok()) << c.name;
  }
  DtlsClient dtls(rt_->dtls_endpoint());  // handshake and then nothing
  ASSERT_TRUE(dtls.ok());
  // Admitted clients, on three transports, that then say nothing at all.
  auto admitted = admitted_tcp();
  WsClient<tcp::socket> ws(io_);
  ws.ws().next_layer().connect(asio_endpoint(rt_->ws_endpoint()));
  ws.ws().handshake("127.0.0.1", std::string(kDefaultWSPath));
  EXPECT_EQ(ws.ask(connect("N0WS")), ack());
  EXPECT_EQ(ws.ask(auth(kPass)), ack());
  Link tls_admitted(rt_->tls_endpoint(), true);
  tls_admitted.send(frame_of(connect("N0TLS")));
  EXPECT_EQ(tls_admitted.receive(64), frame_of(ack()));
  tls_admitted.send(frame_of(auth(kPass)));
  EXPECT_EQ(tls_admitted.receive(64), frame_of(ack()));
  const std::size_t waiting = 1 + cases.size() + 1;
  ASSERT_TRUE(pending(waiting));

  for (int step = 0; step < 4; ++step) {
    clock_.advance(4750ms);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].every_step) cases[i].every_step(*links[i]);
    }
  }
  // 20 s after the first accept: the first is closed, the others are a second short of it.
  EXPECT_TRUE(first.closed_by_server());
  EXPECT_EQ(rt_->pending_connections(), waiting - 1);

  clock_.advance(1s);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(links[i]->closed_by_server()) << cases[i].name;
  EXPECT_TRUE(eventually([&] { return rt_->open_connections() == 3; })) << "the DTLS one went too";
  EXPECT_EQ(rt_->pending_connections(), 0u);

  // The admitted ones stay, silent as they were, and are served.
  EXPECT_EQ(admitted->ask(pkt(PacketType::Ping)), ping_answer());
  EXPECT_EQ(ws.ask(pkt(PacketType::Ping)), ping_answer());
  tls_admitted.send(frame_of(pkt(PacketType::Ping)));
  EXPECT_EQ(tls_admitted.receive(64), frame_of(ping_answer()));
  clock_.advance(60s);
  EXPECT_EQ(admitted->ask(pkt(PacketType::Ping)), ping_answer());
  // Only their sessions are left: the pending ones went with their connections.
  EXPECT_EQ(rt_->clients().size(), 3u);
}

TEST_F(QELBConnectionWindowTest, OneAddressHoldsAtMostThirtyTwoConnectionsNotAdmittedYet) {
  start();
  // Admitted connections from the address do not count.
  std::vector<std::unique_ptr<TcpClient>> admitted;
  for (int i = 0; i < 3; ++i) admitted.push_back(admitted_tcp());
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (std::size_t i = 0; i < frame::kMaxPendingPerAddress; ++i) {
    idle.push_back(std::make_unique<TcpClient>(i % 2 == 0 ? rt_->tcp_endpoint() : rt_->ws_endpoint()));
  }
  ASSERT_TRUE(pending(frame::kMaxPendingPerAddress));

  // The next one from the address is closed at once, on any transport.
  TcpClient over(rt_->tcp_endpoint());
  EXPECT_TRUE(over.closed_by_server());
  Link over_tls(rt_->tls_endpoint(), true);
  EXPECT_FALSE(over_tls.ok());
  EXPECT_TRUE(over_tls.closed_by_server());
  EXPECT_EQ(rt_->pending_connections(), frame::kMaxPendingPerAddress);
  EXPECT_EQ(rt_->open_connections(), frame::kMaxPendingPerAddress + admitted.size());

  // Other addresses are not affected, and the address's admitted clients are served.
  auto other = admitted_tcp(2);
  EXPECT_EQ(admitted[0]->ask(pkt(PacketType::Ping)), ping_answer());
  // A place freed is a place again.
  idle.pop_back();
  ASSERT_TRUE(pending(frame::kMaxPendingPerAddress - 1));
  auto again = admitted_tcp();
  EXPECT_EQ(again->ask(pkt(PacketType::Ping)), ping_answer());
}

// Every stream connection's reader counts its end, so that once a burst of them has ended and
// settled, what they freed is given back; a burst that ends after a pass brings another one.
// The test polls the counting itself, on the runtime's ManualClock.
TEST_F(QELBConnectionWindowTest, EveryEndedConnectionCountsSoThatItsBurstIsGivenBack) {
  int passes = 0;
  MemoryReturn memory([&] { ++passes; }, MemoryReturnTiming{1s, 5s});
  Limits limits;
  limits.memory_return = &memory;
  start(limits);
  // The readers count into `memory`: the runtime is stopped before it goes.
  struct StopFirst {
    std::function<void()> stop;
    ~StopFirst() { stop(); }
  } stop_first{[this] { (void)rt_->stop(); }};
  const auto burst = [&](std::uint32_t first_host) {
    std::vector<std::unique_ptr<Link>> links;
    for (std::uint32_t i = 0; i < 8; ++i) {
      links.push_back(std::make_unique<Link>(i % 2 == 0 ? rt_->tcp_endpoint() : rt_->tls_endpoint(), i % 2 == 1,
                                             loopback(first_host + i)));
      EXPECT_TRUE(links.back()->ok()) << i;
    }
    return links;
  };
  const auto poll_after = [&](std::chrono::nanoseconds d) {
    clock_.advance(d);
    return memory.poll(clock_.steady_now());
  };

  auto first = burst(2);
  ASSERT_TRUE(pending(8));
  EXPECT_FALSE(poll_after(2s)) << "nothing has ended, nothing to give back";
  first.clear();  // the clients leave
  ASSERT_TRUE(eventually([&] { return rt_->open_connections() == 0; }));
  EXPECT_FALSE(poll_after(0s)) << "the endings are seen: the burst may go on";
  EXPECT_TRUE(poll_after(1s)) << "settled";
  EXPECT_EQ(passes, 1);

  auto second = burst(20);
  ASSERT_TRUE(pending(8));
  second.clear();
  ASSERT_TRUE(eventually([&] { return rt_->open_connections() == 0; }));
  EXPECT_FALSE(poll_after(1s)) << "the endings are seen";
  EXPECT_FALSE(poll_after(1s)) << "within the pause after the last pass";
  EXPECT_TRUE(poll_after(3s)) << "the pause is over";
  EXPECT_EQ(passes, 2);
}

TEST_F(QELBConnectionWindowTest, AFloodOfConnectionsNeverKeepsOutANewcomerThatAuthenticates) {
  constexpr std::size_t kBound = 16;
  start(Limits{kBound});
  UdpClient listener(rt_->udp_endpoint());
  EXPECT_EQ(listener.ask(connect("N0LIS")), ack());
  EXPECT_EQ(listener.ask(auth(kPass)), ack());

  // Idle connections from four addresses, far more than the bound, in waves; between waves a
  // newcomer from another address links and talks. Each idle newcomer takes the place of the
  // oldest idle connection, never an admitted one.
  std::vector<std::unique_ptr<TcpClient>> flood;
  std::vector<std::unique_ptr<TcpClient>> stations;
  constexpr std::size_t kWave = 24;
  for (std::size_t wave = 0; wave < 8; ++wave) {
    const std::size_t base = flood.size();
    for (std::size_t i = 0; i < kWave; ++i) {
      flood.push_back(std::make_unique<TcpClient>(rt_->tcp_endpoint(), 0, loopback(2 + i % 4)));
    }
    // Every place not held by a station was idle before the wave: the wave's first connections
    // took those places, and its last ones took the places of its own oldest. Once that last
    // displaced one is closed, the whole wave is in.
    const std::size_t places = kBound - stations.size();
    EXPECT_TRUE(flood[base + kWave - places - 1]->closed_by_server()) << wave;
    stations.push_back(admitted_tcp(9));
    EXPECT_TRUE(flood[base + kWave - places]->closed_by_server()) << wave << ": the station took the oldest's place";
    const Wire v = voice("wave-" + std::to_string(wave), kFlagEndOfTransmission);
    stations.back()->send(v);
    EXPECT_EQ(listener.recv(), v) << wave;
  }
  // Every earlier station heard each later one.
  for (std::size_t i = 0; i < stations.size(); ++i) {
    for (std::size_t from = i + 1; from < stations.size(); ++from) {
      EXPECT_EQ(stations[i]->recv(), voice("wave-" + std::to_string(from), kFlagEndOfTransmission));
    }
    EXPECT_EQ(stations[i]->ask(pkt(PacketType::Ping)), ping_answer());
  }

  // Only admitted connections left in the bound: a newcomer is closed at once.
  while (stations.size() < kBound) stations.push_back(admitted_tcp(9));
  ASSERT_TRUE(pending(0));
  TcpClient refused(rt_->tcp_endpoint(), 0, loopback(9));
  EXPECT_TRUE(refused.closed_by_server());
  for (auto& s : stations) EXPECT_EQ(s->ask(pkt(PacketType::Ping)), ping_answer());
}

}  // namespace
}  // namespace corvanta::qelb
