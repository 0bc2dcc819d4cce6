// The D-STAR runtime against real UDP stations on 127.0.0.1, on a ManualClock.

#include "modes/dstar/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "dstar_peer.hpp"
#include "modes/frame/runtime_fixture.hpp"
#include "modes/frame/test_writers.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::dstar {
namespace {

using namespace test;

using frame::test::NullWriter;

// The explicit length of 4 keeps the trailing NUL, which a plain literal would lose. After an
// 8-byte callsign and two module letters it makes the 14-byte answer that linked() checks for.
const std::string kAck14 = std::string("ACK\0", 4);

// Starts a fresh runtime for each test. A station's datagrams are handled on the runtime's own
// threads, so a test waits for an effect in one of three ways: it receives a relayed copy, calls
// sync(), or polls a counter with eventually().
class DStarRuntimeTest : public frame::test::RuntimeFixture<Runtime> {
 protected:
  void SetUp() override {
    rt_.emplace(log_.logger(), ListenerConfig{"127.0.0.1:0", "CORKA"}, clock_);
    start_runtime();
    // Comes after start_runtime() because station() aims at server_, and the configured port 0
    // becomes a real port only once the socket is bound.
    syncer_ = station();
  }

  std::unique_ptr<Station> station() { return std::make_unique<Station>(server_); }
  // A station linked with DExtra revision 1 to `module`.
  std::unique_ptr<Station> linked(std::string_view call, char module) {
    auto s = station();
    // ask() waits for the answer, so the session exists when linked() returns. The size check
    // fails on a missing answer as well as on the 11-byte form.
    auto r = s->ask(link(call, 'B', module));
    EXPECT_TRUE(r && r->size() == 14) << (r ? r->size() : 0);
    return s;
  }
  // Everything sent so far (from any station) has been handled.
  void sync() { syncer_->sync(); }
  // Looks the session up by UDP address and not by callsign, so a test still finds a station whose
  // callsign or module has changed.
  std::optional<ClientSnapshot> client(const Station& s) const { return client_at(s.address()); }

