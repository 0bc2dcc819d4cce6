#pragma once
// What every single-room reflector (NXDN, P25, YSF) must do, written once and run against each
// mode over real UDP on 127.0.0.1 with a ManualClock: linking by poll and the poll answer,
// relay to every other linked station and never back, takeover after 3 s, end marks, unlink,
// expiry, malformed input, the peer cap, restart. A mode's test file describes its protocol in
// a RoomProtocol and instantiates the suite with it; its own departures get tests of their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "modes/frame/room_runtime.hpp"
#include "modes/frame/runtime_fixture.hpp"
#include "modes/frame/test_writers.hpp"
#include "testing/loopback_port.hpp"
#include "testing/temp_dir.hpp"
#include "testing/udp_peer.hpp"

namespace corvanta::frame::test {

using corvanta::testing::Datagram;
using corvanta::testing::eventually;
using UdpStation = corvanta::testing::UdpPeer;
using namespace std::chrono_literals;

struct RoomProtocol {
  std::string mode;  // "nxdn": the texts name it
  std::function<RoomRuntimeHandle(logging::Logger, std::string listen, const Clock&)> make;
  std::function<Datagram(std::string_view callsign10)> poll;
  std::function<Datagram(std::string_view callsign10)> poll_answer;  // what the reflector sends back
  std::function<Datagram(std::string_view callsign10)> unlink;
  std::function<Datagram(std::uint8_t seq)> voice;      // relayable, not the last of its transmission
  std::function<Datagram(std::uint8_t seq)> end_voice;  // relayable and the last
  bool expiry_counts_disconnect = true;
  std::vector<std::pair<std::string, Datagram>> malformed;  // parse errors, never answered
};

inline Datagram bytes(std::string_view s) { return Datagram(s.begin(), s.end()); }

inline std::string PrintProtocol(const ::testing::TestParamInfo<RoomProtocol>& info) { return info.param.mode; }

class RoomConformance : public RuntimeFixture<RoomRuntimeHandle, ::testing::TestWithParam<RoomProtocol>> {
 protected:
  const RoomProtocol& P() const { return GetParam(); }

  void start() {
    rt_.emplace(P().make(log_.logger(), "127.0.0.1:0", clock_));
    start_runtime();
  }

  std::unique_ptr<UdpStation> station() { return std::make_unique<UdpStation>(server_); }
  // A station that has polled and had its answer.
  std::unique_ptr<UdpStation> linked(std::string_view callsign10) {
    auto s = station();
    EXPECT_EQ(s->ask(P().poll(callsign10)), P().poll_answer(callsign10));
    return s;
  }
  // A poll round trip: everything the station sent before has been handled when it returns.
  void sync(UdpStation& s, std::string_view callsign10) { ASSERT_EQ(s.ask(P().poll(callsign10)), P().poll_answer(callsign10)); }

  std::optional<RoomClientSnapshot> client(const UdpStation& s) const { return client_at(s.address()); }
};

TEST_P(RoomConformance, PollLinksAndIsAnswered) {
  start();
  auto a = station();
  EXPECT_EQ(a->ask(P().poll(" acall    ")), P().poll_answer(" acall    "));
  auto c = client(*a);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->callsign, "acall");  // trimmed, letter case kept
  EXPECT_EQ(c->connected_at, clock_.wall_now());
  ASSERT_TRUE(eventually([&] { return counters().control_out == 1; }));
  Counters n = counters();
  EXPECT_EQ(n.packets_in, 1u);
  EXPECT_EQ(n.control_in, 1u);
  EXPECT_EQ(n.packets_out, 1u);
  EXPECT_EQ(n.connects, 1u);

  // A later poll renames the station and keeps its connect time.
  const WallTime connected = clock_.wall_now();
  clock_.advance(5s);
  sync(*a, "N0CALL    ");
  c = client(*a);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->callsign, "N0CALL");
  EXPECT_EQ(c->connected_at, connected);
  EXPECT_EQ(c->last_seen_at, clock_.wall_now());
  EXPECT_EQ(counters().connects, 1u);
  EXPECT_EQ(rt_->snapshot().client_count, 1u);
}

