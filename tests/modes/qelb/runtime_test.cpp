// The QELB runtime against real UDP and TCP clients on 127.0.0.1, on a ManualClock.

#include "modes/qelb/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "core/text.hpp"
#include "qelb_client.hpp"
#include "testing/eventually.hpp"
#include "testing/loopback_port.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::qelb {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::string_view kPass = "room-passphrase-7";

Config local_config(std::string passphrase = "") {
  Config c;
  c.udp_listen_addr = "127.0.0.1:0";
  c.tcp_listen_addr = "127.0.0.1:0";
  c.name = "CORKA";
  c.shared_passphrase = std::move(passphrase);
  return c;
}

using corvanta::testing::eventually;

class QELBRuntimeTest : public ::testing::Test {
 protected:
  void start(Config c = local_config(), Limits limits = {}) {
    rt_ = std::make_unique<Runtime>(log_.logger(), std::move(c), clock_, limits);
    ASSERT_TRUE(rt_->start());
    udp_ = rt_->udp_endpoint();
    tcp_ = rt_->tcp_endpoint();
    ASSERT_FALSE(udp_.empty());
    ASSERT_FALSE(tcp_.empty());
  }
  void TearDown() override {
    if (rt_) {
      EXPECT_TRUE(rt_->stop());
    }
  }
  std::unique_ptr<UdpClient> udp_client(bool admit = true) {
    auto c = std::make_unique<UdpClient>(udp_);
    EXPECT_EQ(c->ask(connect()), ack());
    if (admit && !rt_->config().shared_passphrase.empty()) {
      EXPECT_EQ(c->ask(auth(kPass)), ack());
    }
    return c;
  }
  std::unique_ptr<TcpClient> tcp_client(bool admit = true) {
    auto c = std::make_unique<TcpClient>(tcp_);
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(c->ask(connect()), ack());
    if (admit && !rt_->config().shared_passphrase.empty()) {
      EXPECT_EQ(c->ask(auth(kPass)), ack());
    }
    return c;
  }
  frame::Counters counters() const { return rt_->snapshot().stats.counters; }
  std::optional<ClientSnapshot> client(std::string_view transport, const std::string& addr) const {
    for (auto& c : rt_->clients()) {
      if (c.transport == transport && c.remote_addr == addr) return c;
    }
    return std::nullopt;
  }

  ManualClock clock_;
  testing::CapturedLog log_;
  std::unique_ptr<Runtime> rt_;
  net::Endpoint udp_, tcp_;
};

TEST_F(QELBRuntimeTest, ConnectWithoutPassphraseAdmitsAtOnce) {
  start();
  UdpClient u(udp_);
  EXPECT_EQ(u.ask(connect(" n0cor ")), ack());
  TcpClient t(tcp_);
  EXPECT_EQ(t.ask(connect("k1abc")), ack());
  EXPECT_EQ(t.ask(auth("anything")), ack());  // no passphrase: any Auth is accepted

  auto clients = rt_->clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].transport, "tcp");
  EXPECT_EQ(clients[0].callsign, "K1ABC");
  EXPECT_EQ(clients[0].remote_addr, t.addr());
  EXPECT_TRUE(clients[0].authed);
  EXPECT_EQ(clients[1].transport, "udp");
  EXPECT_EQ(clients[1].callsign, "N0COR");
  EXPECT_TRUE(clients[1].authed);
  auto j = clients[1].to_json();
  EXPECT_EQ(j.begin().key(), "callsign");
  EXPECT_EQ(std::prev(j.end()).key(), "authed");

  // A reply is counted once it has been written, which may be just after the client has it.
  EXPECT_TRUE(eventually([&] { return counters().packets_out == 3; }));
  const frame::Counters c = counters();
  EXPECT_EQ(c.connects, 2u);
  EXPECT_EQ(c.control_in, 3u);
  EXPECT_EQ(c.control_out, 3u);

  // A second Connect with a blank callsign keeps the first one.
  EXPECT_EQ(u.ask(connect("")), ack());
  EXPECT_EQ(client("udp", u.addr())->callsign, "N0COR");
  EXPECT_EQ(counters().connects, 2u);
}