  // Has a socket of its own, so that waiting for its answer takes nothing from the queue of a
  // station under test. A sync opens no session, but it does add one to packets_in and to
  // control_in.
  std::unique_ptr<Station> syncer_;
};

TEST_F(DStarRuntimeTest, LinkRequestsAreAcknowledgedPerRevision) {
  auto s = station();
  EXPECT_EQ(s->ask(link("N0CALL", 'B', 'C')), bytes("N0CALL  BC" + kAck14));
  auto c = client(*s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->callsign, "N0CALL");
  EXPECT_EQ(c->protocol, "dextra");
  EXPECT_EQ(c->module, "C");
  EXPECT_EQ(c->connected_at, clock_.wall_now());

  // The same request again only refreshes it.
  clock_.advance(1s);
  EXPECT_EQ(s->ask(link("N0CALL", 'B', 'C')), bytes("N0CALL  BC" + kAck14));
  c = client(*s);
  EXPECT_EQ(c->connected_at, clock_.wall_now() - 1s);
  EXPECT_EQ(c->last_seen_at, clock_.wall_now());
  EXPECT_EQ(counters().connects, 1u);

  // Revision 0 gets the 14-byte form too; "XRF" without 0x0B the 11-byte one.
  auto r0 = station();
  EXPECT_EQ(r0->ask(link("W1AW", 'A', 'D', 0x00)), bytes("W1AW    AD" + kAck14));
  auto xrf = station();
  // The answer is the reflector's callsign padded to 8 bytes, the two module letters in reverse
  // order (the request had B, then C) and a NUL: 8 + 2 + 1 = 11 bytes.
  EXPECT_EQ(xrf->ask(link("XRF123", 'B', 'C', 0x00)), bytes(std::string("CORKA   CB\0", 11)));
  // Waits because a station can have its answer before the write is counted. N0CALL was answered
  // twice and the other two once, which makes four answers but only three connects.
  ASSERT_TRUE(eventually([&] { return counters().control_out == 4; }));
  frame::Counters n = counters();
  EXPECT_EQ(n.control_in, 4u);
  EXPECT_EQ(n.packets_out, 4u);
  EXPECT_EQ(n.connects, 3u);
  EXPECT_EQ(rt_->snapshot().client_count, 3u);
}

TEST_F(DStarRuntimeTest, KeepalivesAndUnlinks) {
  // A keepalive from an address without a session counts only packets_in.
  auto stranger = station();
  stranger->send(keepalive("NOBODY"));
  sync();
  EXPECT_TRUE(stranger->quiet(50ms));
  EXPECT_TRUE(rt_->clients().empty());
  EXPECT_EQ(counters().packets_in, 2u);
  EXPECT_EQ(counters().control_in, 1u);  // the sync

  auto s = linked("N0CALL", 'A');
  clock_.advance(2s);
  s->send(keepalive("N0CALL"));
  sync();
  EXPECT_EQ(client(*s)->last_seen_at, clock_.wall_now());

  // A DExtra unlink is not answered; ours is, also from an address without a session.
  s->send(dextra_unlink("N0CALL", 'B'));
  // There is no sync here: the time spent listening for an answer also lets the runtime handle the
  // unlink before client() reads the session.
  EXPECT_TRUE(s->quiet());
  EXPECT_FALSE(client(*s));
  // The lower-case module of the request comes back in upper case. With no session behind it, this
  // unlink is left out of disconnects below.
  EXPECT_EQ(stranger->ask(own_unlink("NOBODY", 'c')), bytes("DEXUCORKA     C"));
  auto p = station();
  EXPECT_EQ(p->ask(poll("n0poll", 'd')), bytes("DEXOCORKA     D"));
  EXPECT_EQ(client(*p)->callsign, "n0poll");  // the field as sent, trimmed
  EXPECT_EQ(client(*p)->module, "D");
  EXPECT_EQ(p->ask(own_unlink("N0POLL", 'D')), bytes("DEXUCORKA     D"));
  EXPECT_TRUE(rt_->clients().empty());
  frame::Counters n = counters();
  // N0CALL and n0poll each connected and left once. The stranger's keepalive and unlink touch
  // neither counter.
  EXPECT_EQ(n.connects, 2u);
  EXPECT_EQ(n.disconnects, 2u);
}

TEST_F(DStarRuntimeTest, FramesGoToTheOtherStationsOfTheModuleOnly) {
  auto a = linked("ALPHA", 'A');
  auto a2 = linked("ALPHA2", 'A');
  auto b = linked("BRAVO", 'B');

  const Datagram h = header('A', 0x1234);
  a->send(h);
  EXPECT_EQ(a2->recv(), h);
  const Datagram v1 = voice(0x1234, 1);
  a->send(v1);
  EXPECT_EQ(a2->recv(), v1);
  EXPECT_TRUE(b->quiet());
  EXPECT_TRUE(a->quiet(50ms));  // never back to the sender

  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 1u);
  EXPECT_EQ(streams[0].protocol, "dextra");
  EXPECT_EQ(streams[0].module, "A");
  EXPECT_EQ(streams[0].sender_addr, a->address());
  EXPECT_EQ(streams[0].callsign, "ALPHA");
  // The header counts as a frame too: one header and one voice frame make 2.
  EXPECT_EQ(streams[0].frames, 2u);
  EXPECT_EQ(streams[0].header_sig, 0x00000120u);  // bytes 5-8 of the last frame
  // Two frames with one receiver each. Neither the sender nor the station on module B adds a copy.
  ASSERT_TRUE(eventually([&] { return counters().voice_out == 2; }));
  EXPECT_EQ(counters().voice_in, 2u);
  EXPECT_EQ(counters().stream_starts, 1u);

  // Data from an address that never linked: counted and dropped.
  auto stranger = station();
  stranger->send(header('A', 0x7777));
  sync();
  EXPECT_TRUE(a2->quiet(50ms));
  EXPECT_EQ(counters().voice_in, 3u);
  // An unlinked sender's frame is a parse error in this runtime, on top of its place in voice_in.
  EXPECT_EQ(counters().parse_errors, 1u);
}