TEST_P(RoomConformance, RelayGoesToEveryOtherLinkedStationAndNeverBack) {
  start();
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  auto c = linked("CCALL     ");
  auto stranger = station();

  for (std::uint8_t seq = 1; seq <= 3; ++seq) {
    a->send(P().voice(seq));
    EXPECT_EQ(b->recv(), P().voice(seq));
    EXPECT_EQ(c->recv(), P().voice(seq));
  }
  EXPECT_TRUE(a->quiet());
  EXPECT_TRUE(stranger->quiet());

  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 1u);
  EXPECT_EQ(streams[0].sender_addr, a->address());
  EXPECT_EQ(streams[0].callsign, "ACALL");
  EXPECT_EQ(streams[0].frames, 3u);
  ASSERT_TRUE(eventually([&] { return counters().voice_out == 6; }));
  Counters n = counters();
  EXPECT_EQ(n.voice_in, 3u);
  EXPECT_EQ(n.packets_out, 3u + 6u);  // three poll answers, six copies
  EXPECT_EQ(n.stream_starts, 1u);
  EXPECT_EQ(rt_->snapshot().stats.active_streams, 1u);
}

TEST_P(RoomConformance, VoiceFromAStationThatNeverPolledIsOnlyCounted) {
  start();
  auto a = linked("ACALL     ");
  auto stranger = station();
  stranger->send(P().voice(1));
  sync(*a, "ACALL     ");
  EXPECT_TRUE(a->quiet());
  Counters n = counters();
  EXPECT_EQ(n.voice_in, 1u);
  EXPECT_EQ(n.voice_out, 0u);
  EXPECT_EQ(n.parse_errors, 0u);
  EXPECT_EQ(n.stream_starts, 0u);
  EXPECT_FALSE(client(*stranger));
}

TEST_P(RoomConformance, ASecondStationTakesTheRoomOverThreeSecondsAfterTheLastFrame) {
  start();
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  auto c = linked("CCALL     ");
  a->send(P().voice(1));
  ASSERT_EQ(c->recv(), P().voice(1));
  ASSERT_TRUE(b->recv());

  clock_.advance(1s);
  b->send(P().voice(2));  // the room is A's
  EXPECT_TRUE(c->quiet());
  EXPECT_TRUE(a->quiet());
  EXPECT_EQ(counters().voice_in, 2u);

  clock_.advance(1999ms);  // 2.999 s after A's last frame: still A's
  b->send(P().voice(3));
  EXPECT_TRUE(c->quiet());
  clock_.advance(1ms);
  b->send(P().voice(4));
  EXPECT_EQ(c->recv(), P().voice(4));
  EXPECT_EQ(a->recv(), P().voice(4));
  EXPECT_TRUE(b->quiet());

  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 2u);
  EXPECT_EQ(streams[0].sender_addr, b->address());
  EXPECT_EQ(streams[0].callsign, "BCALL");
  EXPECT_EQ(streams[0].frames, 1u);
  Counters n = counters();
  EXPECT_EQ(n.stream_ends, 1u);
  EXPECT_EQ(n.stream_starts, 2u);

  // A pause of 3 s inside B's own transmission starts a new stream too.
  clock_.advance(3s);
  b->send(P().voice(5));
  ASSERT_EQ(c->recv(), P().voice(5));
  streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 3u);
  EXPECT_EQ(counters().stream_ends, 2u);
}

TEST_P(RoomConformance, EndMarkIsRelayedThenEndsTheTransmission) {
  start();
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  a->send(P().voice(1));
  ASSERT_EQ(b->recv(), P().voice(1));

  // Another station's end mark while A holds the room is refused like any of its frames.
  b->send(P().end_voice(2));
  EXPECT_TRUE(a->quiet());
  ASSERT_EQ(rt_->streams().size(), 1u);

  a->send(P().end_voice(3));
  EXPECT_EQ(b->recv(), P().end_voice(3));
  ASSERT_TRUE(eventually([&] { return counters().stream_ends == 1; }));
  EXPECT_TRUE(rt_->streams().empty());

  // The room is free at once: B may talk without waiting 3 s.
  b->send(P().voice(4));
  EXPECT_EQ(a->recv(), P().voice(4));
  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 2u);
  EXPECT_EQ(counters().stream_starts, 2u);
}