TEST_F(QELBRuntimeTest, PassphraseAdmission) {
  start(local_config(std::string(" ") + std::string(kPass) + " "));  // stored trimmed by the runtime
  UdpClient u(udp_);
  u.send(auth(kPass));
  EXPECT_TRUE(u.silent());  // no session: no answer
  EXPECT_EQ(u.ask(connect()), ack());
  EXPECT_FALSE(client("udp", u.addr())->authed);

  EXPECT_EQ(u.ask(voice()), auth_required());
  EXPECT_EQ(u.ask(auth(std::string(kPass) + " ")), auth_failed());  // the payload is not trimmed
  EXPECT_EQ(u.ask(auth("")), auth_failed());
  EXPECT_FALSE(client("udp", u.addr())->authed);
  EXPECT_EQ(counters().auth_rejects, 3u);

  clock_.advance(1s);  // a wrong guess backs its host off for a second
  EXPECT_EQ(u.ask(auth(kPass)), ack());
  EXPECT_TRUE(client("udp", u.addr())->authed);
  EXPECT_EQ(u.ask(auth("wrong")), auth_failed());  // admission is never withdrawn
  EXPECT_TRUE(client("udp", u.addr())->authed);

  TcpClient t(tcp_);
  EXPECT_EQ(t.ask(connect()), ack());
  EXPECT_EQ(t.ask(voice()), auth_required());
  clock_.advance(1s);
  EXPECT_EQ(t.ask(auth(kPass)), ack());
  EXPECT_EQ(counters().auth_rejects, 5u);
}

TEST_F(QELBRuntimeTest, PingPongAndUnknownTypes) {
  start();
  UdpClient stranger(udp_);
  stranger.send(pkt(PacketType::Ping));
  EXPECT_TRUE(stranger.silent());  // no session, no answer
  auto u = udp_client();
  auto t = tcp_client();
  EXPECT_EQ(u->ask(pkt(PacketType::Ping)), ping_answer());
  EXPECT_EQ(t->ask(pkt(PacketType::Ping)), ping_answer());
  u->send(pkt(PacketType::Pong));
  u->send(pkt(PacketType::Ack));
  u->send(pkt(static_cast<PacketType>(0)));
  u->send(pkt(static_cast<PacketType>(200)));
  EXPECT_TRUE(u->silent());
  EXPECT_TRUE(eventually([&] { return counters().control_in == 9; }));
  EXPECT_EQ(counters().parse_errors, 0u);
}

TEST_F(QELBRuntimeTest, VoiceIsRelayedAcrossTransportsNeverToSenderOrUnadmitted) {
  start(local_config(std::string(kPass)));
  auto u = udp_client();
  auto t1 = tcp_client();
  auto t2 = tcp_client();
  auto outsider = tcp_client(false);

  const Wire v = voice("udp-voice-1");
  u->send(v);
  EXPECT_EQ(t1->recv(), v);  // byte for byte what was sent, behind its length
  EXPECT_EQ(t2->recv(), v);
  EXPECT_TRUE(u->silent());
  EXPECT_TRUE(outsider->silent());
  EXPECT_TRUE(eventually([&] { return counters().voice_out == 2; }));
  frame::Counters c = counters();
  EXPECT_EQ(c.voice_in, 1u);
  EXPECT_EQ(c.stream_starts, 1u);

  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 1u);
  EXPECT_EQ(streams[0].sender_key, u->key());
  EXPECT_EQ(streams[0].callsign, "N0COR");
  EXPECT_EQ(streams[0].frames, 1u);

  const Wire end = voice_end("udp-end");
  u->send(end);
  EXPECT_EQ(t1->recv(), end);
  EXPECT_EQ(t2->recv(), end);
  EXPECT_TRUE(eventually([&] { return rt_->streams().empty(); }));
  EXPECT_EQ(counters().stream_ends, 1u);

  // And back: TCP to UDP and to the other TCP client.
  const Wire back = voice("tcp-voice", kFlagEndOfTransmission);
  t1->send(back);
  EXPECT_EQ(u->recv(), back);
  EXPECT_EQ(t2->recv(), back);
  EXPECT_TRUE(t1->silent());
  EXPECT_TRUE(outsider->silent());
  EXPECT_TRUE(eventually([&] { return counters().stream_ends == 2 && counters().voice_out == 6; }));
  c = counters();
  EXPECT_EQ(c.stream_starts, 2u);
  EXPECT_EQ(c.packets_out, c.voice_out + c.control_out);
}

