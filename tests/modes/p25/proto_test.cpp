/*
 * Checks how P25 datagrams are classified by first byte and size, then which fields each kind
 * fills, how an end record is recognised and what a poll answer contains. Everything runs on byte
 * vectors in memory, with no state shared between tests.
 */
#include "modes/p25/proto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::p25 {
namespace {

using Datagram = std::vector<std::uint8_t>;

Datagram with_tag(std::uint8_t tag, std::string_view rest) {
  Datagram d{tag};
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

TEST(P25ProtoTest, RecognitionFollowsTheOrderOfTheTests) {
  struct Case {
    const char* name;
    Datagram datagram;
    std::optional<PacketType> want;
  };
  // 0xF0 needs at least 11 bytes to be a poll and 0xF1 is an unlink at any length; what remains is
  // voice up to 200 bytes. So 0xF0 plus 9 characters falls through to voice.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"11-byte poll", with_tag(0xF0, "N0CALL    "), PacketType::poll},
      {"poll with trailing bytes", with_tag(0xF0, "N0CALL    extra"), PacketType::poll},
      {"10 bytes after 0xF0 is voice", with_tag(0xF0, "N0CALL   "), PacketType::voice},
      {"1-byte unlink", {0xF1}, PacketType::unlink},
      {"201-byte unlink", Datagram(201, 0xF1), PacketType::unlink},
      {"1-byte voice", {0x62}, PacketType::voice},
      {"200-byte voice", Datagram(200, 0x62), PacketType::voice},
      {"201-byte voice", Datagram(201, 0x62), std::nullopt},
      {"201 bytes from 0xF0 is a poll", Datagram(201, 0xF0), PacketType::poll},
      {"end record", {0x80, 0, 0}, PacketType::voice},
  };
  for (const Case& c : cases) {
    auto p = ParsePacket(c.datagram);
    // Stops the test on a mismatch, so that c.want surely holds a value when it is dereferenced
    // below.
    ASSERT_EQ(p.has_value(), c.want.has_value()) << c.name;
    if (p) {
      EXPECT_EQ(p->type, *c.want) << c.name;
    }
  }
}

TEST(P25ProtoTest, FieldsOfEachKind) {
  // 15 counts the literal's 14 characters and its terminating NUL; only the first ten bytes after
  // the tag become the callsign.
  auto poll = ParsePacket(with_tag(0xF0, std::string_view("n0call  \0 tail", 15)));
  ASSERT_TRUE(poll);
  EXPECT_EQ(std::string(poll->callsign.begin(), poll->callsign.end()), std::string("n0call  \0 ", 10));
  EXPECT_TRUE(poll->raw.empty());
  // Trimming removes the final space and stops at the NUL, so the two spaces before it stay.
  EXPECT_EQ(CallsignToString(poll->callsign), std::string("n0call  \0", 9));

  const Datagram v = {0x62, 1, 2, 3};
  auto voice = ParsePacket(v);
  ASSERT_TRUE(voice);
  EXPECT_EQ(Datagram(voice->raw.begin(), voice->raw.end()), v);
  EXPECT_EQ(voice->callsign, Callsign{});
}

TEST(P25ProtoTest, EndRecordAndPollAnswer) {
  EXPECT_TRUE(IsStreamEnd(Datagram{0x80}));
  EXPECT_TRUE(IsStreamEnd(Datagram{0x80, 0x62}));
  EXPECT_FALSE(IsStreamEnd(Datagram{0x62, 0x80}));
  // Empty input has no first byte to test and must simply yield false.
  EXPECT_FALSE(IsStreamEnd(Datagram{}));

  Callsign cs;
  const std::string_view raw = " n0call   ";
  std::copy(raw.begin(), raw.end(), cs.begin());
  const auto ack = BuildPollAck(cs);
  // The answer is 0xF0 and the ten callsign bytes untrimmed, leading space included.
  EXPECT_EQ(Datagram(ack.begin(), ack.end()), (Datagram{0xF0, ' ', 'n', '0', 'c', 'a', 'l', 'l', ' ', ' ', ' '}));
}

}  // namespace
}  // namespace corvanta::p25
