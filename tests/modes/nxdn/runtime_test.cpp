// The NXDN runtime over real UDP on 127.0.0.1: the single-room conformance suite, then the
// talk-group rule and the flag bits that are NXDN's own.

#include "modes/nxdn/runtime.hpp"

#include <gtest/gtest.h>

#include "modes/frame/room_conformance.hpp"
#include "modes/nxdn/proto.hpp"

namespace corvanta::nxdn {
namespace {

using frame::test::RoomConformance;
using frame::test::RoomProtocol;
using frame::test::bytes;
using corvanta::testing::Datagram;
using corvanta::testing::eventually;
using UdpStation = corvanta::testing::UdpPeer;
using namespace std::chrono_literals;

constexpr std::uint16_t kTG = 61000;  // 0xEE48

// Built byte by byte, independently of the runtime's own builders.
Datagram control(std::string_view tag, std::string_view callsign10, std::uint16_t tg) {
  Datagram d = bytes(tag);
  d.insert(d.end(), callsign10.begin(), callsign10.end());
  d.push_back(static_cast<std::uint8_t>(tg >> 8));
  d.push_back(static_cast<std::uint8_t>(tg));
  return d;
}
Datagram voice(std::uint16_t dst, std::uint8_t flags, std::uint8_t seq) {
  Datagram d = bytes("NXDND");
  d.insert(d.end(), {0x00, 0x2A, static_cast<std::uint8_t>(dst >> 8), static_cast<std::uint8_t>(dst), flags});
  for (std::uint8_t i = 0; d.size() < 43; ++i) d.push_back(static_cast<std::uint8_t>(seq * 31 + i));
  return d;
}

RoomProtocol nxdn_protocol() {
  RoomProtocol p;
  p.mode = "nxdn";
  p.make = [](logging::Logger log, std::string listen, const Clock& clock) -> frame::RoomRuntimeHandle {
    return Runtime(std::move(log), std::move(listen), kTG, clock);
  };
  p.poll = [](std::string_view cs) { return control("NXDNP", cs, kTG); };
  p.poll_answer = [](std::string_view cs) { return control("NXDNP", cs, kTG); };
  p.unlink = [](std::string_view cs) { return control("NXDNU", cs, kTG); };
  p.voice = [](std::uint8_t seq) { return voice(kTG, 0x01, seq); };
  p.end_voice = [](std::uint8_t seq) { return voice(kTG, 0x09, seq); };
  p.expiry_counts_disconnect = true;
  Datagram short_poll = control("NXDNP", "N0CALL    ", kTG);
  short_poll.pop_back();
  Datagram long_poll = control("NXDNP", "N0CALL    ", kTG);
  long_poll.push_back(0);
  Datagram long_voice = voice(kTG, 0x01, 1);
  long_voice.push_back(0);
  Datagram short_voice = voice(kTG, 0x01, 1);
  short_voice.pop_back();
  Datagram short_unlink = control("NXDNU", "N0CALL    ", kTG);
  short_unlink.pop_back();
  p.malformed = {
      {"16-byte poll", short_poll},
      {"18-byte poll", long_poll},
      {"16-byte unlink", short_unlink},
      {"44-byte voice", long_voice},
      {"42-byte voice", short_voice},
      {"tag only", bytes("NXDN")},
      {"unknown tag", control("NXDNX", "N0CALL    ", kTG)},
      {"empty", {}},
      {"longer than the read buffer", Datagram(700, 'N')},
  };
  return p;
}

INSTANTIATE_TEST_SUITE_P(NXDN, RoomConformance, ::testing::Values(nxdn_protocol()), frame::test::PrintProtocol);

class NXDNRuntimeTest : public frame::test::RuntimeFixture<Runtime> {
 protected:
  void SetUp() override {
    rt_.emplace(log_.logger(), "127.0.0.1:0", kTG, clock_);
    start_runtime();
  }
  std::unique_ptr<UdpStation> linked(std::string_view cs) {
    auto s = std::make_unique<UdpStation>(server_);
    EXPECT_EQ(s->ask(control("NXDNP", cs, kTG)), control("NXDNP", cs, kTG));
    return s;
  }
  void sync(UdpStation& s) { ASSERT_TRUE(s.ask(control("NXDNP", "SYNC      ", kTG))); }
};

TEST_F(NXDNRuntimeTest, PollAnswerRepeatsTheCallsignBytesUnchanged) {
  auto a = std::make_unique<UdpStation>(server_);
  const std::string_view raw("n0call \0  ", 10);
  EXPECT_EQ(a->ask(control("NXDNP", raw, kTG)), control("NXDNP", raw, kTG));
  EXPECT_EQ(rt_->clients().at(0).callsign, std::string("n0call \0", 8));
}

TEST_F(NXDNRuntimeTest, AnotherTalkGroupIsNotServed) {
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  auto other = std::make_unique<UdpStation>(server_);
  const frame::Counters before = counters();

  // A poll on another talk group: no answer, no session, nothing counted but the datagram.
  other->send(control("NXDNP", "OTHER     ", 4000));
  EXPECT_TRUE(other->quiet());
  // An unlink on another talk group leaves the session in place.
  a->send(control("NXDNU", "ACALL     ", 4000));
  sync(*b);
  EXPECT_EQ(rt_->snapshot().client_count, 2u);
  frame::Counters n = counters();
  EXPECT_EQ(n.packets_in, before.packets_in + 3);
  EXPECT_EQ(n.control_in, before.control_in + 1);  // the sync only
  EXPECT_EQ(n.connects, before.connects);
  EXPECT_EQ(n.disconnects, 0u);

  // Voice for another talk group, or not a group call: refreshes the sender, relays nothing,
  // opens no stream.
  clock_.advance(10s);
  a->send(voice(4000, 0x01, 1));
  a->send(voice(kTG, 0x00, 2));
  a->send(voice(kTG, 0x08, 3));  // an end flag without the group bit
  sync(*b);
  EXPECT_TRUE(b->quiet());
  n = counters();
  EXPECT_EQ(n.voice_in, 3u);
  EXPECT_EQ(n.voice_out, 0u);
  EXPECT_EQ(n.stream_starts, 0u);
  EXPECT_EQ(n.parse_errors, 0u);
  for (const auto& c : rt_->clients()) {
    if (c.callsign == "ACALL") {
      EXPECT_EQ(c.last_seen_at, clock_.wall_now());
    }
  }

  // Any flags with the group bit, to the talk group, are relayed unchanged.
  a->send(voice(kTG, 0xF1, 4));
  EXPECT_EQ(b->recv(), voice(kTG, 0xF1, 4));
}

TEST_F(NXDNRuntimeTest, EndFlagWithGroupBitIsRelayedAndEndsTheStream) {
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  a->send(voice(kTG, 0x09, 1));
  EXPECT_EQ(b->recv(), voice(kTG, 0x09, 1));
  ASSERT_TRUE(eventually([&] { return counters().stream_ends == 1; }));
  EXPECT_EQ(counters().stream_starts, 1u);
  EXPECT_TRUE(rt_->streams().empty());
}

}  // namespace
}  // namespace corvanta::nxdn
