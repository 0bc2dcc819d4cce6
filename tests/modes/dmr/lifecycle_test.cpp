// Start, Stop, restart, the peer cap and lifetime of the DMR runtime.

#include <gtest/gtest.h>

#include <thread>

#include "dmr_peer.hpp"
#include "modes/dmr/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::dmr {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "another-secret";

Config config_at(std::string listen) { return reflector_config(std::move(listen), "corka", 9, kPassword); }

// A second start() on a running runtime succeeds without binding again. The other runtime asks for
// the port `rt` still holds, so its bind must fail, and the error names the configured address
// before the socket layer's own message.
TEST(DMRLifecycleTest, StartTwiceAndListenFailure) {
  testing::CapturedLog log;
  Runtime rt(log.logger(), config_at("127.0.0.1:0"));
  EXPECT_EQ(std::string(rt.name().begin(), rt.name().end()), "CORKA     ");
  ASSERT_TRUE(rt.start());
  const net::Endpoint first = rt.local_endpoint();
  ASSERT_TRUE(rt.start());
  EXPECT_EQ(rt.local_endpoint(), first);  // one socket
  EXPECT_TRUE(log.contains({"\"msg\":\"dmr runtime started\"", "\"listen\":\"127.0.0.1:0\""}));

  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  Runtime other(log.logger(), config_at(taken));
  auto st = other.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "listen dmr udp \"" + taken + "\": listen udp " + taken + ": bind: address already in use");
  // A failed start leaves the runtime stopped but still reporting its configured address, and
  // stop() on it succeeds.
  auto snap = other.snapshot();
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.listen_address(), taken);
  EXPECT_TRUE(other.stop());

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(log.contains({"\"msg\":\"dmr runtime stopping\""}));
  EXPECT_TRUE(rt.stop());
}

TEST(DMRLifecycleTest, SessionsStreamsAndCountersSurviveARestart) {
  // The clock is never advanced, so no session or stream can time out between the two runs.
  ManualClock clock;
  Runtime rt(logging::Logger(), config_at("127.0.0.1:0"), clock);
  ASSERT_TRUE(rt.start());
  TestPeer a(rt.local_endpoint(), 1001), b(rt.local_endpoint(), 1002);
  a.login(kPassword, "ACALL");
  b.login(kPassword, "BCALL");
  a.send(dmrd(1001, 9, kVoice));
  ASSERT_TRUE(b.recv());
  ASSERT_TRUE(eventually([&] { return rt.snapshot().stats.counters.voice_out == 1; }));

  ASSERT_TRUE(rt.stop());
  auto snap = rt.snapshot();
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.client_count, 2u);
  EXPECT_EQ(snap.stats.active_streams, 1u);
  EXPECT_EQ(snap.stats.counters.voice_out, 1u);
  EXPECT_EQ(rt.clients().size(), 2u);
  EXPECT_EQ(rt.streams().size(), 1u);
  EXPECT_TRUE(rt.local_endpoint().empty());

  // Started again (on a new ephemeral port), configured peers relay without logging in.
  ASSERT_TRUE(rt.start());
  // Only the target changes: the peers keep their own sockets, and with them the source addresses
  // under which they logged in.
  a.retarget(rt.local_endpoint());
  b.retarget(rt.local_endpoint());
  // Sequence 2 with dmrd()'s fixed stream id, so the frame belongs to the stream begun before the
  // stop and stream_starts stays at 1.
  Packet f = dmrd(1001, 9, kVoice, 2);
  a.send(f);
  EXPECT_EQ(b.recv(), relayed(f, 9, 1002));
  EXPECT_TRUE(eventually([&] { return rt.snapshot().stats.counters.voice_out == 2; }));
  snap = rt.snapshot();
  EXPECT_TRUE(snap.running);
  EXPECT_EQ(snap.stats.counters.stream_starts, 1u);  // the same stream continues
  ASSERT_TRUE(rt.stop());
}

TEST(DMRLifecycleTest, StartAndStopRepeated) {
  Runtime rt(logging::Logger(), config_at("127.0.0.1:0"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rt.start()) << i;
    TestPeer p(rt.local_endpoint(), 1);
    // A ping without a login is refused with MSTNAK, which counts as one control reply. Five
    // rounds give the 5 checked at the end, so a restart does not reset the counters.
    EXPECT_EQ(p.ask(ping(1)), nak());
    ASSERT_TRUE(rt.stop()) << i;
    EXPECT_FALSE(rt.snapshot().running);
  }
  EXPECT_EQ(rt.snapshot().stats.counters.control_out, 5u);
}