TEST_P(RoomConformance, UnlinkLeavesAndEndsTheRoomStream) {
  start();
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  a->send(P().voice(1));
  ASSERT_TRUE(b->recv());

  a->send(P().unlink("ACALL     "));
  EXPECT_TRUE(a->quiet());  // never answered
  sync(*b, "BCALL     ");
  EXPECT_FALSE(client(*a));
  EXPECT_TRUE(rt_->streams().empty());
  Counters n = counters();
  EXPECT_EQ(n.disconnects, 1u);
  EXPECT_EQ(n.stream_ends, 1u);
  const std::uint64_t control_in = n.control_in;

  // An unlinked station's voice goes nowhere; an unlink of an unknown address only counts.
  a->send(P().voice(2));
  a->send(P().unlink("ACALL     "));
  sync(*b, "BCALL     ");
  EXPECT_TRUE(b->quiet());
  n = counters();
  EXPECT_EQ(n.control_in, control_in + 2);  // the unlink and the sync poll
  EXPECT_EQ(n.disconnects, 1u);
  EXPECT_EQ(n.voice_out, 1u);
}

TEST_P(RoomConformance, SilentStationsAndStreamsExpire) {
  start();
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  a->send(P().voice(1));
  ASSERT_TRUE(b->recv());

  clock_.advance(60s);
  sync(*b, "BCALL     ");  // B stays alive
  clock_.advance(60s);     // A silent for 120 s, B for 60 s
  ASSERT_TRUE(eventually([&] { return rt_->snapshot().client_count == 1; }));

  auto snap = rt_->snapshot();
  EXPECT_EQ(snap.stats.active_streams, 0u);
  EXPECT_EQ(snap.stats.counters.session_timeouts, 1u);
  EXPECT_EQ(snap.stats.counters.disconnects, P().expiry_counts_disconnect ? 1u : 0u);
  EXPECT_EQ(snap.stats.counters.stream_ends, 1u);
  EXPECT_FALSE(client(*a));
  EXPECT_TRUE(client(*b));

  // A expired: its voice is no longer relayed until it polls again.
  a->send(P().voice(2));
  EXPECT_TRUE(b->quiet());
  sync(*a, "ACALL     ");
  a->send(P().voice(3));
  EXPECT_EQ(b->recv(), P().voice(3));
}

TEST_P(RoomConformance, MalformedDatagramsAreCountedAndNeverAnswered) {
  start();
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  for (const auto& [name, d] : P().malformed) {
    a->send(d);
    EXPECT_TRUE(a->quiet(50ms)) << name;
    EXPECT_TRUE(b->quiet(1ms)) << name;
  }
  sync(*a, "ACALL     ");
  Counters n = counters();
  EXPECT_EQ(n.parse_errors, P().malformed.size());
  EXPECT_EQ(n.voice_in, 0u);
  EXPECT_EQ(n.control_in, 3u);  // the two links and the sync
  EXPECT_EQ(rt_->snapshot().client_count, 2u);
}

TEST_P(RoomConformance, PeerCapDropsNewStationsAndServesKnownOnes) {
  start();
  auto known = linked("KNOWN     ");
  // Fill up to 4096 sessions without a network.
  MemoryWriter sink;
  for (std::uint16_t i = 1; i < 4096; ++i) {
    rt_->handle_datagram(P().poll("FILLER    "), net::Endpoint::ipv4(0x7F000002, i), sink);
  }
  ASSERT_EQ(rt_->snapshot().client_count, 4096u);
  ASSERT_EQ(sink.written.size(), 4095u);

  auto newcomer = station();
  newcomer->send(P().poll("NEWCOMER  "));
  EXPECT_TRUE(newcomer->quiet());
  sync(*known, "KNOWN     ");
  // The known station still talks to the room: the fillers get its voice.
  known->send(P().voice(1));
  ASSERT_TRUE(eventually([&] { return counters().voice_out == 4095; }));
  auto n = counters();
  EXPECT_EQ(rt_->snapshot().client_count, 4096u);
  EXPECT_EQ(n.connects, 4096u);            // the newcomer is not counted
  EXPECT_EQ(n.control_in, 1u + 4095 + 2);  // its poll is
  EXPECT_FALSE(client(*newcomer));
}