TEST_F(QELBRuntimeTest, OneRoomStreamWithoutTakeover) {
  start();
  auto a = udp_client();
  auto b = tcp_client();
  auto listener = udp_client();

  a->send(voice("a1"));
  EXPECT_EQ(listener->recv(), voice("a1"));
  EXPECT_EQ(b->recv(), voice("a1"));
  b->send(voice("b1"));  // the room is A's: dropped without reply
  EXPECT_TRUE(listener->silent());
  EXPECT_TRUE(a->silent());

  // Silence does not free the room at the next frame...
  clock_.advance(10s);
  b->send(voice("b2"));
  EXPECT_TRUE(listener->silent());
  EXPECT_EQ(counters().voice_in, 3u);
  EXPECT_EQ(rt_->streams().at(0).sender_key, a->key());

  // ...only the cleanup does, once the room has been silent for 3 s.
  rt_->run_cleanup();
  EXPECT_TRUE(rt_->streams().empty());
  EXPECT_EQ(counters().stream_ends, 1u);
  b->send(voice("b3"));
  EXPECT_EQ(listener->recv(), voice("b3"));
  ASSERT_EQ(rt_->streams().size(), 1u);
  EXPECT_EQ(rt_->streams()[0].id, 2u);

  // After an end of transmission the next sender starts the next stream at once.
  b->send(voice_end("b4"));
  EXPECT_EQ(listener->recv(), voice_end("b4"));
  a->send(voice("a2"));
  EXPECT_EQ(listener->recv(), voice("a2"));
  EXPECT_EQ(rt_->streams().at(0).id, 3u);
}

TEST_F(QELBRuntimeTest, DisconnectAndConnectionEndCountOnce) {
  start();
  auto holder = tcp_client();
  auto other = tcp_client();
  auto u = udp_client();
  holder->send(voice("x"));
  EXPECT_EQ(u->recv(), voice("x"));

  holder->send(pkt(PacketType::Disconnect));
  EXPECT_TRUE(holder->closed_by_server());
  EXPECT_TRUE(eventually([&] { return rt_->open_connections() == 1; }));
  frame::Counters c = counters();
  EXPECT_EQ(c.disconnects, 1u);  // not again when its reader ends
  EXPECT_EQ(c.stream_ends, 1u);
  EXPECT_FALSE(client("tcp", holder->addr()));

  const std::string gone = other->addr();
  other->close();
  EXPECT_TRUE(eventually([&] { return !client("tcp", gone); }));
  EXPECT_EQ(counters().disconnects, 2u);

  // A UDP Disconnect removes its session.
  u->send(pkt(PacketType::Disconnect));
  EXPECT_TRUE(eventually([&] { return rt_->clients().empty(); }));
  EXPECT_EQ(counters().disconnects, 3u);
}

