/*
 * Checks the DMR protocol functions on bytes held in memory, with no socket, clock or shared
 * state, so the tests do not depend on their order. Small helpers turn text into bytes and bytes
 * back into text or hex. The tests roughly follow a datagram's path: recognise its tag, read
 * numbers, callsign, text fields and options from it, then build the answer or the relayed frame.
 */
#include "modes/dmr/proto.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvanta::dmr {
namespace {

// A plain literal ends at its first zero byte here, so input with zeros inside goes through
// std::string with an explicit length.
std::vector<std::uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> padded(std::string_view s, std::size_t n) {
  auto v = B(s);
  v.resize(n, 0);
  return v;
}
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
std::string str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// RPTCL begins with the four bytes of RPTC, so byte 4 has to be looked at before RPTC is settled
// on. RPTPING needs its seven bytes: RPTP alone is unknown. Case matters too.
TEST(MatchTagTest, OrderAndMinimumLengths) {
  struct Case {
    std::vector<std::uint8_t> d;
    Tag want;
  };
  const Case cases[] = {
      {B("RPTL"), Tag::RPTL},
      {padded("RPTK", 40), Tag::RPTK},
      {B("RPTCL"), Tag::RPTCL},
      {padded("RPTCL", 302), Tag::RPTCL},  // byte 4 'L' makes any length a close request
      {B("RPTC"), Tag::RPTC},
      {padded("RPTC", 302), Tag::RPTC},
      {B("RPTO"), Tag::RPTO},
      {B("RPTPING"), Tag::RPTPING},
      {B("RPTP"), Tag::unknown},
      {B("RPTPONG"), Tag::unknown},
      {B("DMRA"), Tag::DMRA},
      {B("DMRG"), Tag::DMRG},
      {padded("DMRD", 55), Tag::DMRD},
      {B("MSTNAK"), Tag::unknown},
      {B("RPT"), Tag::unknown},
      {B("rptl"), Tag::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchTag(c.d), c.want) << str(c.d).substr(0, 8);
}

TEST(BigEndianTest, ReadsAndWrites) {
  std::vector<std::uint8_t> b(8, 0);
  WriteU32BE(b, 1, 0x01020304);
  WriteU24BE(b, 5, 0xAABBCC);
  EXPECT_EQ(hex(b), "0001020304aabbcc");
  EXPECT_EQ(ReadU32BE(b, 1), 0x01020304u);
  EXPECT_EQ(ReadU24BE(b, 5), 0xAABBCCu);
  // 0x1000007 has bit 24 set; without it 0x000007 is left.
  WriteU24BE(b, 0, 0x1000007);  // only the low 24 bits fit
  EXPECT_EQ(ReadU24BE(b, 0), 7u);
}

TEST(AuthDigestTest, Sha256OfSaltThenPassword) {
  struct Case {
    Salt salt;
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, "abc", "f734c4fa7467c5bd3a5a2d8dccad0670165faa8ffc713abc3421869d43e3b226"},
      {{1, 2, 3, 4}, "", "9f64a747e1b97f131fabb6b447296c9b6f0201e79fb3c5356e6c77e89b6a806a"},
      {{0xde, 0xad, 0xbe, 0xef}, "passw0rd-long", "38b65d518bb898f5b13370993baeda325cb33ee549965c3acdb141eea425a929"},
  };
  for (const Case& c : cases) {
    auto d = AuthDigest(c.password, c.salt);
    ASSERT_TRUE(d);
    EXPECT_EQ(hex(*d), c.want) << c.password;
  }
}

TEST(ConstantTimeEqualTest, ComparesAllBytes) {
  Digest a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
  Digest b = a;
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  b[0] ^= 1;
  EXPECT_FALSE(ConstantTimeEqual(a, b));
  // Undoes the first change, so the next check depends on byte 31 alone.
  b = a;
  b[31] ^= 0x80;
  EXPECT_FALSE(ConstantTimeEqual(a, b));
}

// A configured name is trimmed, upper-cased and cut or padded to ten bytes, inner spaces kept. The
// datagram's field also loses inner spaces, zero bytes and characters such as '!', and becomes
// UNKNOWN when nothing is left.
TEST(CallsignTest, FromStringAndConfigurationField) {
  EXPECT_EQ(str(CallsignFromString("  corka ")), "CORKA     ");
  EXPECT_EQ(str(CallsignFromString("my reflector 1")), "MY REFLECT");
  EXPECT_EQ(str(CallsignFromString("")), "          ");

  struct Case {
    std::string field;  // bytes 8-15
    std::string want;
  };
  const Case cases[] = {
      {"TEST1   ", "TEST1"},
      {"ab-1/2  ", "AB-1/2"},
      {std::string(8, '\0'), "UNKNOWN"},
      {std::string(8, ' '), "UNKNOWN"},
      {std::string("W1\0A W!x", 8), "W1AWX"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> d = B("RPTC\x01\x02\x03\x04");
    d.insert(d.end(), c.field.begin(), c.field.end());
    EXPECT_EQ(ParseRPTCCallsignField(d), c.want) << c.field;
  }
  EXPECT_EQ(ParseRPTCCallsignField(B("RPTC1234CALL")), "UNKNOWN");  // shorter than 16 bytes
}

TEST(TextFieldTest, PrintableBytesTrimmed) {
  // The literal is in two parts because \x01b would be read as a single escape. Of the ten bytes,
  // 0x01 and 0x7f are dropped, then the outer spaces, which leaves "ab c".
  auto d = B(std::string("  a\x01" "b\x7f c  ", 10));
  EXPECT_EQ(parseTextField(d, 0, 10), "ab c");
  // An empty, reversed, negative or overlong range gives an empty string; 0 to 11 is not cut to
  // fit the ten bytes.
  EXPECT_EQ(parseTextField(d, 3, 3), "");
  EXPECT_EQ(parseTextField(d, 5, 2), "");
  EXPECT_EQ(parseTextField(d, -1, 4), "");
  EXPECT_EQ(parseTextField(d, 0, 11), "");  // datagram shorter than end
}

// A configuration datagram with the given fields at their offsets.
std::vector<std::uint8_t> rptc(std::initializer_list<std::pair<std::size_t, std::string>> fields) {
  std::vector<std::uint8_t> d(302, ' ');
  std::memcpy(d.data(), "RPTC", 4);
  // There is no bounds check: offset plus text length must stay within the 302 bytes.
  for (const auto& [off, text] : fields) std::memcpy(d.data() + off, text.data(), text.size());
  return d;
}

TEST(RPTCMetadataTest, TwelveFields) {
  auto d = rptc({{8, "N0CALL  "},
                 {16, "438800000"},
                 {25, "431200000"},
                 {34, "10"},
                 {36, "01"},
                 {38, "+51.5000"},
                 {46, "-000.1200"},
                 {58, "London"},
                 {78, "Hotspot"},
                 {97, "3"},
                 {98, "https://example.org/"},
                 {222, "Soft-1.0"},
                 {262, "Pkg-2"}});
  d[40] = 0;  // a zero byte inside a field is dropped, not replaced
  RPTCMetadata m = ParseRPTCMetadata(d);
  EXPECT_EQ(m.rx_freq, "438800000");
  EXPECT_EQ(m.tx_freq, "431200000");
  EXPECT_EQ(m.power, "10");
  EXPECT_EQ(m.color_code, "01");
  // Latitude starts at byte 38, so the zeroed byte 40 was the '1' of +51.5000.
  EXPECT_EQ(m.latitude, "+5.5000");
  EXPECT_EQ(m.longitude, "-000.1200");
  EXPECT_EQ(m.site_name, "London");
  EXPECT_EQ(m.description, "Hotspot");
  EXPECT_EQ(m.slots, "Duplex (Slots 1 and 2)");
  EXPECT_EQ(m.url, "https://example.org/");
  EXPECT_EQ(m.software_id, "Soft-1.0");
  EXPECT_EQ(m.package_id, "Pkg-2");

  auto blank = rptc({});
  std::fill(blank.begin() + 58, blank.begin() + 78, 0);
  RPTCMetadata e = ParseRPTCMetadata(blank);
  EXPECT_EQ(e.site_name, "");
  EXPECT_EQ(e.rx_freq, "");
  EXPECT_EQ(e.slots, "");

  // At 301 bytes even rx_freq, which lies well inside the datagram, comes back empty: a short
  // configuration is not read in part.
  d.pop_back();
  RPTCMetadata shorter = ParseRPTCMetadata(d);
  EXPECT_EQ(shorter.rx_freq, "");
  EXPECT_EQ(shorter.package_id, "");
}

TEST(RPTCSlotsTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "Slot 1 only"}, {" 2 ", "Slot 2 only"}, {"3", "Duplex (Slots 1 and 2)"}, {"4", "Simplex / DMO"},
      {"0", "0"},           {"", ""},               {" 5x ", "5x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ParseRPTCSlots(in), want) << in;
}

TEST(MetadataChunkTest, TextAndHex) {
  EXPECT_EQ(formatMetadataChunk(B(std::string("ALIAS\0\0", 7))), "ALIAS (414C4941530000)");
  EXPECT_EQ(formatMetadataChunk(std::vector<std::uint8_t>(7, 0)), "00000000000000");
  EXPECT_EQ(formatMetadataChunk(std::vector<std::uint8_t>{0xFF, 0x01}), "FF01");

  auto dmra = B(std::string("DMRA\x00\x00\x01\x02" "DL1ABC ", 15));
  // Byte 7 is the type and the text starts at byte 8. The hex keeps the trailing space (20) that
  // the text loses.
  TalkerAlias a = ParseDMRATalkerAlias(dmra);
  EXPECT_EQ(a.type, 2);
  EXPECT_EQ(a.text, "DL1ABC (444C3141424320)");

  auto dmrg = B(std::string("DMRG\x00\x00\x01\x12\x34\x56\x78\x9A\xBC\xDE", 14));
  // Here the chunk already starts at byte 7. Of 12 34 56 78 9A BC DE only 0x34, 0x56 and 0x78 are
  // printable, hence 4Vx.
  EXPECT_EQ(ParseDMRGPosition(dmrg), "4Vx (123456789ABCDE)");
}

// Base + 1 to base + 26 stand for A to Z: 64026 - 64000 = 26 gives Z. In the last row 5 -
// 0xFFFFFFFF wraps to 6 in 32 bits, which would pass for F if the number were not also compared
// with the base.
TEST(ModuleForCommandTest, Table) {
  struct Case {
    std::uint32_t number, base;
    std::optional<char> want;
  };
  const Case cases[] = {
      {64001, 64000, 'A'},        {64002, 64000, 'B'},          {64026, 64000, 'Z'},
      {64027, 64000, std::nullopt}, {64000, 64000, std::nullopt}, {63999, 64000, std::nullopt},
      {1, 0, 'A'},                {0, 0, std::nullopt},         {0xFFFFFFFFu, 0xFFFFFFFEu, 'A'},
      {5, 0xFFFFFFFFu, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ModuleForCommand(c.number, c.base), c.want) << c.number << " " << c.base;
}

// A value is a letter or a command number: 64003 - 64000 = 3 gives C. A key without a usable value
// lets the search go on, so "startup=;module=64001" gives A. A letter may stand alone without a
// key, the digit 1 may not.
TEST(StartupModuleTest, Table) {
  struct Case {
    std::string options;
    std::optional<char> want;
  };
  const Case cases[] = {
      {"Startup=B", 'B'},
      {"module: c", 'C'},
      {"startup=64003", 'C'},
      {"STARTUP=64000", std::nullopt},
      {"x", 'X'},
      {"  x  ", 'X'},
      {"TS1=1;TS2=2", std::nullopt},
      {"startup=;module=64001", 'A'},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"b", 'B'},
      {"startup=64027", std::nullopt},
      {"Options=1;MyStartup=D", 'D'},              // the key may sit inside a longer word
      {"startup=99999999999;module=64002", 'B'},   // a run that does not fit 32 bits is no number
      {"1", std::nullopt},
      {"startup=\t:=z", 'Z'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRPTOStartupModule(B(c.options), 64000), c.want) << c.options;
  }
}

TEST(FlagsTest, SlotCallTypeAndEnd) {
  // 0xE1 is 1110 0001: bit 7 is slot 2, bit 6 a private call, bits 5-4 the frame type (2) and the
  // low four bits the data type (1).
  DMRFlags f = ParseDMRFlags(0xE1);
  EXPECT_TRUE(f.slot2);
  EXPECT_TRUE(f.private_call);
  EXPECT_EQ(f.frame_type, 2);
  EXPECT_EQ(f.data_type, 1);
  EXPECT_FALSE(ParseDMRFlags(0x22).slot2);
  // A stream ends on frame type 2 together with data type 2, whatever the slot and call bits. 0xA1
  // has data type 1, and 0x92 has frame type 1.
  EXPECT_TRUE(isDMRStreamEnd(0xA2));
  EXPECT_TRUE(isDMRStreamEnd(0x22));
  EXPECT_TRUE(isDMRStreamEnd(0xE2));
  EXPECT_FALSE(isDMRStreamEnd(0xA1));
  EXPECT_FALSE(isDMRStreamEnd(0x92));
}

TEST(BuildersTest, ExactBytes) {
  EXPECT_EQ(hex(BuildACKWithSeed({0xde, 0xad, 0xbe, 0xef})), hex(B("RPTACK\xde\xad\xbe\xef")));
  EXPECT_EQ(hex(BuildACKWithPeerID({0, 0x2f, 0x5a, 0x01})), hex(B(std::string("RPTACK\x00\x2f\x5a\x01", 10))));
  EXPECT_EQ(str(BuildNAK()), "MSTNAK");
  EXPECT_EQ(hex(BuildPongWithPeerID({1, 2, 3, 4})), hex(B("MSTPONG\x01\x02\x03\x04")));
  EXPECT_EQ(hex(PeerIDAt(B("RPTCL\x09\x08\x07\x06"), 5)), "09080706");

  std::vector<std::uint8_t> frame(55);
  // Each byte holds its own index, so one moved or changed by mistake shows up. Only 8-10
  // (destination) and 11-14 (repeater id) may differ.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> out(55);
  BuildRelayedDMRD(frame, 7, 0x01020304, out);
  std::vector<std::uint8_t> want = frame;
  want[8] = 0, want[9] = 0, want[10] = 7;
  want[11] = 1, want[12] = 2, want[13] = 3, want[14] = 4;
  EXPECT_EQ(out, want);

  // The prefix is at most eight bytes; shorter input is returned whole.
  EXPECT_EQ(packetPrefix(B("RPTCL123456")).size(), 8u);
  EXPECT_EQ(packetPrefix(B("RPT")).size(), 3u);
}

}  // namespace
}  // namespace corvanta::dmr