TEST_P(RoomConformance, AReplyWhoseWriteFailsChangesNoCounter) {
  RoomRuntimeHandle rt = P().make(logging::Logger(), "127.0.0.1:0", clock_);
  MemoryWriter failing;
  failing.fail_all = true;
  rt.handle_datagram(P().poll("ACALL     "), net::Endpoint::loopback_v4(5000), failing);
  auto n = rt.snapshot().stats.counters;
  EXPECT_EQ(n.packets_in, 1u);
  EXPECT_EQ(n.control_in, 1u);
  EXPECT_EQ(n.connects, 1u);
  EXPECT_EQ(n.control_out, 0u);
  EXPECT_EQ(n.packets_out, 0u);
  // Without a network and without a start: the handler works on a stopped runtime too.
  MemoryWriter ok;
  rt.handle_datagram(P().poll("ACALL     "), net::Endpoint::loopback_v4(5000), ok);
  ASSERT_EQ(ok.written.size(), 1u);
  EXPECT_EQ(ok.written[0], P().poll_answer("ACALL     "));
  EXPECT_EQ(rt.snapshot().stats.counters.control_out, 1u);
}

TEST_P(RoomConformance, StartTwiceStopAndStartAgainKeepsEverything) {
  // A fixed port, so that the stations find the runtime again after the restart.
  const std::string listen = "127.0.0.1:" + std::to_string(corvanta::testing::FreeUDPPort());
  rt_.emplace(P().make(log_.logger(), listen, clock_));
  ASSERT_TRUE(rt_->start());
  server_ = rt_->local_endpoint();
  EXPECT_TRUE(rt_->start());  // already running: no error, one socket
  EXPECT_EQ(rt_->local_endpoint(), server_);
  EXPECT_TRUE(log_.contains({"\"msg\":\"" + P().mode + " runtime started\"", "\"listen\":\"" + listen + "\""}));
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  a->send(P().voice(1));
  ASSERT_TRUE(b->recv());
  ASSERT_TRUE(eventually([&] { return counters().voice_out == 1; }));
  const Counters before = counters();

  ASSERT_TRUE(rt_->stop());
  EXPECT_TRUE(rt_->stop());
  EXPECT_TRUE(log_.contains({"\"msg\":\"" + P().mode + " runtime stopping\""}));
  auto snap = rt_->snapshot();
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.listen_address(), listen);
  EXPECT_EQ(snap.client_count, 2u);
  EXPECT_EQ(snap.stats.counters.voice_out, before.voice_out);
  EXPECT_EQ(rt_->streams().size(), 1u);

  ASSERT_TRUE(rt_->start());
  ASSERT_EQ(rt_->local_endpoint(), server_);
  // The stations are served without a new poll, and the stream carries on.
  a->send(P().voice(2));
  EXPECT_EQ(b->recv(), P().voice(2));
  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 1u);
  EXPECT_EQ(streams[0].frames, 2u);
  EXPECT_EQ(counters().packets_in, before.packets_in + 1);
}

TEST_P(RoomConformance, ListenFailureNamesTheModeAndTheAddress) {
  corvanta::testing::HeldUDPPort held;
  ASSERT_TRUE(held.held());
  const std::string addr = "127.0.0.1:" + std::to_string(held.port());
  RoomRuntimeHandle rt = P().make(logging::Logger(), addr, clock_);
  auto st = rt.start();
  ASSERT_FALSE(st);
  const std::string prefix = "listen " + P().mode + " udp \"" + addr + "\": ";
  EXPECT_EQ(st.error().message().substr(0, prefix.size()), prefix) << st.error().message();
  EXPECT_GT(st.error().message().size(), prefix.size());
  auto snap = rt.snapshot();
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.listen_address(), addr);
  EXPECT_TRUE(rt.stop());
}

TEST_P(RoomConformance, EmptyRuntimeReportsEmptyLists) {
  RoomRuntimeHandle rt = P().make(logging::Logger(), "127.0.0.1:0", clock_);
  EXPECT_EQ(list_json(rt.clients()).dump(), "[]");
  EXPECT_EQ(list_json(rt.streams()).dump(), "[]");
  EXPECT_EQ(rt.snapshot().to_json().dump(),
            "{\"running\":false,\"listen_addr\":\"127.0.0.1:0\",\"client_count\":0,\"stats\":{\"packets_in\":0,"
            "\"packets_out\":0,\"control_in\":0,\"control_out\":0,\"voice_in\":0,\"voice_out\":0,\"active_streams\":0,"
            "\"stream_starts\":0,\"stream_ends\":0,\"connects\":0,\"disconnects\":0,\"session_timeouts\":0,"
            "\"parse_errors\":0}}");
}

}  // namespace corvanta::frame::test