TEST(DMRLifecycleTest, DroppingARunningRuntimeEndsItsWorker) {
  std::uint16_t port = 0;
  {
    Runtime rt(logging::Logger(), config_at("127.0.0.1:0"));
    ASSERT_TRUE(rt.start());
    port = rt.local_endpoint().port();
    Runtime moved = std::move(rt);  // the handle moves; the worker is untouched
    TestPeer p(moved.local_endpoint(), 1);
    EXPECT_EQ(p.ask(ping(1)), nak());
  }
  // The worker ends by itself and releases the port.
  bool bound = false;
  // The port need not be free as soon as the scope ends, so the bind is tried up to 60 times, 50
  // ms apart, about 3 s in all.
  for (int i = 0; i < 60 && !bound; ++i) {
    bound = net::UdpSocket::bind("127.0.0.1:" + std::to_string(port)).has_value();
    if (!bound) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(bound);
}

// With every place held by an authenticated peer, a newcomer is dropped; known peers are served.
// (Places held by logins still waiting for their key give way instead: abuse_test.cpp.)
TEST(DMRLifecycleTest, PeerCapDropsNewPeersAndServesKnownOnes) {
  Runtime rt(logging::Logger(), config_at("127.0.0.1:0"));
  ASSERT_TRUE(rt.start());
  TestPeer known(rt.local_endpoint(), 42);
  Salt salt = known.request_login();
  ASSERT_EQ(known.ask(rptk(42, known.key_for(salt, kPassword))), ack(42));

  // Fill up to 4096 authenticated sessions without a network.
  MemoryWriter sink;
  for (std::uint16_t i = 1; i < 4096; ++i) {
    const net::Endpoint from = net::Endpoint::ipv4(0x7F000002, i);
    sink.written.clear();
    rt.handle_datagram(rptl(i), from, sink);
    ASSERT_EQ(sink.written.size(), 1u);
    std::copy(sink.written[0].begin() + 6, sink.written[0].end(), salt.begin());
    // The sink still holds the challenge when the key is handled, so the ACK is the last entry,
    // not the first.
    rt.handle_datagram(rptk(i, *AuthDigest(kPassword, salt)), from, sink);
    ASSERT_EQ(sink.written.back(), ack(i));
  }
  ASSERT_EQ(rt.snapshot().client_count, 4096u);

  TestPeer newcomer(rt.local_endpoint(), 43);
  newcomer.send(rptl(43));
  EXPECT_TRUE(newcomer.quiet());
  EXPECT_EQ(known.ask(ping(42)), pong(42));
  // A known peer may log in again at the cap.
  known.request_login();
  auto snap = rt.snapshot();
  EXPECT_EQ(snap.client_count, 4096u);
  EXPECT_EQ(snap.stats.counters.connects, 4097u);  // the newcomer is not counted
  // Two datagrams from the known peer's login, two from each of the 4095 others, then the
  // newcomer's RPTL, the ping and the repeated RPTL: 8195. The dropped RPTL still counts as
  // received.
  EXPECT_EQ(snap.stats.counters.control_in, 2 + 2 * 4095u + 3);
  ASSERT_TRUE(rt.stop());
}

TEST(DMRLifecycleTest, AReplyWhoseWriteFailsChangesNoCounter) {
  Runtime rt(logging::Logger(), config_at("127.0.0.1:0"));
  MemoryWriter failing;
  failing.fail_all = true;
  // The runtime is never started, as handle_datagram() needs only a writer. The datagram and the
  // connect are counted although the answer cannot be written.
  rt.handle_datagram(rptl(7), net::Endpoint::loopback_v4(5000), failing);
  rt.handle_datagram(ping(8), net::Endpoint::loopback_v4(5000), failing);
  auto n = rt.snapshot().stats.counters;
  EXPECT_EQ(n.packets_in, 2u);
  EXPECT_EQ(n.control_in, 2u);
  EXPECT_EQ(n.connects, 1u);
  EXPECT_EQ(n.control_out, 0u);
  EXPECT_EQ(n.packets_out, 0u);

  // The same handler, socket-less, with a writer that works.
  MemoryWriter ok;
  // Answered with a pong rather than MSTNAK because the RPTL above left a session for this
  // address, even though its reply failed.
  rt.handle_datagram(ping(7), net::Endpoint::loopback_v4(5000), ok);
  ASSERT_EQ(ok.written.size(), 1u);
  EXPECT_EQ(ok.written[0], pong(7));
  EXPECT_EQ(rt.snapshot().stats.counters.control_out, 1u);
}

}  // namespace
}  // namespace corvanta::dmr