TEST_F(DStarRuntimeTest, ABusyModuleIsTakenOverThreeSecondsAfterItsLastFrame) {
  auto first = linked("FIRST", 'A');
  auto second = linked("SECOND", 'A');
  auto listener = linked("LISTEN", 'A');

  first->send(header('A', 1));
  EXPECT_EQ(listener->recv(), header('A', 1));
  EXPECT_EQ(second->recv(), header('A', 1));

  // One millisecond short of the limit, so the header is refused. The refusal must not restart the
  // wait: the limit runs from the holder's last accepted frame, which is why 1 ms more is enough
  // below.
  clock_.advance(2999ms);
  second->send(header('A', 2));
  sync();
  EXPECT_TRUE(listener->quiet());
  EXPECT_TRUE(first->quiet(50ms));

  clock_.advance(1ms);
  // At exactly 3000 ms the module can be taken. A voice frame does it without a new header, since
  // its sender already sits on module A.
  second->send(voice(2, 1));
  EXPECT_EQ(listener->recv(), voice(2, 1));
  EXPECT_EQ(first->recv(), voice(2, 1));
  frame::Counters n = counters();
  EXPECT_EQ(n.stream_starts, 2u);
  // The stream that was replaced counts as ended, so two starts go with one end while one stream
  // is still active.
  EXPECT_EQ(n.stream_ends, 1u);
  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 2u);
  EXPECT_EQ(streams[0].callsign, "SECOND");
}

TEST_F(DStarRuntimeTest, AHeaderMovesItsSenderAlsoWhenRefused) {
  auto a = linked("ALPHA", 'A');
  auto b1 = linked("BRAVO1", 'B');
  auto b2 = linked("BRAVO2", 'B');
  b1->send(header('B', 1));
  EXPECT_EQ(b2->recv(), header('B', 1));

  // B is busy: a's header is dropped, but a now sits on B.
  a->send(header('b', 2));
  // A refused header reaches no station, so there is no copy to wait for. The sync proves it was
  // handled before the module is read.
  sync();
  EXPECT_EQ(client(*a)->module, "B");
  EXPECT_TRUE(b2->quiet(50ms));
  // And hears B's traffic there.
  b1->send(voice(1, 1));
  EXPECT_EQ(b2->recv(), voice(1, 1));
  EXPECT_EQ(a->recv(), voice(1, 1));

  // Once B is free its 27-byte voice frames are admitted on B.
  clock_.advance(3s);
  // voice() names no module, so the frame goes to the one its sender sits on. That is B, because
  // of the refused header, although the station linked to A.
  a->send(voice(2, 2));
  EXPECT_EQ(b1->recv(), voice(2, 2));
  EXPECT_EQ(b2->recv(), voice(2, 2));
  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].module, "B");
  EXPECT_EQ(streams[0].sender_addr, a->address());
}

TEST_F(DStarRuntimeTest, TheEndBitEndsTheStreamAfterTheRelay) {
  auto a = linked("ALPHA", 'A');
  auto b = linked("BRAVO", 'A');
  a->send(header('A', 9));
  EXPECT_EQ(b->recv(), header('A', 9));
  // The value 0x45 is the end bit 0x40 together with sequence number 5. The listener must still
  // get this last frame, so the relay may not depend on the stream outliving it.
  a->send(voice(9, 0x45));
  EXPECT_EQ(b->recv(), voice(9, 0x45));
  sync();
  EXPECT_TRUE(rt_->streams().empty());
  EXPECT_EQ(counters().stream_ends, 1u);
  // The clock has not moved since the end bit, so the module is free at once. A voice frame
  // without a header is enough to open stream 2.
  a->send(voice(10, 0));
  EXPECT_EQ(b->recv(), voice(10, 0));
  ASSERT_EQ(rt_->streams().size(), 1u);
  EXPECT_EQ(rt_->streams()[0].id, 2u);
}