TEST_F(QELBRuntimeTest, ExpiryClosesTheConnectionWithoutCountingADisconnect) {
  start();
  auto t = tcp_client();
  auto u = udp_client();
  clock_.advance(119s);
  EXPECT_EQ(u->ask(pkt(PacketType::Ping)), ping_answer());  // refreshes u only
  clock_.advance(1s);
  rt_->run_cleanup();
  EXPECT_TRUE(t->closed_by_server());
  EXPECT_FALSE(client("tcp", t->addr()));
  EXPECT_TRUE(client("udp", u->addr()));
  frame::Counters c = counters();
  EXPECT_EQ(c.session_timeouts, 1u);
  EXPECT_EQ(c.disconnects, 0u);
  EXPECT_TRUE(eventually([&] { return rt_->open_connections() == 0; }));
  EXPECT_EQ(counters().disconnects, 0u);
}

TEST_F(QELBRuntimeTest, StreamFramingAndBadInput) {
  start();
  auto listener = udp_client();
  TcpClient t(tcp_);
  // Two packets in one segment are both handled; one sent a byte at a time once it is whole.
  Wire two = *EncodeTCPFrame(connect());
  Wire ping = *EncodeTCPFrame(pkt(PacketType::Ping));
  two.insert(two.end(), ping.begin(), ping.end());
  t.send_raw(two);
  EXPECT_EQ(t.recv(), ack());
  EXPECT_EQ(t.recv(), ping_answer());
  Wire v = *EncodeTCPFrame(voice("byte-by-byte"));
  for (std::uint8_t b : v) {
    t.send_raw(Wire{b});
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(listener->recv(), voice("byte-by-byte"));

  // A packet that does not parse is counted and the connection stays.
  Wire bad = voice("bad");
  bad[0] = 'X';
  t.send(bad);
  t.send(Wire(5, 0));  // a frame too short for a packet
  EXPECT_EQ(t.ask(pkt(PacketType::Ping)), ping_answer());
  EXPECT_EQ(counters().parse_errors, 2u);

  // A framing error closes that connection alone.
  TcpClient zero(tcp_);
  EXPECT_EQ(zero.ask(connect()), ack());
  zero.send_raw(Wire{0x00, 0x00});
  EXPECT_TRUE(zero.closed_by_server());
  TcpClient huge(tcp_);
  huge.send_raw(Wire{0x10, 0x21});  // 4129
  EXPECT_TRUE(huge.closed_by_server());
  EXPECT_EQ(counters().parse_errors, 4u);
  EXPECT_EQ(t.ask(pkt(PacketType::Ping)), ping_answer());
  EXPECT_TRUE(eventually([&] { return !client("tcp", zero.addr()); }));

  // Oversized and truncated datagrams.
  UdpClient u(udp_);
  Wire big = pkt(PacketType::Voice, "", std::string(4096, 'v'));
  big.push_back(0);  // 4129 bytes: read as its first 4128, which then disagree with nothing...
  u.send(big);       // ...but the length field says 4096 and 4128 bytes arrive: it parses.
  Wire cut = connect();
  cut.pop_back();
  u.send(cut);
  EXPECT_TRUE(eventually([&] { return counters().parse_errors == 5; }));
  EXPECT_EQ(counters().voice_in, 2u);  // the cut-off 4129-byte datagram was a whole packet
}

TEST_F(QELBRuntimeTest, AWriteCutShortEndsThatConnectionOnly) {
  start();
  auto speaker = udp_client();
  auto reader = tcp_client();
  auto stuck = std::make_unique<TcpClient>(tcp_, 2048);  // never reads
  EXPECT_EQ(stuck->ask(connect("STUCK")), ack());
  const std::string stuck_addr = stuck->addr();

  // Full-size frames until the stuck client's buffers are full and a write to it runs out of
  // time part-way: the reflector must end that connection rather than leave it mid-frame.
  const Wire big = voice(std::string(kMaxPayload, 'v'));
  std::size_t sent = 0;
  for (; sent < 2000 && client("tcp", stuck_addr); ++sent) {
    speaker->send(big);
    ASSERT_EQ(reader->recv(5s), big) << sent;  // whole frames keep reaching the reading client
  }
  EXPECT_FALSE(client("tcp", stuck_addr));
  EXPECT_EQ(counters().disconnects, 1u);
  speaker->send(voice_end("after"));
  EXPECT_EQ(reader->recv(5s), voice_end("after"));
}

TEST_F(QELBRuntimeTest, ConnectionsBeyondTheBoundTakeThePlaceOfIdleOnesOrAreClosedAtOnce) {
  start(local_config(), Limits{4});
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<TcpClient>(tcp_));
  EXPECT_TRUE(eventually([&] { return rt_->pending_connections() == 4; }));
  // Each newcomer takes the place of the oldest connection that has not linked, and links.
  std::vector<std::unique_ptr<TcpClient>> linked;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    linked.push_back(tcp_client());
    EXPECT_TRUE(idle[i]->closed_by_server()) << i;
  }
  EXPECT_EQ(rt_->pending_connections(), 0u);
  // With every place linked, a newcomer is closed at once and the linked keep talking.
  TcpClient refused(tcp_);
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_TRUE(eventually([&] { return rt_->open_connections() == 4; }));
  for (auto& l : linked) EXPECT_EQ(l->ask(pkt(PacketType::Ping)), ping_answer());
  // UDP clients keep talking; a freed slot is usable again.
  auto u = udp_client();
  EXPECT_EQ(u->ask(pkt(PacketType::Ping)), ping_answer());
  linked.pop_back();
  EXPECT_TRUE(eventually([&] { return rt_->open_connections() == 3; }));
  auto t = tcp_client();
  EXPECT_EQ(t->ask(pkt(PacketType::Ping)), ping_answer());
}

