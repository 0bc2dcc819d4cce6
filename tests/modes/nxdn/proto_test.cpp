/*
 * Checks the NXDN datagram codec in memory: local helpers lay out polls, unlinks and voice frames
 * byte by byte, and the tests feed them to ParsePacket or compare them with what BuildPoll
 * returns. Because the expected bytes do not come from the codec itself, a byte-order error there
 * cannot cancel itself out. The tests share no state, so they can run in any order.
 */
#include "modes/nxdn/proto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::nxdn {
namespace {

using Packet_ = std::vector<std::uint8_t>;

Packet_ bytes(std::string_view s) { return Packet_(s.begin(), s.end()); }

// A poll or unlink: tag, the 10 callsign bytes as given, the talk group.
Packet_ control(std::string_view tag, std::string_view callsign10, std::uint16_t tg) {
  Packet_ p = bytes(tag);
  // Nothing pads or checks the callsign: callers must pass exactly 10 characters, or the result
  // misses the 17 bytes (5 + 10 + 2) of a valid poll.
  p.insert(p.end(), callsign10.begin(), callsign10.end());
  // High byte first; the cast drops the upper bits, so 61000 (0xEE48) becomes 0xEE, then 0x48.
  p.push_back(static_cast<std::uint8_t>(tg >> 8));
  p.push_back(static_cast<std::uint8_t>(tg));
  return p;
}

Packet_ voice(std::uint16_t src, std::uint16_t dst, std::uint8_t flags) {
  Packet_ p = bytes("NXDND");
  p.insert(p.end(), {static_cast<std::uint8_t>(src >> 8), static_cast<std::uint8_t>(src),
                     static_cast<std::uint8_t>(dst >> 8), static_cast<std::uint8_t>(dst), flags});
  // The size ends the loop and i only supplies values: after 10 header bytes, a 43-byte frame gets
  // 33 distinct ones, 0xA0 to 0xC0, so shifted or lost bytes show up in a comparison.
  for (std::uint8_t i = 0; p.size() < kVoiceLen; ++i) p.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return p;
}

TEST(NXDNProtoTest, ParsesEachKindWithItsFields) {
  auto poll = ParsePacket(control("NXDNP", "n0call    ", 61000));
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->type, PacketType::poll);
  EXPECT_EQ(std::string(poll->callsign.begin(), poll->callsign.end()), "n0call    ");
  EXPECT_EQ(poll->talkgroup, 61000);
  EXPECT_EQ(poll->dst_id, 0);
  EXPECT_TRUE(poll->raw.empty());

  auto unlink = ParsePacket(control("NXDNU", "AB1CD     ", 0x1234));
  ASSERT_TRUE(unlink);
  EXPECT_EQ(unlink->type, PacketType::unlink);
  EXPECT_EQ(unlink->talkgroup, 0x1234);

  const Packet_ v = voice(0x0102, 0xEE48, 0x09);
  auto frame = ParsePacket(v);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, PacketType::voice);
  EXPECT_EQ(frame->src_id, 0x0102);
  EXPECT_EQ(frame->dst_id, 0xEE48);
  EXPECT_EQ(frame->flags, 0x09);
  EXPECT_EQ(frame->talkgroup, 0);
  // raw spans the whole datagram, tag and header included, so it can be compared with the input as
  // it stands.
  EXPECT_EQ(Packet_(frame->raw.begin(), frame->raw.end()), v);
}

TEST(NXDNProtoTest, LengthMustMatchTheTagExactly) {
  struct Case {
    const char* name;
    Packet_ datagram;
  };
  Packet_ short_poll = control("NXDNP", "N0CALL    ", 1);
  short_poll.pop_back();
  Packet_ long_poll = control("NXDNP", "N0CALL    ", 1);
  long_poll.push_back(0);
  Packet_ short_voice = voice(1, 2, 1);
  short_voice.pop_back();
  Packet_ long_voice = voice(1, 2, 1);
  long_voice.push_back(0);
  // A length that is valid for voice under a poll tag: it must fail, which shows that size is
  // checked per tag and not against a set of known sizes.
  Packet_ voice_sized_poll = voice(1, 2, 1);
  std::copy_n("NXDNP", 5, voice_sized_poll.begin());
  const Case cases[] = {
      {"empty", {}},
      {"tag cut short", bytes("NXDN")},
      {"tag only", bytes("NXDNP")},
      {"16-byte poll", short_poll},
      {"18-byte poll", long_poll},
      {"42-byte voice", short_voice},
      {"44-byte voice", long_voice},
      {"43-byte poll", voice_sized_poll},
      {"unknown tag", control("NXDNX", "N0CALL    ", 1)},
      {"lower-case tag", control("nxdnp", "N0CALL    ", 1)},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParsePacket(c.datagram)) << c.name;
}

TEST(NXDNProtoTest, FlagBits) {
  EXPECT_TRUE(IsGroupCall(0x01));
  EXPECT_TRUE(IsGroupCall(0xFF));
  EXPECT_FALSE(IsGroupCall(0x08));
  EXPECT_TRUE(IsStreamEnd(0x08));
  EXPECT_TRUE(IsStreamEnd(0x09));
  // 0xF7 sets every bit except 0x08, so no other flag may pass for the end of a stream.
  EXPECT_FALSE(IsStreamEnd(0xF7));
}

TEST(NXDNProtoTest, PollReplyRepeatsTheCallsignBytesAndCarriesTheInstanceTalkGroup) {
  Callsign cs;
  // The explicit 10 keeps the embedded NUL; measured as a C string the view would stop after 7
  // bytes and leave the rest of cs unwritten.
  const std::string_view raw("n0call \0 x", 10);
  std::copy(raw.begin(), raw.end(), cs.begin());
  const auto reply = BuildPoll(cs, 0xEE48);
  const Packet_ want = {'N', 'X', 'D', 'N', 'P', 'n', '0', 'c', 'a', 'l', 'l', ' ', 0, ' ', 'x', 0xEE, 0x48};
  EXPECT_EQ(Packet_(reply.begin(), reply.end()), want);
}

TEST(NXDNProtoTest, CallsignToStringTrimsWhiteSpaceOnly) {
  struct Case {
    std::string_view field, want;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NULs, which are not white space and so survive trimming. Each field
  // must be exactly 10 bytes to fill the Callsign copied below.
  const Case cases[] = {
      {"  n0call  "sv, "n0call"sv},
      {"AB1CD\t\r\n  "sv, "AB1CD"sv},
      {"AB\0\0\0\0\0\0\0\0"sv, "AB\0\0\0\0\0\0\0\0"sv},
      {"          "sv, ""sv},
  };
  for (const Case& c : cases) {
    Callsign cs;
    std::copy(c.field.begin(), c.field.end(), cs.begin());
    EXPECT_EQ(CallsignToString(cs), c.want);
  }
}

}  // namespace
}  // namespace corvanta::nxdn
