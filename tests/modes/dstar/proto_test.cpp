/*
 * Checks the D-STAR byte formats without sockets or a running reflector: callsign and module
 * clean-up, parsing of received datagrams and the replies built for them. Small builders make
 * valid datagrams, and the tests then change a byte or the length and expect ParsePacket to return
 * nothing. DExtra link, unlink and keepalive datagrams carry no tag and are tried against their
 * own functions instead. The tests share no state and can run in any order.
 */
#include "modes/dstar/proto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::dstar {
namespace {

using Datagram = std::vector<std::uint8_t>;

// A plain literal is cut at its first NUL on the way to string_view, so datagrams containing one
// are passed as a std::string with an explicit length.
Datagram B(std::string_view s) { return {s.begin(), s.end()}; }
std::string str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
// Places the text raw in the ten bytes: a short one is followed by NULs, not by the blanks
// CallsignFromString adds, and a long one is cut.
Callsign field(std::string_view s) {
  Callsign c{};
  for (std::size_t i = 0; i < c.size() && i < s.size(); ++i) c[i] = static_cast<std::uint8_t>(s[i]);
  return c;
}
// A header is 56 bytes with 0x10 in byte 4. It is the DSVT frame that names a module, in byte 25.
Datagram dsvt_header(std::uint8_t module, std::uint8_t seq = 0) {
  Datagram d(56, 0);
  std::copy_n("DSVT", 4, d.begin());
  d[4] = 0x10;
  d[5] = 0x11, d[6] = 0x22, d[7] = 0x33;
  d[8] = 0x20;
  d[12] = 0x34, d[13] = 0x12;  // stream id 0x1234, little-endian
  d[14] = seq;
  d[25] = module;
  return d;
}
// A voice frame is 27 bytes with 0x20 in byte 4 and has no module field.
Datagram dsvt_voice(std::uint8_t seq) {
  Datagram d(27, 0x55);
  std::copy_n("DSVT", 4, d.begin());
  d[4] = 0x20;
  d[8] = 0x20;
  d[12] = 0x34, d[13] = 0x12;
  d[14] = seq;
  return d;
}

TEST(DStarCallsignTest, FromAndToString) {
  // Outer blanks go, letters become upper case and the result is filled with blanks to ten bytes;
  // longer input is cut there.
  EXPECT_EQ(str(CallsignFromString("  n0call ")), "N0CALL    ");
  EXPECT_EQ(str(CallsignFromString("abcdefghijkl")), "ABCDEFGHIJ");
  EXPECT_EQ(str(CallsignFromString("")), std::string(10, ' '));
  EXPECT_EQ(str(CallsignFromString("CORKA")), "CORKA     ");

  EXPECT_EQ(CallsignToString(field("N0CALL    ")), "N0CALL");
  // The text has 11 bytes, so field() already drops the newline. The tab, blank and carriage
  // return are trimmed and the inner blank stays.
  EXPECT_EQ(CallsignToString(field("\t N0 CALL\r\n")), "N0 CALL");
  // NUL is not white space.
  EXPECT_EQ(CallsignToString(field("N0CALL")), std::string("N0CALL\0\0\0\0", 10));
  // Unicode white space (no-break space U+00A0, em space U+2003) goes at either end; a lone
  // byte that is not UTF-8 stays.
  EXPECT_EQ(CallsignToString(field("\xc2\xa0N0CAL\xe2\x80\x83")), "N0CAL");
  EXPECT_EQ(CallsignToString(field("N0CALL \xa0  ")), "N0CALL \xa0");

  const std::uint8_t eight[] = {'X', 'R', 'F', '0', '0', '1', ' ', ' '};
  EXPECT_EQ(str(callsignFrom8(eight)), "XRF001    ");
}

TEST(DStarModuleTest, Sanitize) {
  EXPECT_EQ(sanitizeModule('C'), 'C');
  EXPECT_EQ(sanitizeModule('c'), 'C');
  EXPECT_EQ(sanitizeModule('7'), '7');
  EXPECT_EQ(sanitizeModule('!'), 'A');
  EXPECT_EQ(sanitizeModule(0), 'A');
  // A digit is kept and a lower-case letter raised; whatever else is tried here falls back to 'A'.
  EXPECT_EQ(sanitizeModule(0xC3), 'A');
  EXPECT_TRUE(isASCIIModule('Z'));
  EXPECT_FALSE(isASCIIModule('z'));
  // Stricter than sanitizeModule: digits and lower-case letters do not pass.
  EXPECT_FALSE(isASCIIModule('1'));
}

TEST(DStarParseTest, DSVTFrames) {
  auto h = ParsePacket(Protocol::dextra, dsvt_header('c', 0x00));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::data);
  EXPECT_EQ(h->module, 'C');
  EXPECT_EQ(h->stream_id, 0x1234);
  EXPECT_EQ(h->seq, 0);
  EXPECT_EQ(h->raw.size(), 56u);
  EXPECT_EQ(h->callsign, Callsign{});
  EXPECT_EQ(ParsePacket(Protocol::dextra, dsvt_header('%'))->module, 'A');
  // The signature is bytes 5 to 8 read with the highest first: 11 22 33 and the fixed 0x20.
  EXPECT_EQ(frameHeaderSignature(dsvt_header('C')), 0x11223320u);

