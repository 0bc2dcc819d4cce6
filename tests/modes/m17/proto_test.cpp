/*
 * Tests the M17 wire format without a socket: the CRC, the base-40 callsigns, the parser and the
 * builders of control replies. The helpers first assemble whole datagrams byte by byte with a CRC
 * of their own, and the tests then pass them to ParsePacket, either intact or with one property
 * changed. A rejected datagram shows as an empty result, so the tests check for a value before
 * they look at the fields of a new kind of frame. Nothing is shared between tests.
 */
#include "modes/m17/proto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::m17 {
namespace {

using Packet_ = std::vector<std::uint8_t>;

Packet_ B(std::string_view s) { return {s.begin(), s.end()}; }
// Two lower-case digits per byte. Comparing through this text lets arrays, vectors and spans be
// compared with each other and makes a mismatch readable.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// Writes the low 48 bits of v with the most significant byte first: 81 becomes 00 00 00 00 00 51.
// Unlike EncodeCallsign it can produce values that no nine-character callsign has.
CallsignBytes cs(std::uint64_t v) {
  CallsignBytes b{};
  for (int i = 5; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}
void put16(Packet_& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
// A 54-byte stream frame with its CRC, computed here bit by bit (not with the table the
// parser uses).
std::uint16_t crc_bitwise(std::span<const std::uint8_t> b) {
  // The start value is also the result for empty input, which the checks for 0xFFFF rely on.
  std::uint16_t r = 0xFFFF;
  for (std::uint8_t x : b) {
    r ^= static_cast<std::uint16_t>(x << 8);
    // When the top bit is set it is shifted out and the polynomial 0x5935 is folded in. The shift
    // is done in int, so the cast is what drops the bit above the sixteenth.
    for (int i = 0; i < 8; ++i) r = (r & 0x8000) ? static_cast<std::uint16_t>((r << 1) ^ 0x5935) : static_cast<std::uint16_t>(r << 1);
  }
  return r;
}
Packet_ stream_frame(std::uint16_t sid, std::uint16_t fn) {
  Packet_ p = B("M17 ");
  p.resize(54, 0);
  put16(p, 4, sid);
  // Each of these bytes holds its own offset, so a field cut at the wrong place shows at once:
  // lich[0] must be 6 and lich[27] must be 33.
  for (std::size_t i = 6; i < 34; ++i) p[i] = static_cast<std::uint8_t>(i);
  put16(p, 34, fn);
  for (std::size_t i = 36; i < 52; ++i) p[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Must come last, because the CRC covers the 52 bytes before it.
  put16(p, 52, crc_bitwise(std::span(p).first(52)));
  return p;
}
Packet_ packet_frame(std::size_t data_len) {
  Packet_ p = B("M17P");
  // 36 is the magic (4), the 28 bytes after it, their CRC (2) and the CRC of the data (2). With
  // 824 bytes of data the frame has 860.
  p.resize(36 + data_len, 0);
  for (std::size_t i = 4; i < 32; ++i) p[i] = static_cast<std::uint8_t>(i * 3);
  put16(p, 32, crc_bitwise(std::span(p).subspan(4, 28)));
  for (std::size_t i = 34; i < 34 + data_len; ++i) p[i] = static_cast<std::uint8_t>(i);
  put16(p, p.size() - 2, crc_bitwise(std::span(p).subspan(34, data_len)));
  return p;
}

TEST(M17CRCTest, CheckValuesAndTheEmptyInput) {
  EXPECT_EQ(m17CRC(B("123456789")), 0x772B);
  EXPECT_EQ(m17CRC({}), 0xFFFF);
  EXPECT_EQ(m17CRC(B("A")), 0x206E);
  Packet_ all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(m17CRC(all), crc_bitwise(all));
}

TEST(M17CallsignTest, EncodesBase40LeastSignificantFirst) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Blank is 0, A to Z are 1 to 26 and the digits start at 27, each place being worth 40 times the
  // one before. Nine characters reach at most 40^9 - 1, which fits into 48 bits; ten would not fit
  // in general.
  const Case cases[] = {
      {"", "000000000000"},
      {"A", "000000000001"},
      {"AB", "000000000051"},   // 1 + 2*40
      {"AB ", "000000000051"},  // a trailing blank adds nothing
      {"A B", "000000000c81"},  // 1 + 0*40 + 2*1600
      {"N0CALL", "00004b13d106"},
      {"COR17", "0000054beadb"},
      {".........", "ee6b27ffffff"},  // 40^9 - 1, the largest nine characters
      {"M17-NORTH", "32bb80dd5aed"},
      {"M17-NORTHX", "32bb80dd5aed"},  // only the first 9 count
      {"n0call", "000000000438"},      // lower case counts as the blank: only 0 stays, 27*40
      {"a_b", "000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(EncodeCallsign(c.text)), c.want) << c.text;
}

TEST(M17CallsignTest, DecodesEveryValueWithoutReservedRange) {
  struct Case {
    std::uint64_t value;
    std::string want;
  };
  // Values from 40^9 upwards still decode, to ten characters. The digits come out lowest first, so
  // 40 is a blank (40 mod 40) followed by A (40 / 40).
  const Case cases[] = {
      {0, ""},
      {1, "A"},
      {81, "AB"},
      {0x0c81, "A B"},
      {0x00004b13d106, "N0CALL"},
      {40, " A"},                           // a leading blank stays
      {262143999999999ull, "........."},    // 40^9 - 1
      {262144000000000ull, "         A"},   // 40^9: ten characters, nine of them leading blanks
      {0xFFFFFFFFFFFFull, "OFD4BS.-BA"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeCallsign(cs(c.value)), c.want) << c.value;
  // The trailing blank is a zero in the highest place, so it cannot survive the round trip.
  EXPECT_EQ(DecodeCallsign(EncodeCallsign("AB ")), "AB");
}

TEST(M17ParseTest, ControlMessagesAndTheirMinimumLengths) {
  struct Case {
    Packet_ d;
    bool ok;
    PacketType type;
  };
  Packet_ conn = B("CONN");
  auto n0 = EncodeCallsign("N0CALL");
  conn.insert(conn.end(), n0.begin(), n0.end());
  // Copied before the module is added: 10 bytes are one too few for CONN but enough for DISC, PING
  // and PONG.
  Packet_ conn10 = conn;
  conn.push_back('B');
  Packet_ conn_digit = conn10;
  conn_digit.push_back('1');
  Packet_ lstn = conn;
  std::copy_n("LSTN", 4, lstn.begin());
  Packet_ disc = conn10;
  std::copy_n("DISC", 4, disc.begin());
  Packet_ disc9(disc.begin(), disc.end() - 1);
  Packet_ ping = conn10;
  std::copy_n("PING", 4, ping.begin());
  Packet_ pong_long = conn;
  std::copy_n("PONG", 4, pong_long.begin());
  const Case cases[] = {
      {conn, true, PacketType::conn},
      {conn10, false, PacketType::none},
      {conn_digit, true, PacketType::conn},  // the module is not checked here
      {lstn, true, PacketType::lstn},
      {disc, true, PacketType::disc},
      {disc9, false, PacketType::none},
      {ping, true, PacketType::ping},
      {pong_long, true, PacketType::pong},  // bytes after the callsign are ignored
      {B("ACKN"), true, PacketType::ackn},
      {B("NACK"), true, PacketType::nack},
      {B("NACKxyz"), true, PacketType::nack},
      {B("ACK"), false, PacketType::none},
      {B("conn"), false, PacketType::none},
      {B("HELLO-WORLD"), false, PacketType::none},
      {{}, false, PacketType::none},
  };
  for (const Case& c : cases) {
    auto p = ParsePacket(c.d);
    // Has to stop the test on a mismatch, since the lines after the loop dereference results for
    // the same datagrams without checking them.
    ASSERT_EQ(p.has_value(), c.ok) << std::string(c.d.begin(), c.d.end());
    if (p) {
      EXPECT_EQ(p->type, c.type);
    }
  }
  auto p = ParsePacket(conn);
  EXPECT_EQ(p->callsign_bytes, n0);
  EXPECT_EQ(p->module, 'B');
  EXPECT_EQ(ParsePacket(conn_digit)->module, '1');
  EXPECT_EQ(ParsePacket(ping)->callsign_bytes, n0);
  EXPECT_FALSE(IsStreamEnd(*ParsePacket(ping)));
}

TEST(M17ParseTest, StreamFramesNeedExactLengthButNotTheirCRC) {
  Packet_ f = stream_frame(0xBEEF, 0x0005);
  auto p = ParsePacket(f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, PacketType::stream);
  EXPECT_EQ(p->stream_id, 0xBEEF);
  EXPECT_EQ(p->lich[0], 6);
  EXPECT_EQ(p->lich[27], 33);
  EXPECT_EQ(p->frame_number, 5);
  EXPECT_EQ(p->payload[0], 0xA0 + 36);
  EXPECT_EQ(p->crc, crc_bitwise(std::span(f).first(52)));
  // voice is the whole datagram, magic and CRC included, not just the payload.
  EXPECT_EQ(hex(p->voice), hex(f));
  EXPECT_FALSE(IsStreamEnd(*p));
  // The top bit of the frame number marks the end, whatever the lower 15 bits hold.
  EXPECT_TRUE(IsStreamEnd(*ParsePacket(stream_frame(0xBEEF, 0x8000))));
  EXPECT_TRUE(IsStreamEnd(*ParsePacket(stream_frame(0xBEEF, 0xFFFF))));

  Packet_ short_ = f;
  short_.pop_back();
  Packet_ long_ = f;
  long_.push_back(0);
  for (const Packet_& d : {short_, long_}) EXPECT_FALSE(ParsePacket(d)) << d.size();

  // A CRC that does not match is carried as received: hotspot gateways rewrite the destination
  // after computing it.
  Packet_ bad_crc = f;
  bad_crc[53] ^= 1;
  Packet_ new_destination = f;
  const CallsignBytes dst = EncodeCallsign("M17-COR B");
  std::copy(dst.begin(), dst.end(), new_destination.begin() + 6);
  for (const Packet_& d : {bad_crc, new_destination}) {
    auto q = ParsePacket(d);
    ASSERT_TRUE(q) << hex(d);
    EXPECT_EQ(q->type, PacketType::stream);
    // Makes sure the change really broke the CRC; otherwise the case would prove nothing.
    EXPECT_NE(q->crc, crc_bitwise(std::span(d).first(52)));
    EXPECT_EQ(q->crc, (d[52] << 8) | d[53]);
    EXPECT_EQ(hex(q->voice), hex(d));
  }
}

TEST(M17ParseTest, PacketModeFramesCheckBothCRCs) {
  // From no data up to 824 bytes, the longest that is accepted; 825 is refused below.
  for (std::size_t len : {0u, 1u, 100u, 824u}) {
    Packet_ f = packet_frame(len);
    auto p = ParsePacket(f);
    ASSERT_TRUE(p) << len;
    EXPECT_EQ(p->type, PacketType::packet);
    EXPECT_EQ(hex(p->raw), hex(f));
    EXPECT_FALSE(IsStreamEnd(*p));
  }
  // No packet data: the last two bytes hold the CRC of nothing.
  Packet_ empty = packet_frame(0);
  EXPECT_EQ(empty.size(), 36u);
  EXPECT_EQ(hex(std::span(empty).last(2)), "ffff");

  Packet_ too_long = packet_frame(825);  // 861 bytes
  EXPECT_FALSE(ParsePacket(too_long));
  Packet_ too_short(empty.begin(), empty.end() - 1);
  EXPECT_FALSE(ParsePacket(too_short));
  Packet_ bad_first = packet_frame(10);
  // Byte 32 belongs to the first CRC and lies outside the range of the second, which starts at 34,
  // so this frame fails on the first check alone.
  bad_first[32] ^= 1;
  EXPECT_FALSE(ParsePacket(bad_first));  // even though the second CRC is right
  Packet_ bad_second = packet_frame(10);
  bad_second.back() ^= 1;
  EXPECT_FALSE(ParsePacket(bad_second));
}

TEST(M17BuildTest, ControlReplies) {
  // The six bytes are sent back as given, even though this value is above the range of
  // nine-character callsigns.
  EXPECT_EQ(hex(BuildCtrlReply(kMagicPONG, cs(0xFFFFFFFFFFFFull))), hex(B("PONG\xff\xff\xff\xff\xff\xff")));
  EXPECT_EQ(hex(BuildCtrlReply(kMagicDISC, EncodeCallsign("COR17"))), "44495343" "0000054beadb");
  EXPECT_EQ(hex(BuildMagic(kMagicACKN)), hex(B("ACKN")));
  EXPECT_EQ(hex(BuildMagic(kMagicNACK)), hex(B("NACK")));
}

}  // namespace
}  // namespace corvanta::m17
