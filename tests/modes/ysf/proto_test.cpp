/*
 * Checks a packet codec with literal byte strings: incoming datagrams go through ParsePacket, and
 * the packets it yields are read back field by field or passed to IsStreamEnd. Outgoing replies
 * are built from text and compared whole, so padding, cuts and letter case count as much as the
 * values. The designator and hash tests share their figures with the status test, which puts the
 * same pieces together in one reply. No state passes from one test to another.
 */
#include "modes/ysf/proto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::ysf {
namespace {

using Datagram = std::vector<std::uint8_t>;

Datagram bytes(std::string_view s) { return Datagram(s.begin(), s.end()); }
// Pads with dots up to n bytes, or leaves the bare tag when n equals its length, as in the 4-byte
// data case. A dot is 0x2E, so the filler has its lowest bit clear.
Datagram sized(std::string_view tag, std::size_t n) {
  Datagram d = bytes(tag);
  d.resize(n, '.');
  return d;
}
std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// A poll or unlink needs the 4-byte tag plus a 10-byte callsign, hence the edge at 14, and may be
// longer. Data has limits on both sides, 5 to 200 bytes, while status and info are accepted as a
// tag alone.
TEST(YSFProtoTest, TagsAndLengthBounds) {
  struct Case {
    const char* name;
    Datagram datagram;
    std::optional<PacketType> want;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"three bytes", bytes("YSF"), std::nullopt},
      {"13-byte poll", sized("YSFP", 13), std::nullopt},
      {"14-byte poll", sized("YSFP", 14), PacketType::poll},
      {"20-byte poll", sized("YSFP", 20), PacketType::poll},
      {"13-byte unlink", sized("YSFU", 13), std::nullopt},
      {"14-byte unlink", sized("YSFU", 14), PacketType::unlink},
      {"data tag only", sized("YSFD", 4), std::nullopt},
      {"5-byte data", sized("YSFD", 5), PacketType::data},
      {"200-byte data", sized("YSFD", 200), PacketType::data},
      {"201-byte data", sized("YSFD", 201), std::nullopt},
      {"status", bytes("YSFS"), PacketType::status},
      {"longer status", sized("YSFS", 30), PacketType::status},
      {"info I", bytes("YSFI"), PacketType::info},
      {"info O", bytes("YSFO"), PacketType::info},
      {"lower-case poll", sized("ysfp", 14), std::nullopt},
      {"unknown tag", sized("YSFX", 14), std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = ParsePacket(c.datagram);
    // This must stop the test on a mismatch: the comparison below dereferences c.want, which is
    // empty for rejected datagrams.
    ASSERT_EQ(p.has_value(), c.want.has_value()) << c.name;
    if (p) {
      EXPECT_EQ(p->type, *c.want) << c.name;
    }
  }
}

TEST(YSFProtoTest, FieldsOfEachKind) {
  // Bytes 4 to 13 are the callsign, blanks and lower case kept; the trailing "xyz" is ignored.
  // Trimming happens in CallsignToString, not in the parse.
  auto poll = ParsePacket(bytes("YSFPn0call    xyz"));
  ASSERT_TRUE(poll);
  EXPECT_EQ(text(poll->callsign), "n0call    ");
  EXPECT_EQ(CallsignToString(poll->callsign), "n0call");
  EXPECT_TRUE(poll->raw.empty());
  auto unlink = ParsePacket(bytes("YSFUAB1CD     "));
  ASSERT_TRUE(unlink);
  EXPECT_EQ(text(unlink->callsign), "AB1CD     ");

  // Kept in a variable because raw is compared with the whole datagram, tag included.
  const Datagram d = sized("YSFD", 155);
  auto data = ParsePacket(d);
  ASSERT_TRUE(data);
  EXPECT_EQ(Datagram(data->raw.begin(), data->raw.end()), d);
  EXPECT_EQ(data->callsign, Callsign{});
  auto status = ParsePacket(bytes("YSFS"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->raw.empty());
}

// The lowest bit of the byte at offset 34 decides: 0x03 and 0xFF end the stream, 0x02 and 0xFE do
// not. A 34-byte datagram stops at offset 33, so it has no such byte and ends nothing.
TEST(YSFProtoTest, OnlyByte34EndsAStream) {
  auto frame = [](std::size_t n, std::uint8_t b34) {
    Datagram d = sized("YSFD", n);
    if (n > 34) d[34] = b34;
    return d;
  };
  struct Case {
    std::size_t size;
    std::uint8_t byte34;
    bool ends;
  };
  const Case cases[] = {{34, 0x01, false}, {35, 0x03, true}, {35, 0x02, false}, {35, 0x01, true}, {200, 0xFF, true},
                        {200, 0xFE, false}};
  for (const Case& c : cases) {
    const Datagram d = frame(c.size, c.byte34);
    auto p = ParsePacket(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(IsStreamEnd(*p), c.ends) << c.size << " " << int(c.byte34);
  }
}

TEST(YSFProtoTest, CallsignFromString) {
  EXPECT_EQ(text(CallsignFromString(" ab1cd ")), "AB1CD     ");
  EXPECT_EQ(text(CallsignFromString("abcdefghijkl")), "ABCDEFGHIJ");
  EXPECT_EQ(text(CallsignFromString("")), "          ");
  // C2 A0 is a no-break space in UTF-8, trimmed like a plain blank. The literal is split because
  // the "c" of "corka" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(text(CallsignFromString("\xC2\xA0" "corka")), "CORKA     ");
}

TEST(YSFProtoTest, PollReply) {
  const auto ack = BuildPollAck(CallsignFromString("corka"));
  EXPECT_EQ(text(ack), "YSFPCORKA     ");
}

// Five ASCII digits are used once outer blanks are trimmed; anything else gives way to the room
// name's hash modulo 100000, padded with zeros. "ABC" hashes to 3211286241, which leaves 86241.
TEST(YSFProtoTest, DesignatorIsFiveDigitsOrTheHashOfTheRoomName) {
  struct Case {
    std::string_view designator, room, want;
  };
  const Case cases[] = {
      {"12345", "ANY", "12345"},
      {" 12345 ", "ANY", "12345"},
      {"1234", "ABC", "86241"},
      {"123456", "ABC", "86241"},
      {"12a45", "ROOM1", "02058"},
      {"", "ROOM1", "02058"},
      {"", "", "00000"},
      {"\xEF\xBC\x91" "2345", "ABC", "86241"},  // a full-width digit is not an ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeOrHashDesignator(c.designator, c.room), c.want) << c.designator;
  // The room name is hashed as given: case and blanks count.
  EXPECT_NE(normalizeOrHashDesignator("", "abc"), "86241");
  EXPECT_NE(normalizeOrHashDesignator("", " ABC"), "86241");
}

TEST(YSFProtoTest, OneAtATimeHashMatchesThePublishedVectors) {
  EXPECT_EQ(OneAtATimeHash(""), 0u);
  EXPECT_EQ(OneAtATimeHash("a"), 0xCA2E9442u);
  EXPECT_EQ(OneAtATimeHash("The quick brown fox jumps over the lazy dog"), 0x519E91F5u);
  EXPECT_EQ(OneAtATimeHash("ABC"), 3211286241u);
}

TEST(YSFProtoTest, DigitForms) {
  EXPECT_EQ(fiveDigits(0), "00000");
  EXPECT_EQ(fiveDigits(2058), "02058");
  EXPECT_EQ(fiveDigits(99999), "99999");
  EXPECT_EQ(threeDigits(0), "000");
  EXPECT_EQ(threeDigits(7), "007");
  EXPECT_EQ(threeDigits(999), "999");
  EXPECT_TRUE(isFiveDigitDesignator("00000"));
  // The check itself does not trim, so normalizeOrHashDesignator has to strip blanks before it can
  // accept " 12345 ".
  EXPECT_FALSE(isFiveDigitDesignator(" 12345"));
  EXPECT_FALSE(isFiveDigitDesignator("1234"));
}

// The reply has fixed columns: tag 4, designator 5, name 16, description 14, count 3, in all 42
// bytes. The count is clamped to 0 through 999 so that it cannot outgrow its column.
TEST(YSFProtoTest, StatusReplyBytes) {
  struct Case {
    const char* name;
    std::string_view designator, room, description;
    long long count;
    std::string want;
  };
  const Case cases[] = {
      {"configured designator", "54321", "CORKA", "Corvanta", 7, "YSFS54321CORKA           Corvanta      007"},
      {"hashed designator", "1234", "ABC", "Lobby", 0, "YSFS86241ABC             Lobby         000"},
      {"hash of ROOM1", "", "ROOM1", "", 12, "YSFS02058ROOM1                         012"},
      {"count capped", "12345", "CORKA", "x", 1000, "YSFS12345CORKA           x             999"},
      {"negative count", "12345", "CORKA", "x", -3, "YSFS12345CORKA           x             000"},
      {"long name cut at 16, description case kept and cut at 14", " 12345 ", " abcdefghijklmnopqrst ",
       "  Mixed Case Description  ", 42, "YSFS12345ABCDEFGHIJKLMNOPMixed Case Des042"},
  };
  for (const Case& c : cases) {
    const auto reply = BuildStatus(c.designator, c.room, c.description, c.count);
    // Guards the table itself: a miscounted blank in an expected string shows up here rather than
    // as a wrong reply.
    ASSERT_EQ(c.want.size(), kStatusLen) << c.name;
    EXPECT_EQ(text(reply), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvanta::ysf