  auto v = ParsePacket(Protocol::dextra, dsvt_voice(0x45));
  ASSERT_TRUE(v);
  // Zero means that the frame names no module, which differs from the 'A' given for an unusable
  // one such as '%' above.
  EXPECT_EQ(v->module, 0);
  EXPECT_EQ(v->seq, 0x45);
  // 0x45 is 0x40 + 0x05: bit 0x40 marks the last frame, and seq keeps it.
  EXPECT_TRUE(isDStarStreamEnd(*v));
  EXPECT_FALSE(isDStarStreamEnd(*ParsePacket(Protocol::dextra, dsvt_voice(0x05))));

  // Byte 4 and the length must agree, so a 27-byte frame that claims to be a header is refused, as
  // is a header one byte too long.
  Datagram voice_as_header = dsvt_voice(1);
  voice_as_header[4] = 0x10;
  Datagram long_header = dsvt_header('A');
  long_header.push_back(0);
  Datagram bad_byte8 = dsvt_header('A');
  bad_byte8[8] = 0x21;
  Datagram bad_magic = dsvt_voice(1);
  bad_magic[0] = 'd';
  for (const Datagram& d : {voice_as_header, long_header, bad_byte8, bad_magic}) {
    EXPECT_FALSE(ParsePacket(Protocol::dextra, d)) << d.size();
  }
}

TEST(DStarParseTest, OwnFraming) {
  struct Case {
    Datagram d;
    bool ok;
    PacketType type;
    std::uint8_t module;
  };
  // Tag, ten-byte callsign and module make 15 bytes, the least a control packet may have. A larger
  // len adds filler, which the parser ignores.
  auto control = [](std::string_view tag, std::size_t len, char module) {
    Datagram d = B(tag);
    auto f = CallsignFromString("N0CALL");
    d.insert(d.end(), f.begin(), f.end());
    d.push_back(static_cast<std::uint8_t>(module));
    d.resize(len, 'z');
    return d;
  };
  Datagram poll14 = control("DEXP", 15, 'B');
  poll14.pop_back();
  Datagram data6 = B("DEXDc!");
  // A data frame may have 6 to 512 bytes: five of tag and module, then at least one of payload.
  // One byte more than 512 is refused.
  Datagram data512 = B("DEXDB");
  data512.resize(512, 1);
  Datagram data513 = data512;
  data513.push_back(1);
  const Case cases[] = {
      {control("DEXP", 15, 'b'), true, PacketType::poll, 'B'},
      {control("DEXP", 20, 'B'), true, PacketType::poll, 'B'},
      {poll14, false, PacketType::none, 0},  // not retried as another tag
      {control("DEXU", 15, '?'), true, PacketType::unlink, 'A'},
      {data6, true, PacketType::data, 'C'},
      {B("DEXDA"), false, PacketType::none, 0},
      {data512, true, PacketType::data, 'B'},
      {data513, false, PacketType::none, 0},
      {B("DEXO0123456789A"), false, PacketType::none, 0},
      {B("DEX"), false, PacketType::none, 0},
      {B("XYZP0123456789A"), false, PacketType::none, 0},
  };
  for (const Case& c : cases) {
    auto p = ParsePacket(Protocol::dextra, c.d);
    ASSERT_EQ(p.has_value(), c.ok) << str(c.d).substr(0, 5) << " " << c.d.size();
    // A refused case has no packet to look at; its type and module in the table are only fillers.
    if (!p) continue;
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->module, c.module);
  }
  auto poll = ParsePacket(Protocol::dextra, control("DEXP", 20, 'B'));
  EXPECT_EQ(str(poll->callsign), "N0CALL    ");
  EXPECT_TRUE(poll->raw.empty());
  auto d = ParsePacket(Protocol::dextra, data6);
  // raw keeps the bytes as received, with the small 'c', although the parsed module is 'C'. The
  // payload starts at byte 5.
  EXPECT_EQ(str(d->raw), "DEXDc!");
  EXPECT_EQ(str(ExtractDataPayload(d->raw)), "!");
  EXPECT_FALSE(isDStarStreamEnd(*d));
  EXPECT_TRUE(isSyntheticDataFrame(d->raw));
  EXPECT_FALSE(isSyntheticDataFrame(dsvt_voice(0)));
  // Own data frames take the signature from the start of the payload. With fewer than four bytes,
  // those present fill the low end: 01 02 gives 0x0102.
  EXPECT_EQ(frameHeaderSignature(B("DEXDA\x01\x02")), 0x0102u);
  EXPECT_EQ(frameHeaderSignature(B("DEXDA")), 0u);
}

