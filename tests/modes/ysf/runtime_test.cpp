// The YSF runtime over real UDP on 127.0.0.1: the single-room conformance suite, then what is
// YSF's own (the status reply to anyone, information messages, a blank poll keeping the
// callsign).

#include "modes/ysf/runtime.hpp"

#include <gtest/gtest.h>

#include "modes/frame/room_conformance.hpp"
#include "modes/ysf/proto.hpp"

namespace corvanta::ysf {
namespace {

using frame::test::RoomConformance;
using frame::test::RoomProtocol;
using frame::test::bytes;
using corvanta::testing::Datagram;
using corvanta::testing::eventually;
using UdpStation = corvanta::testing::UdpPeer;

// The callsign is appended as given, with no padding or trimming, so the caller decides the
// datagram's length: a 4-byte tag plus ten characters makes the 14 bytes of a well-formed poll or
// unlink, and nine characters make the 13-byte malformed ones.
Datagram tagged(std::string_view tag, std::string_view callsign10) {
  Datagram d = bytes(tag);
  d.insert(d.end(), callsign10.begin(), callsign10.end());
  return d;
}
// A 155-byte data frame: tag, gateway and source callsigns, then a body that differs per frame;
// byte 34 carries the frame's counter with bit 0 as the end-of-transmission mark.
Datagram data_frame(std::uint8_t seq, bool end, std::size_t size = 155) {
  // Tag and gateway fill bytes 0 to 13 and the source callsign bytes 14 to 23, so the filler
  // starts at byte 24.
  Datagram d = tagged("YSFD", "GATEWAY   ");
  d.insert(d.end(), {'N', '0', 'C', 'A', 'L', 'L', ' ', ' ', ' ', ' '});
  for (std::uint8_t i = 0; d.size() < size; ++i) d.push_back(static_cast<std::uint8_t>(seq * 13 + i));
  // The guard keeps the write inside short frames: with size 34 the last index is 33. Counter 5
  // gives 10 in mid-stream and 11 with the end mark.
  if (size > 34) d[34] = static_cast<std::uint8_t>((seq << 1) | (end ? 1 : 0));
  return d;
}

// Supplies the shared suite with YSF's datagrams and expected answers. The room name given to the
// runtime and the one in the poll answer must stay the same.
RoomProtocol ysf_protocol() {
  RoomProtocol p;
  p.mode = "ysf";
  p.make = [](logging::Logger log, std::string listen, const Clock& clock) -> frame::RoomRuntimeHandle {
    return Runtime(std::move(log), std::move(listen), "12345", "CORKA", "Corvanta", clock);
  };
  p.poll = [](std::string_view cs) { return tagged("YSFP", cs); };
  // The answer carries the room, not the caller's callsign, padded with blanks to ten characters.
  p.poll_answer = [](std::string_view) { return bytes("YSFPCORKA     "); };
  p.unlink = [](std::string_view cs) { return tagged("YSFU", cs); };
  p.voice = [](std::uint8_t seq) { return data_frame(seq, false); };
  p.end_voice = [](std::uint8_t seq) { return data_frame(seq, true); };
  p.expiry_counts_disconnect = false;
  // These entries stay close to accepted input, such as one byte too short or the right tag in
  // lower case, so a looser length or tag check would show up.
  p.malformed = {
      {"13-byte poll", tagged("YSFP", "ACALL    ")},
      {"13-byte unlink", tagged("YSFU", "ACALL    ")},
      {"data tag only", bytes("YSFD")},
      {"201-byte data", data_frame(1, false, 201)},
      {"lower-case poll", tagged("ysfp", "ACALL     ")},
      {"unknown tag", tagged("YSFX", "ACALL     ")},
      {"three bytes", bytes("YSF")},
      {"empty", {}},
  };
  return p;
}

INSTANTIATE_TEST_SUITE_P(YSF, RoomConformance, ::testing::Values(ysf_protocol()), frame::test::PrintProtocol);

// Tests call start first, because it builds the runtime that the stations then talk to.
class YSFRuntimeTest : public frame::test::RuntimeFixture<Runtime> {
 protected:
  void start(std::string designator = "12345", std::string room = "CORKA", std::string description = "Corvanta") {
    rt_.emplace(log_.logger(), "127.0.0.1:0", std::move(designator), std::move(room), std::move(description), clock_);
    start_runtime();
  }
  std::unique_ptr<UdpStation> station() { return std::make_unique<UdpStation>(server_); }
  // Waiting for the answer means the runtime has already handled the poll when this returns. Each
  // call adds one control message in, one out and one connect, which the counter checks below
  // include.
  std::unique_ptr<UdpStation> linked(std::string_view cs) {
    auto s = station();
    EXPECT_TRUE(s->ask(tagged("YSFP", cs)));
    return s;
  }
};

TEST_F(YSFRuntimeTest, StatusRequestIsAnsweredToAnySenderWithTheLinkedCount) {
  start("54321", "CORKA", "Corvanta");
  auto directory = station();
  // The reply is 42 bytes: tag 4, designator 5, room padded to 16, description padded to 14, and a
  // three-digit count.
  EXPECT_EQ(directory->ask(bytes("YSFS")), bytes("YSFS54321CORKA           Corvanta      000"));
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  // Longer requests are status requests too; the asker stays unlinked.
  EXPECT_EQ(directory->ask(bytes("YSFS whatever")), bytes("YSFS54321CORKA           Corvanta      002"));
  EXPECT_EQ(rt_->snapshot().client_count, 2u);
  // Two status requests and two polls make four answers. The wait is needed because a reply can
  // arrive before its counter is raised.
  ASSERT_TRUE(eventually([&] { return counters().control_out == 4; }));
  EXPECT_EQ(counters().control_in, 4u);
  EXPECT_EQ(counters().connects, 2u);
}

TEST_F(YSFRuntimeTest, StatusReplyHashesARoomDesignatorThatIsNotFiveDigits) {
  start("1234", "ROOM1", "");
  auto directory = station();
  // An empty description keeps its 14 blanks, so with the room's padding 25 blanks stand between
  // ROOM1 and the count.
  EXPECT_EQ(directory->ask(bytes("YSFS")), bytes("YSFS02058ROOM1                         000"));
}

TEST_F(YSFRuntimeTest, InformationMessagesAreOnlyCounted) {
  start();
  auto a = linked("ACALL     ");
  a->send(bytes("YSFI"));
  a->send(bytes("YSFOsomething"));
  EXPECT_TRUE(a->quiet());
  // Three messages in are the linking poll and the two information messages; the one message out
  // is the poll's answer.
  ASSERT_TRUE(eventually([&] { return counters().control_in == 3; }));
  EXPECT_EQ(counters().control_out, 1u);
  EXPECT_EQ(counters().parse_errors, 0u);
}

TEST_F(YSFRuntimeTest, ABlankPollKeepsTheCallsignOfAKnownStation) {
  start();
  auto a = station();
  EXPECT_EQ(a->ask(tagged("YSFP", "          ")), bytes("YSFPCORKA     "));
  EXPECT_EQ(rt_->clients().at(0).callsign, "");  // a new station takes even a blank one
  EXPECT_TRUE(a->ask(tagged("YSFP", "n0call    ")));
  EXPECT_EQ(rt_->clients().at(0).callsign, "n0call");
  EXPECT_TRUE(a->ask(tagged("YSFP", "          ")));
  EXPECT_EQ(rt_->clients().at(0).callsign, "n0call");
  // Three polls from one address count as a single connect, even though the callsign changed.
  EXPECT_EQ(counters().connects, 1u);
}

TEST_F(YSFRuntimeTest, OnlyByte34CarriesTheEndMark) {
  start();
  auto a = linked("ACALL     ");
  auto b = linked("BCALL     ");
  // 34 bytes: no byte 34, so never an end, whatever the frame holds.
  Datagram short_frame = data_frame(1, false, 34);
  // Bit 0 is set in the last byte, so a runtime that looked for the mark at the frame's end
  // instead of at byte 34 would fail here.
  short_frame[33] = 0xFF;
  a->send(short_frame);
  EXPECT_EQ(b->recv(), short_frame);
  Datagram mark2 = data_frame(2, false, 35);
  // Bit 0 is clear while another bit is set: a test for any nonzero byte would wrongly end the
  // stream.
  mark2[34] = 0x02;
  a->send(mark2);
  EXPECT_EQ(b->recv(), mark2);
  EXPECT_EQ(counters().stream_ends, 0u);
  Datagram mark3 = data_frame(3, false, 35);
  mark3[34] = 0x03;
  a->send(mark3);
  EXPECT_EQ(b->recv(), mark3);
  ASSERT_TRUE(eventually([&] { return counters().stream_ends == 1; }));
  auto streams = rt_->streams();
  EXPECT_TRUE(streams.empty());
}

}  // namespace
}  // namespace corvanta::ysf