TEST_F(DStarRuntimeTest, TheSendersOwnStaleStreamContinues) {
  auto a = linked("ALPHA", 'A');
  auto b = linked("BRAVO", 'A');
  a->send(header('A', 9));
  EXPECT_EQ(b->recv(), header('A', 9));
  // Five seconds is past the takeover limit, but no other station has claimed the module, so the
  // sender keeps stream 1 and its frame count goes from 1 to 2. The room runtimes differ here:
  // they start a new stream after such a pause.
  clock_.advance(5s);
  a->send(voice(9, 1));
  EXPECT_EQ(b->recv(), voice(9, 1));
  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 1u);
  EXPECT_EQ(streams[0].frames, 2u);
  EXPECT_EQ(counters().stream_ends, 0u);
}

TEST_F(DStarRuntimeTest, DataFramesAreReframedWithTheirModule) {
  auto a = linked("ALPHA", 'A');
  auto c = linked("CHARLIE", 'C');
  auto other = linked("OTHER", 'A');
  // The module named in the frame decides who hears it, not the one the sender linked to. The
  // sender moves from A to C, and the station left on A hears nothing.
  a->send(data('c', "payload"));
  EXPECT_EQ(c->recv(), bytes("DEXDCpayload"));
  EXPECT_TRUE(other->quiet());
  EXPECT_EQ(client(*a)->module, "C");
  ASSERT_EQ(rt_->streams().size(), 1u);
  // Taken from bytes 5-8 as for voice, counting from 0: "DEXDC" fills bytes 0 to 4, so the
  // signature is the first four payload bytes with the first one highest.
  EXPECT_EQ(rt_->streams()[0].header_sig, 0x7061796Cu);  // "payl"
}

TEST_F(DStarRuntimeTest, UnlinkingMidTransmissionRemovesTheStreamUncounted) {
  auto a = linked("ALPHA", 'A');
  auto b = linked("BRAVO", 'A');
  a->send(header('A', 1));
  EXPECT_EQ(b->recv(), header('A', 1));
  EXPECT_EQ(rt_->snapshot().stats.active_streams, 1u);
  a->send(dextra_unlink("ALPHA", 'B'));
  sync();
  EXPECT_EQ(rt_->snapshot().stats.active_streams, 0u);
  // A takeover, an end bit and a stale stream each add to stream_ends, but an unlink does not.
  // Starts minus ends can therefore exceed the number of active streams: here it is 1 - 0 against
  // 0.
  EXPECT_EQ(counters().stream_ends, 0u);
  EXPECT_EQ(counters().disconnects, 1u);
}

TEST_F(DStarRuntimeTest, KeepalivesEveryThreeSecondsFromTheTimerThread) {
  auto a = linked("ALPHA", 'A');
  auto b = linked("BRAVO", 'Q');
  clock_.advance(3s);
  // The callsign padded to 8 bytes and a NUL. The explicit length 9 keeps that NUL in the string.
  const Datagram ka = bytes(std::string("CORKA   \0", 9));
  EXPECT_EQ(a->recv_any(), ka);
  EXPECT_EQ(b->recv_any(), ka);
  EXPECT_TRUE(a->quiet());
  // Two link answers and two keepalives: the runtime's own keepalives count as control traffic.
  ASSERT_TRUE(eventually([&] { return counters().control_out == 4; }));
}

TEST_F(DStarRuntimeTest, SilentSessionsExpireAfterThirtySeconds) {
  auto a = linked("ALPHA", 'A');
  auto b = linked("BRAVO", 'A');
  a->send(header('A', 1));
  EXPECT_EQ(b->recv(), header('A', 1));
  // At 29 s both sessions are still within the limit, and the keepalive moves BRAVO's last
  // activity to now. One second later ALPHA has been silent for exactly 30 s and goes, while BRAVO
  // has been silent for 1 s and stays.
  clock_.advance(29s);
  b->send(keepalive("BRAVO"));
  sync();
  rt_->run_cleanup();
  EXPECT_EQ(rt_->clients().size(), 2u);
  EXPECT_TRUE(rt_->streams().empty());  // stale
  clock_.advance(1s);
  rt_->run_cleanup();
  auto clients = rt_->clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].callsign, "BRAVO");
  frame::Counters n = counters();
  EXPECT_EQ(n.session_timeouts, 1u);
  EXPECT_EQ(n.disconnects, 1u);
  // This end comes from the first cleanup, which removed the stale stream. ALPHA's expiry finds no
  // stream left and adds nothing.
  EXPECT_EQ(n.stream_ends, 1u);
}

