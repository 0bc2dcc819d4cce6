// The M17 runtime against real UDP peers on 127.0.0.1, on a ManualClock.

#include "modes/m17/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "m17_peer.hpp"
#include "modes/frame/runtime_fixture.hpp"
#include "modes/frame/test_writers.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::m17 {
namespace {

using namespace test;
using namespace std::chrono_literals;

using frame::test::NullWriter;

// Fixture for a running M17 runtime. start() puts the Runtime into rt_, so a test calls it before
// anything else. Peers use real sockets while time moves only through clock_, so a test has to
// wait for the runtime before it looks at its state: recv() waits for a relayed frame, sync()
// covers datagrams that bring no answer, and eventually() polls the counters of sent datagrams,
// because receiving a datagram does not prove that its counter has been raised yet.
class M17RuntimeTest : public frame::test::RuntimeFixture<Runtime> {
 protected:
  // Port 0 lets the system choose a free port. The callsign is in lower case with blanks around it
  // on purpose: the replies are expected to carry COR17.
  void start(std::vector<std::string> modules = {"A", "B"}) {
    rt_.emplace(log_.logger(), Config{"127.0.0.1:0", " cor17 ", std::move(modules)}, clock_);
    start_runtime();
  }

  std::unique_ptr<Peer> peer() { return std::make_unique<Peer>(server_); }
  // Returns a peer whose CONN, or LSTN when listen_only is set, has been acknowledged. Each call
  // makes a new Peer, and sessions are looked up by its address, not by the callsign.
  std::unique_ptr<Peer> connected(std::string_view call, char module, bool listen_only = false) {
    auto p = peer();
    EXPECT_EQ(p->ask(listen_only ? lstn(call, module) : conn(call, module)), ackn());
    return p;
  }
  // Empty when the peer's address has no session.
  std::optional<ClientSnapshot> client(const Peer& p) const { return client_at(p.address()); }
};

TEST(M17ModulesTest, NamesAreNormalisedAndNoneLeftMeansAll) {
  // Names are trimmed and put in upper case; "xy" is longer than one character and "7" is no
  // letter, so both are dropped.
  EXPECT_EQ(EnabledModules({"b", " c ", "xy", "7"}), "BC");
  EXPECT_EQ(EnabledModules({"xy"}), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(EnabledModules({}), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // Duplicates collapse after the change of case, and the result is in alphabetical order rather
  // than in the order given.
  EXPECT_EQ(EnabledModules({"C", "c", "A"}), "AC");
  // Never started: modules and callsign are already normalised once the object is constructed.
  Runtime rt(testing::CapturedLog().logger(), Config{"127.0.0.1:0", " m17-ref ", {"b"}});
  EXPECT_EQ(rt.modules(), "B");
  EXPECT_EQ(rt.callsign(), callsign("M17-REF"));
}

TEST_F(M17RuntimeTest, ConnectIsAcknowledgedAndABadOrDisabledModuleRefused) {
  start();
  auto p = peer();
  // The module in a datagram is taken as it stands, so a lower-case letter is refused although the
  // configuration accepts one.
  EXPECT_EQ(p->ask(conn("N0CALL", 'a')), nack());
  EXPECT_EQ(p->ask(conn("N0CALL", '1')), nack());
  EXPECT_EQ(p->ask(conn("N0CALL", 'C')), nack());  // a letter, but not enabled
  EXPECT_TRUE(rt_->clients().empty());

  EXPECT_EQ(p->ask(conn("N0CALL", 'B')), ackn());
  auto c = client(*p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->callsign, "N0CALL");
  EXPECT_EQ(c->module, "B");
  EXPECT_FALSE(c->listen_only);
  EXPECT_EQ(c->connected_at, clock_.wall_now());

  // A refused connect leaves the existing session as it was.
  EXPECT_EQ(p->ask(conn("OTHER", 'Z')), nack());
  EXPECT_EQ(client(*p)->callsign, "N0CALL");

  // Five connects, each answered once: four NACKs and one ACKN.
  ASSERT_TRUE(eventually([&] { return counters().control_out == 5; }));
  frame::Counters n = counters();
  EXPECT_EQ(n.packets_in, 5u);
  EXPECT_EQ(n.control_in, 5u);
  EXPECT_EQ(n.packets_out, 5u);
  EXPECT_EQ(n.connects, 1u);
  EXPECT_EQ(rt_->snapshot().client_count, 1u);
  // Comparing the dumped text fixes the names and the order of the fields as well as their values.
  EXPECT_EQ(rt_->snapshot().stats.to_json().dump(),
            R"({"packets_in":5,"packets_out":5,"control_in":5,"control_out":5,"voice_in":0,"voice_out":0,)"
            R"("packet_data_in":0,"packet_data_out":0,"active_streams":0,"stream_starts":0,"stream_ends":0,)"
            R"("connects":1,"disconnects":0,"session_timeouts":0,"parse_errors":0})");
}

TEST_F(M17RuntimeTest, ReconnectMovesThePeerAndLeavesItsStream) {
  start();
  auto a = connected("ALPHA", 'A');
  auto listener = connected("LISTEN", 'A');
  auto on_b = connected("BRAVO", 'B');
  // Moves time away from the first connect, so that the connected_at check below can tell a
  // renewed session from the old one.
  clock_.advance(1s);
  a->send(stream_frame(1, 0));
  EXPECT_EQ(listener->recv(), stream_frame(1, 0));

  EXPECT_EQ(a->ask(conn("ALPHA", 'B')), ackn());
  auto c = client(*a);
  EXPECT_EQ(c->module, "B");
  EXPECT_EQ(c->connected_at, clock_.wall_now());
  // Three first connects and the reconnect, which counts like a new one.
  EXPECT_EQ(counters().connects, 4u);
  // Its voice now goes to B; the stream on A stays until it is stale or ended.
  a->send(stream_frame(2, 0));
  EXPECT_EQ(on_b->recv(), stream_frame(2, 0));
  EXPECT_TRUE(listener->quiet());
  auto streams = rt_->streams();
  // One sender now has a stream on each module, because the reconnect did not end the one on A.
  ASSERT_EQ(streams.size(), 2u);
}

TEST_F(M17RuntimeTest, StreamFramesGoToTheModulesOtherPeersOnly) {
  start();
  auto a = connected("ALPHA", 'A');
  auto a2 = connected("ALPHA2", 'A');
  auto listener = connected("LISTEN", 'A', true);
  auto b = connected("BRAVO", 'B');

  const Datagram f0 = stream_frame(0x1234, 0);
  a->send(f0);
  EXPECT_EQ(a2->recv(), f0);
  EXPECT_EQ(listener->recv(), f0);
  EXPECT_TRUE(b->quiet());
  EXPECT_TRUE(a->quiet(50ms));  // never back to the sender

  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  // The runtime numbers streams itself, starting at 1; the 0x1234 from the frame is not used as
  // the id.
  EXPECT_EQ(streams[0].id, 1u);
  EXPECT_EQ(streams[0].sender_addr, a->address());
  // The name comes from the session: the frame itself names N0CALL as its source.
  EXPECT_EQ(streams[0].callsign, "ALPHA");
  EXPECT_EQ(streams[0].module, "A");
  EXPECT_EQ(streams[0].frames, 1u);
  // One frame in and two out, to ALPHA2 and the listener.
  ASSERT_TRUE(eventually([&] { return counters().voice_out == 2; }));
  EXPECT_EQ(counters().voice_in, 1u);
  EXPECT_EQ(counters().stream_starts, 1u);

  // A listen-only peer is never admitted: counted, nothing relayed, its session not refreshed.
  clock_.advance(1s);
  listener->send(stream_frame(0x9999, 0));
  listener->send(packet_frame("from a listener"));
  // Synchronised through a, not through the listener, because a PING from the listener would
  // refresh its session and spoil the last_seen_at check below.
  a->sync();
  EXPECT_TRUE(a2->quiet());
  EXPECT_TRUE(a->quiet(50ms));
  EXPECT_EQ(client(*listener)->last_seen_at, clock_.wall_now() - 1s);
  EXPECT_EQ(counters().voice_in, 2u);
  EXPECT_EQ(counters().packet_data_in, 1u);
  EXPECT_EQ(counters().packet_data_out, 0u);
  EXPECT_EQ(rt_->streams().size(), 1u);

  // A frame from an address without a session is counted and dropped.
  auto stranger = peer();
  stranger->send(stream_frame(0x7777, 0));
  // A PING is answered without a session, so even a stranger can use it to wait.
  stranger->sync();
  EXPECT_TRUE(a2->quiet(50ms));
  EXPECT_EQ(counters().voice_in, 3u);

  // The sender's admitted frames refresh its session.
  clock_.advance(1s);
  a->send(stream_frame(0x1234, 1));
  EXPECT_EQ(a2->recv(), stream_frame(0x1234, 1));
  EXPECT_EQ(client(*a)->last_seen_at, clock_.wall_now());
}

TEST_F(M17RuntimeTest, ABusyModuleIsTakenOverThreeSecondsAfterItsLastFrame) {
  start();
  auto first = connected("FIRST", 'A');
  auto second = connected("SECOND", 'A');
  auto listener = connected("LISTEN", 'A', true);

  first->send(stream_frame(1, 0));
  EXPECT_EQ(listener->recv(), stream_frame(1, 0));
  EXPECT_EQ(second->recv(), stream_frame(1, 0));

  // One millisecond short of the limit the module still belongs to FIRST, and the frame from
  // SECOND is dropped without an answer.
  clock_.advance(2999ms);
  second->send(stream_frame(2, 0));
  second->sync();
  EXPECT_TRUE(listener->quiet());
  EXPECT_TRUE(first->quiet(50ms));

  clock_.advance(1ms);
  // Now exactly 3000 ms have passed since the last frame of FIRST, which is enough. The frame that
  // takes the module over is itself relayed, and a stream may begin at a frame number other than
  // 0.
  second->send(stream_frame(2, 1));
  EXPECT_EQ(listener->recv(), stream_frame(2, 1));
  EXPECT_EQ(first->recv(), stream_frame(2, 1));
  frame::Counters n = counters();
  EXPECT_EQ(n.stream_starts, 2u);
  // The takeover ends the stale stream, though FIRST never sent a last frame.
  EXPECT_EQ(n.stream_ends, 1u);
  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 2u);
  EXPECT_EQ(streams[0].callsign, "SECOND");
}

TEST_F(M17RuntimeTest, TheLastFrameIsRelayedThenEndsTheStream) {
  start();
  auto a = connected("ALPHA", 'A');
  auto b = connected("BRAVO", 'A');
  a->send(stream_frame(5, 0));
  EXPECT_EQ(b->recv(), stream_frame(5, 0));
  a->send(last_frame(5, 1));
  EXPECT_EQ(b->recv(), last_frame(5, 1));
  // The relayed copy alone does not show that the stream has been removed, so wait until the frame
  // is fully handled.
  a->sync();
  EXPECT_TRUE(rt_->streams().empty());
  EXPECT_EQ(counters().stream_ends, 1u);
  // The module is free at once for anyone.
  b->send(stream_frame(6, 0));
  EXPECT_EQ(a->recv(), stream_frame(6, 0));
  ASSERT_EQ(rt_->streams().size(), 1u);
  EXPECT_EQ(rt_->streams()[0].id, 2u);
}

TEST_F(M17RuntimeTest, PacketDataIsRelayedBesideAStream) {
  start();
  auto a = connected("ALPHA", 'A');
  auto b = connected("BRAVO", 'A');
  auto listener = connected("LISTEN", 'A', true);
  auto other = connected("OTHER", 'B');
  a->send(stream_frame(5, 0));
  EXPECT_EQ(b->recv(), stream_frame(5, 0));
  EXPECT_EQ(listener->recv(), stream_frame(5, 0));

  // B talks packet data while A holds the module's stream.
  const Datagram pd = packet_frame("\x05hello");
  b->send(pd);
  EXPECT_EQ(a->recv(), pd);
  EXPECT_EQ(listener->recv(), pd);
  EXPECT_TRUE(other->quiet());
  EXPECT_TRUE(b->quiet(50ms));
  // Two copies, to ALPHA and the listener: neither the sender nor the peer on module B gets one.
  ASSERT_TRUE(eventually([&] { return counters().packet_data_out == 2; }));
  frame::Counters n = counters();
  EXPECT_EQ(n.packet_data_in, 1u);
  // Packet data opens no stream and does not disturb the one that is running.
  EXPECT_EQ(n.stream_starts, 1u);
  EXPECT_EQ(rt_->streams().size(), 1u);
  EXPECT_EQ(rt_->snapshot().stats.to_json()["packet_data_out"], 2u);
}

TEST_F(M17RuntimeTest, MalformedDatagramsAreCountedAndNeverAnswered) {
  start();
  auto a = connected("ALPHA", 'A');
  auto b = connected("BRAVO", 'A');
  Datagram long_frame = stream_frame(1, 0);
  long_frame.push_back(0);
  Datagram bad_packet = packet_frame("data");
  bad_packet.back() ^= 1;
  Datagram bad_packet_header = packet_frame("data");
  bad_packet_header[33] ^= 1;
  // In order: too short for a magic, a CONN without its full callsign and module, an unknown
  // magic, a stream frame one byte too long, a wrong second CRC, a wrong first CRC, and an
  // oversized datagram.
  const Datagram cases[] = {bytes("M1"),     bytes("CONN12345"), bytes("HELO"),      long_frame,
                            bad_packet, bad_packet_header, Datagram(1025, 'x')};
  for (const Datagram& d : cases) a->send(d);
  a->sync();
  EXPECT_TRUE(b->quiet());
  EXPECT_TRUE(a->quiet(50ms));
  frame::Counters n = counters();
  EXPECT_EQ(n.parse_errors, 7u);
  // The overlong stream frame counts as a parse error and not as voice.
  EXPECT_EQ(n.voice_in, 0u);
  EXPECT_TRUE(rt_->streams().empty());
}

// Two hotspots behind the gateway most of them use: it writes the reflector's name into the
// destination (bytes 6-11) of every stream frame after the frame's CRC was computed, and leaves
// the CRC as it was. Such frames are relayed exactly as received, CRC included.
TEST_F(M17RuntimeTest, FramesWhoseDestinationChangedAfterTheirCRCAreRelayedByteForByte) {
  start();
  auto a = connected("HOTSPOT1", 'A');
  auto b = connected("HOTSPOT2", 'A');
  auto listener = connected("LISTEN", 'A', true);
  // Overwrites the destination in a finished frame and leaves the CRC alone, so the two no longer
  // match.
  auto as_gateway_sends = [](Datagram f) {
    const CallsignBytes dst = callsign("COR17 A");
    std::copy(dst.begin(), dst.end(), f.begin() + 6);
    return f;
  };
  struct Turn {
    Peer* from;
    Peer* to;
    std::uint16_t sid;
  };
  const Turn turns[] = {{a.get(), b.get(), 0x0A0A}, {b.get(), a.get(), 0x0B0B}};
  for (const Turn& t : turns) {
    for (std::uint16_t fn = 0; fn < 6; ++fn) {
      // Frames 0 to 4 are ordinary and frame 5 carries the end bit. That frees the module, so the
      // other hotspot can start its turn without the clock moving.
      const Datagram f = as_gateway_sends(fn < 5 ? stream_frame(t.sid, fn) : last_frame(t.sid, fn));
      // Guards the premise: with a matching CRC the test would pass without showing anything.
      ASSERT_NE(crc(f.data(), 52), (f[52] << 8) | f[53]);
      t.from->send(f);
      EXPECT_EQ(t.to->recv(), f) << t.sid << " " << fn;
      EXPECT_EQ(listener->recv(), f) << t.sid << " " << fn;
    }
    t.from->sync();
    EXPECT_TRUE(rt_->streams().empty());
  }
  // Two turns of six frames, each sent to two receivers: 2 * 6 * 2 = 24.
  ASSERT_TRUE(eventually([&] { return counters().voice_out == 24; }));
  frame::Counters n = counters();
  EXPECT_EQ(n.voice_in, 12u);
  EXPECT_EQ(n.parse_errors, 0u);
  EXPECT_EQ(n.stream_starts, 2u);
  EXPECT_EQ(n.stream_ends, 2u);
}

TEST_F(M17RuntimeTest, ControlMessagesFromAnyone) {
  start();
  auto stranger = peer();
  const CallsignBytes odd{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // decodes to no valid callsign
  EXPECT_EQ(stranger->ask(ping(odd)), pong(odd));
  stranger->send(pong(odd));
  stranger->send(ackn());
  stranger->send(nack());
  // A DISC is answered and counted as a disconnect even without a session. The answer carries the
  // callsign of the runtime, not that of the sender.
  EXPECT_EQ(stranger->ask(disc("NOBODY")), with_callsign("DISC", callsign("COR17")));
  // Only the PING and the DISC are answered; PONG, ACKN and NACK are counted on the way in and
  // bring no reply.
  ASSERT_TRUE(eventually([&] { return counters().control_out == 2; }));
  frame::Counters n = counters();
  EXPECT_EQ(n.control_in, 5u);
  EXPECT_EQ(n.disconnects, 1u);
  EXPECT_EQ(n.connects, 0u);
  EXPECT_TRUE(rt_->clients().empty());

  // A known peer's PING and PONG refresh it; DISC removes it and ends its stream.
  auto a = connected("ALPHA", 'A');
  auto b = connected("BRAVO", 'A');
  a->send(stream_frame(1, 0));
  EXPECT_EQ(b->recv(), stream_frame(1, 0));
  clock_.advance(2s);
  a->send(pong(callsign("ALPHA")));
  a->sync();
  EXPECT_EQ(client(*a)->last_seen_at, clock_.wall_now());
  EXPECT_EQ(a->ask(disc("ALPHA")), with_callsign("DISC", callsign("COR17")));
  EXPECT_FALSE(client(*a));
  EXPECT_TRUE(rt_->streams().empty());
  n = counters();
  EXPECT_EQ(n.disconnects, 2u);
  // DISC alone ended the stream, as no last frame was sent.
  EXPECT_EQ(n.stream_ends, 1u);
}

TEST_F(M17RuntimeTest, KeepalivesGoToEverySessionEveryFiveSeconds) {
  start();
  auto a = connected("ALPHA", 'A');
  auto listener = connected("LISTEN", 'B', true);
  // Moving the clock is what makes the keepalive due; no real time has to pass.
  clock_.advance(5s);
  const Datagram keepalive = with_callsign("PING", callsign("COR17"));
  EXPECT_EQ(a->recv(), keepalive);
  EXPECT_EQ(listener->recv(), keepalive);
  EXPECT_TRUE(a->quiet());
  // Two ACKNs from connecting and one PING for each of the two sessions, whatever their module and
  // whether or not they only listen.
  ASSERT_TRUE(eventually([&] { return counters().control_out == 4; }));
}

TEST_F(M17RuntimeTest, SessionsExpireAfterSixtySilentSeconds) {
  start();
  auto a = connected("ALPHA", 'A');
  auto b = connected("BRAVO", 'A');
  clock_.advance(1s);
  a->send(stream_frame(1, 0));
  EXPECT_EQ(b->recv(), stream_frame(1, 0));
  // BRAVO's silence runs from its connect: the frame relayed to it after one second does not count
  // as a sign of life.
  clock_.advance(58s);  // b silent for 59 s, a for 58 s
  rt_->run_cleanup();
  EXPECT_EQ(rt_->clients().size(), 2u);
  EXPECT_TRUE(rt_->streams().empty());  // stale after 3 s
  EXPECT_EQ(counters().stream_ends, 1u);

  // BRAVO reaches exactly 60 s and is removed, while ALPHA, at 59 s, stays.
  clock_.advance(1s);
  rt_->run_cleanup();
  auto clients = rt_->clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].callsign, "ALPHA");
  frame::Counters n = counters();
  EXPECT_EQ(n.session_timeouts, 1u);
  EXPECT_EQ(n.disconnects, 0u);  // M17 counts the timeout alone
}

TEST_F(M17RuntimeTest, NewPeersBeyondTheCapGetNoAnswer) {
  start();
  auto known = connected("KNOWN", 'A');
  NullWriter null;
  // With KNOWN this makes 4096 sessions. The connects are handed straight to the runtime with a
  // writer that needs no socket; each address differs, so each is a new peer although all share
  // one callsign.
  for (std::uint32_t i = 0; i < 4095; ++i) {
    const net::Endpoint from = net::Endpoint::ipv4(0x0A000000u + i, 17000);
    rt_->handle_datagram(conn("FILL", 'A'), from, null);
  }
  ASSERT_EQ(rt_->snapshot().client_count, 4096u);
  auto late = peer();
  late->send(conn("LATE", 'A'));
  // Not even a NACK is sent, so silence is all there is to check.
  EXPECT_TRUE(late->quiet(300ms));
  EXPECT_EQ(rt_->snapshot().client_count, 4096u);
  // A known peer is still served, also when it connects again.
  known->sync();
  EXPECT_EQ(known->ask(conn("KNOWN", 'B')), ackn());
  // KNOWN, the 4095 fillers and KNOWN's reconnect. The refused LATE is not counted, and the
  // reconnect reuses its session, so the cap does not stop it.
  EXPECT_EQ(counters().connects, 4097u);
}

TEST_F(M17RuntimeTest, EmptyListsAndAListenAddressInUse) {
  start();
  EXPECT_EQ(frame::list_json(rt_->clients()).dump(), "[]");
  EXPECT_EQ(frame::list_json(rt_->streams()).dump(), "[]");
  // The address the first runtime really listens on, with the port the system chose, so the second
  // start must fail.
  const std::string taken = net::to_text(server_);
  Runtime other(log_.logger(), Config{taken, "COR17", {}}, clock_);
  auto st = other.start();
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix; the text after it depends on the system.
  EXPECT_EQ(st.error().message().rfind("listen m17 udp \"" + taken + "\": ", 0), 0u) << st.error().message();
  EXPECT_FALSE(other.snapshot().running);
  EXPECT_EQ(other.snapshot().listen_address(), taken);
  // The log shows the address as configured, still with port 0.
  EXPECT_TRUE(log_.contains({"\"msg\":\"m17 runtime started\"", "\"listen\":\"127.0.0.1:0\""}));
}

}  // namespace
}  // namespace corvanta::m17