TEST_F(QELBRuntimeTest, StopLeavesOnlyUdpSessions) {
  start();
  auto u = udp_client();
  auto t = tcp_client();
  TcpClient silent(tcp_);
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(eventually([&] { return rt_->open_connections() == 2; }));

  EXPECT_TRUE(rt_->stop());
  EXPECT_FALSE(rt_->snapshot().running);
  EXPECT_EQ(rt_->open_connections(), 0u);
  auto clients = rt_->clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].transport, "udp");
  EXPECT_TRUE(t->closed_by_server());
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_EQ(counters().disconnects, 1u);
  EXPECT_TRUE(rt_->udp_endpoint().empty());

  // Started again, the UDP session is served without a new Connect.
  ASSERT_TRUE(rt_->start());
  UdpClient again(rt_->udp_endpoint());
  EXPECT_EQ(counters().connects, 2u);
  EXPECT_TRUE(rt_->stop());
  EXPECT_TRUE(rt_->stop());
}

TEST(QELBStartTest, RefusalsAndRollback) {
  ManualClock clock;
  testing::CapturedLog log;
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no udp", [](Config& c) { c.udp_listen_addr.clear(); }, "qelb udp and tcp listen addresses are required"},
      {"no tcp", [](Config& c) { c.tcp_listen_addr.clear(); }, "qelb udp and tcp listen addresses are required"},
      {"dtls without key",
       [](Config& c) {
         c.dtls_listen_addr = "127.0.0.1:0";
         c.cert_file = "/tmp/cert.pem";
       },
       "qelb cert_file and key_file are required when tls, dtls, or wss listen addresses are configured"},
  };
  for (const Case& c : cases) {
    Config cfg = local_config();
    c.change(cfg);
    Runtime rt(log.logger(), cfg, clock);
    auto st = rt.start();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_FALSE(rt.snapshot().running);
  }

  // The TCP address is in use: the UDP socket opened before it is closed again.
  testing::HeldPort tcp_taken(SOCK_STREAM, INADDR_LOOPBACK, 0);
  const std::uint16_t udp_port = testing::FreeUDPPort();
  Config cfg = local_config();
  cfg.udp_listen_addr = "127.0.0.1:" + std::to_string(udp_port);
  cfg.tcp_listen_addr = "127.0.0.1:" + std::to_string(tcp_taken.port());
  Runtime rt(log.logger(), cfg, clock);
  auto st = rt.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen qelb tcp " + quote(cfg.tcp_listen_addr) + ": listen tcp " +
                                      cfg.tcp_listen_addr + ": bind: address already in use");
  EXPECT_FALSE(rt.snapshot().running);
  EXPECT_EQ(rt.snapshot().listen_address("tcp_listen"), cfg.tcp_listen_addr);
  EXPECT_TRUE(testing::HeldUDPPort(INADDR_LOOPBACK, udp_port).held());  // rolled back

  // A later listener whose address is in use: the start fails after UDP and TCP, and closes
  // both (the last opened first).
  testing::HeldPort ws_taken(SOCK_STREAM, INADDR_LOOPBACK, 0);
  const std::uint16_t tcp_port = testing::FreeTCPPort();
  Config ws = local_config();
  ws.udp_listen_addr = "127.0.0.1:" + std::to_string(udp_port);
  ws.tcp_listen_addr = "127.0.0.1:" + std::to_string(tcp_port);
  ws.ws_listen_addr = "127.0.0.1:" + std::to_string(ws_taken.port());
  ws.shared_passphrase = "unused-here-1";
  Runtime rt_ws(log.logger(), ws, clock);
  st = rt_ws.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen qelb ws " + quote(ws.ws_listen_addr) + ": listen tcp " + ws.ws_listen_addr +
                                      ": bind: address already in use");
  EXPECT_FALSE(rt_ws.snapshot().running);
  EXPECT_TRUE(testing::HeldUDPPort(INADDR_LOOPBACK, udp_port).held());
  EXPECT_TRUE(testing::HeldPort(SOCK_STREAM, INADDR_LOOPBACK, tcp_port).held());

  // DTLS is not served by this build: the start says so instead of running without it.
  Config dtls = local_config();
  dtls.dtls_listen_addr = "127.0.0.1:0";
  dtls.cert_file = "unused";
  dtls.key_file = "unused";
  Runtime rt_dtls(log.logger(), dtls, clock);
  EXPECT_FALSE(rt_dtls.start());

  // Start twice opens once; the log names all six addresses.
  Runtime ok(log.logger(), local_config(), clock);
  ASSERT_TRUE(ok.start());
  const net::Endpoint first = ok.udp_endpoint();
  ASSERT_TRUE(ok.start());
  EXPECT_EQ(ok.udp_endpoint(), first);
  EXPECT_TRUE(log.contains({"\"msg\":\"qelb runtime started\"", "\"udp_listen\":\"127.0.0.1:0\"", "\"wss_listen\":\"\""}));
  auto snap = ok.snapshot().to_json();
  EXPECT_EQ(snap.dump(), "{\"running\":true,\"udp_listen\":\"127.0.0.1:0\",\"tcp_listen\":\"127.0.0.1:0\","
                         "\"tls_listen\":\"\",\"dtls_listen\":\"\",\"ws_listen\":\"\",\"wss_listen\":\"\","
                         "\"client_count\":0,\"stats\":{\"packets_in\":0,\"packets_out\":0,\"control_in\":0,"
                         "\"control_out\":0,\"voice_in\":0,\"voice_out\":0,\"active_streams\":0,"
                         "\"stream_starts\":0,\"stream_ends\":0,\"connects\":0,\"disconnects\":0,"
                         "\"session_timeouts\":0,\"parse_errors\":0,\"auth_rejects\":0}}");
  EXPECT_TRUE(ok.stop());
  EXPECT_TRUE(log.contains({"\"msg\":\"qelb runtime stopping\""}));
}

}  // namespace
}  // namespace corvanta::qelb