TEST(DStarParseTest, DExtraLinkRequests) {
  struct Case {
    std::string d;
    bool link;
    std::uint8_t station, reflector;
    int revision;
    bool unlink;
  };
  // Revision byte 0x0B gives 1 for any callsign; otherwise an XRF callsign gives 2 and another
  // gives 0. Both module letters must be upper case, and a blank reflector module means unlink.
  const Case cases[] = {
      {std::string("N0CALL  BC\x0b", 11), true, 'B', 'C', 1, false},
      {std::string("XRF001  BC\x0b", 11), true, 'B', 'C', 1, false},  // 0x0B is tested first
      {std::string("XRF001  BC\0", 11), true, 'B', 'C', 2, false},
      {std::string("N0CALL  BC\0", 11), true, 'B', 'C', 0, false},
      {std::string("N0CALL  bC\x0b", 11), false, 0, 0, 0, false},
      {std::string("N0CALL  B \0", 11), false, 0, 0, 0, true},
      {std::string("N0CALL  ?  ", 11), false, 0, 0, 0, true},  // nothing else is examined
      {std::string("N0CALL  BC", 10), false, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    Datagram d = B(c.d);
    auto l = ParseDExtraConnect(d);
    ASSERT_EQ(l.has_value(), c.link) << c.d;
    if (l) {
      EXPECT_EQ(l->station_module, c.station);
      EXPECT_EQ(l->reflector_module, c.reflector);
      EXPECT_EQ(l->revision, c.revision);
    }
    EXPECT_EQ(IsDExtraDisconnect(d), c.unlink) << c.d;
    EXPECT_FALSE(IsDExtraKeepalive(d));
  }
  // Only the length of nine bytes decides; the content is not looked at.
  EXPECT_TRUE(IsDExtraKeepalive(B("anything!")));
  EXPECT_FALSE(IsDExtraKeepalive(B("anything")));
}

TEST(DStarBuildTest, RepliesByteForByte) {
  const Callsign name = CallsignFromString("CORKA");
  Datagram req = B(std::string("N0CALL  BC\x0b", 11));
  // The first ten bytes of the request are echoed, followed by "ACK" and a NUL: 14 bytes in all.
  EXPECT_EQ(str(BuildDExtraConnectAck(req)), std::string("N0CALL  BCACK\0", 14));
  // The name is cut to eight bytes and the two modules come out in the opposite order to the
  // arguments.
  EXPECT_EQ(str(BuildDExtraConnectAckV2(name, 'B', 'C')), std::string("CORKA   CB\0", 11));
  EXPECT_EQ(str(BuildDExtraKeepalive(name)), std::string("CORKA   \0", 9));
  EXPECT_EQ(str(BuildPollAck(Protocol::dextra, 'c', name)), "DEXOCORKA     C");
  EXPECT_EQ(str(BuildDisconnectAck(Protocol::dextra, '#', name)), "DEXUCORKA     A");

  Datagram payload(600, 7);
  auto big = BuildDataFrame(Protocol::dextra, 'b', payload);
  // Five bytes of tag and module leave room for 507 of payload, so the rest of the 600 is cut off
  // without an error.
  EXPECT_EQ(big.size(), 512u);
  EXPECT_EQ(str(std::span(big).first(5)), "DEXDB");
  EXPECT_EQ(big[511], 7);
  // An empty payload still gives a five-byte frame, though ParsePacket refuses one of that length.
  EXPECT_EQ(str(BuildDataFrame(Protocol::dextra, 'Z', {})), "DEXDZ");
  EXPECT_EQ(str(BuildDataFrame(Protocol::dextra, '1', B("hi"))), "DEXD1hi");
  EXPECT_EQ(protocolName(Protocol::dextra), "dextra");
  EXPECT_EQ(protocolTag(Protocol::dextra), "DEX");
}

}  // namespace
}  // namespace corvanta::dstar