TEST_F(DStarRuntimeTest, MalformedDatagramsAreCounted) {
  auto a = linked("ALPHA", 'A');
  auto b = linked("BRAVO", 'A');
  Datagram long_header = header('A', 1);
  long_header.push_back(0);
  // The cases include cut-off messages, a data frame without payload and a header one byte too
  // long. A link request with a lower-case station module is refused as well, although headers,
  // data frames and polls accept lower-case module letters.
  const Datagram cases[] = {bytes("DEX"), bytes("DEXPN0CALL"), bytes("DEXDA"), long_header, link("N0CALL", 'b', 'C'),
                            bytes("HELLO, REFLECTOR")};
  for (const Datagram& d : cases) a->send(d);
  sync();
  EXPECT_TRUE(b->quiet());
  EXPECT_TRUE(a->quiet(50ms));
  EXPECT_EQ(counters().parse_errors, 6u);
  EXPECT_TRUE(rt_->streams().empty());
}

TEST_F(DStarRuntimeTest, NewStationsBeyondTheCapGetNoAnswer) {
  auto known = linked("KNOWN", 'A');
  NullWriter null;
  // With KNOWN already linked, 4095 more sessions reach 4096. Each i gives another IP address, so
  // the same callsign and port still make separate sessions.
  for (std::uint32_t i = 0; i < 4095; ++i) {
    rt_->handle_datagram(poll("FILL", 'A'), net::Endpoint::ipv4(0x0A000000u + i, 30001), null);
  }
  ASSERT_EQ(rt_->snapshot().client_count, 4096u);
  auto late = station();
  late->send(poll("LATE", 'A'));
  late->send(link("LATE", 'B', 'A'));
  EXPECT_TRUE(late->quiet(300ms));
  EXPECT_EQ(rt_->snapshot().client_count, 4096u);
  EXPECT_EQ(known->ask(poll("KNOWN", 'A')), bytes("DEXOCORKA     A"));
}

TEST_F(DStarRuntimeTest, SnapshotsAndTheListenFailure) {
  EXPECT_EQ(frame::list_json(rt_->clients()).dump(), "[]");
  EXPECT_EQ(frame::list_json(rt_->streams()).dump(), "[]");
  auto j = rt_->snapshot().to_json();
  // The snapshot shows the configured text, so port 0 stays 0 even though the socket has a real
  // port.
  EXPECT_EQ(j["dextra_listen"], "127.0.0.1:0");
  EXPECT_FALSE(j.contains("listen_addr"));
  EXPECT_TRUE(log_.contains({"\"msg\":\"dstar runtime started\"", "\"dextra_listen\":\"127.0.0.1:0\""}));

  // The running runtime holds this address, so a second one cannot bind it.
  const std::string taken = net::to_text(server_);
  Runtime other(log_.logger(), ListenerConfig{taken, "CORKA"}, clock_);
  auto st = other.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("listen dstar dextra udp \"" + taken + "\": ", 0), 0u) << st.error().message();
  EXPECT_FALSE(other.snapshot().running);

  // Clients sort by protocol, then address.
  auto s1 = linked("ONE", 'A');
  auto s2 = linked("TWO", 'A');
  auto clients = rt_->clients();
  ASSERT_EQ(clients.size(), 2u);
  // The system picks the stations' ports, so either one may sort first. The test compares
  // addresses and not callsigns.
  EXPECT_LT(clients[0].remote_addr, clients[1].remote_addr);

  // Stop ends both threads; sessions survive it.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt_->stop());
  // Measured in real time, because the ManualClock stands still while stop() waits for the
  // threads.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(log_.contains({"\"msg\":\"dstar runtime stopping\""}));
  EXPECT_EQ(rt_->clients().size(), 2u);
  ASSERT_TRUE(rt_->start());
}

}  // namespace
}  // namespace corvanta::dstar
