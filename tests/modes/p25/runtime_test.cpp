// The P25 runtime over real UDP on 127.0.0.1: the single-room conformance suite, then what is
// P25's own (short 0xF0 datagrams are voice, unlinks of any length, the poll answer's bytes).

#include "modes/p25/runtime.hpp"

#include <gtest/gtest.h>

#include "modes/frame/room_conformance.hpp"
#include "modes/p25/proto.hpp"

namespace corvanta::p25 {
namespace {

using frame::test::RoomConformance;
using frame::test::RoomProtocol;
using corvanta::testing::Datagram;
using corvanta::testing::eventually;
using UdpStation = corvanta::testing::UdpPeer;

Datagram tagged(std::uint8_t tag, std::string_view rest) {
  Datagram d{tag};
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}
// An opaque voice record: an IMBE-like first byte and a body that differs per record.
Datagram record(std::uint8_t first, std::uint8_t seq, std::size_t size = 22) {
  Datagram d{first};
  for (std::uint8_t i = 0; d.size() < size; ++i) d.push_back(static_cast<std::uint8_t>(seq * 17 + i));
  return d;
}

RoomProtocol p25_protocol() {
  RoomProtocol p;
  p.mode = "p25";
  p.make = [](logging::Logger log, std::string listen, const Clock& clock) -> frame::RoomRuntimeHandle {
    return Runtime(std::move(log), std::move(listen), clock);
  };
  p.poll = [](std::string_view cs) { return tagged(0xF0, cs); };
  p.poll_answer = [](std::string_view cs) { return tagged(0xF0, cs); };
  p.unlink = [](std::string_view cs) { return tagged(0xF1, cs); };
  p.voice = [](std::uint8_t seq) { return record(0x62, seq); };
  p.end_voice = [](std::uint8_t seq) { return record(0x80, seq, 17); };
  p.expiry_counts_disconnect = true;
  p.malformed = {
      {"empty", {}},
      {"201-byte record", Datagram(201, 0x62)},
      {"longer than the read buffer", Datagram(1500, 0x62)},
  };
  return p;
}

INSTANTIATE_TEST_SUITE_P(P25, RoomConformance, ::testing::Values(p25_protocol()), frame::test::PrintProtocol);

class P25RuntimeTest : public frame::test::RuntimeFixture<Runtime> {
 protected:
  void SetUp() override {
    rt_.emplace(log_.logger(), "127.0.0.1:0", clock_);
    start_runtime();
  }
  std::unique_ptr<UdpStation> linked(std::string_view cs) {
    auto s = std::make_unique<UdpStation>(server_);
    EXPECT_EQ(s->ask(tagged(0xF0, cs)), tagged(0xF0, cs));
    return s;
  }
};

TEST_F(P25RuntimeTest, PollAnswerRepeatsTheBytesWhileTheSessionKeepsTheTrimmedCallsign) {
  auto a = std::make_unique<UdpStation>(server_);
  // Bytes beyond the callsign are not answered.
  EXPECT_EQ(a->ask(tagged(0xF0, "  n0call  trailing")), tagged(0xF0, "  n0call  "));
  EXPECT_EQ(rt_->clients().at(0).callsign, "n0call");
}

TEST_F(P25RuntimeTest, ShortPollsAreVoiceAndUnlinksHaveAnyLength) {
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  // Ten bytes from 0xF0 are too short for a poll: a voice record, relayed, never answered.
  const Datagram short_poll = tagged(0xF0, "ACALL    ");
  a->send(short_poll);
  EXPECT_EQ(b->recv(), short_poll);
  EXPECT_TRUE(a->quiet());
  ASSERT_TRUE(eventually([&] { return counters().voice_out == 1; }));
  EXPECT_EQ(counters().voice_in, 1u);

  // 201 bytes from 0xF1 are an unlink, never a parse error.
  a->send(Datagram(201, 0xF1));
  ASSERT_TRUE(eventually([&] { return rt_->snapshot().client_count == 1; }));
  EXPECT_EQ(counters().parse_errors, 0u);
  EXPECT_EQ(counters().disconnects, 1u);
  // And a single 0xF1 byte from B as well.
  b->send(Datagram{0xF1});
  ASSERT_TRUE(eventually([&] { return rt_->snapshot().client_count == 0; }));
}

TEST_F(P25RuntimeTest, RecordsUpToTwoHundredBytesAreRelayedWhole) {
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  for (std::size_t size : {1u, 200u}) {
    const Datagram r = record(0x62, static_cast<std::uint8_t>(size), size);
    a->send(r);
    EXPECT_EQ(b->recv(), r);
  }
}

}  // namespace
}  // namespace corvanta::p25
