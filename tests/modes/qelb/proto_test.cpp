/*
 * Checks the QELB wire format at its edges, where a packet or frame goes from accepted to refused.
 * The packet tests parse hand-written bytes and compare built packets with fixed hex, so parser
 * and builder are held to the format and not merely to each other. The frame tests add the
 * two-byte length that carries packets over TCP, first on single buffers, then through a
 * TCPDeframer fed in pieces.
 */
#include "modes/qelb/proto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::qelb {
namespace {

std::string hex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Digits are taken in pairs, so "1021" gives 0x10 and 0x21, and an odd last digit is dropped. Only
// lowercase hex works; nothing checks for other characters.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(v(h[i]) * 16 + v(h[i + 1])));
  return out;
}

// A header with the given type, codec and payload length field, followed by `extra` bytes.
std::vector<std::uint8_t> packet(std::uint8_t type, std::uint8_t codec, std::uint16_t len_field, std::size_t extra,
                                 std::uint8_t version = 1, std::string_view magic = "QELB") {
  // The real size follows `extra` alone, not the length field, so a case can make the two
  // disagree.
  std::vector<std::uint8_t> p(32 + extra, 0xAB);
  std::copy(magic.begin(), magic.end(), p.begin());
  p[4] = version;
  p[5] = type;
  p[6] = 0x80;
  p[7] = codec;
  p[30] = static_cast<std::uint8_t>(len_field >> 8);
  p[31] = static_cast<std::uint8_t>(len_field);
  return p;
}

TEST(ParsePacketTest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<WireError> want;
  };
  std::vector<std::uint8_t> short31(31, 0);
  std::copy_n("QELB", 4, short31.begin());
  short31[4] = 1;
  // Where a case breaks two rules, the wanted error shows which check comes first: a wrong magic
  // with version 2 must report the magic. The 4129-byte case has a length field that agrees with
  // its size (32 + 4097), which leaves the 4096 limit as the only reason to refuse it.
  const Case cases[] = {
      {"empty", {}, WireError::packet_too_short},
      {"31 bytes", short31, WireError::packet_too_short},
      {"magic before version", packet(1, 0, 0, 0, 2, "QELX"), WireError::bad_magic},
      {"version 2", packet(1, 0, 0, 0, 2), WireError::unsupported_version},
      {"version 0", packet(1, 0, 0, 0, 0), WireError::unsupported_version},
      {"4097 with 4129 bytes", packet(1, 0, 4097, 4097), WireError::payload_too_large},
      {"33 bytes, length 0", packet(1, 0, 0, 1), WireError::payload_length_mismatch},
      {"40 bytes, length 16", packet(1, 0, 16, 8), WireError::payload_length_mismatch},
      {"voice codec 0", packet(5, 0, 0, 0), WireError::unknown_codec},
      {"voice codec 1", packet(5, 1, 0, 0), std::nullopt},
      {"voice end codec 0", packet(6, 0, 0, 0), std::nullopt},
      {"type 0", packet(0, 7, 0, 0), std::nullopt},
      {"type 10", packet(10, 7, 0, 0), std::nullopt},
      {"type 255", packet(255, 7, 0, 0), std::nullopt},
      {"largest", packet(5, 1, 4096, 4096), std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = ParsePacket(c.bytes);
    if (c.want) {
      // This has to be fatal: error() may not be read from a result that holds a packet.
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(p) << c.name << ": " << (p ? "" : Message(p.error()));
    }
  }
}

TEST(ParsePacketTest, FieldsAndPrivatePayload) {
  auto b = unhex(
      "51454c42"                  // QELB
      "01050301"                  // version 1, voice, flags 3, codec 1
      "0102030405060708090a0b0c"  // header words
      "4e30434f5220202020"        // "N0COR    " ...
      "20"                        // ... the tenth callsign byte
      "0003"                      // payload length 3
      "aabbcc");
  auto p = ParsePacket(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 1);
  EXPECT_EQ(p->type, PacketType::Voice);
  EXPECT_EQ(p->flags, 3);
  EXPECT_EQ(p->codec, 1);
  EXPECT_EQ(p->header_word1, 0x01020304u);
  EXPECT_EQ(p->header_word2, 0x05060708u);
  EXPECT_EQ(p->header_word3, 0x090a0b0cu);
  EXPECT_EQ(CallsignToString(p->callsign), "N0COR");
  // Offset 34 is the third payload byte (32 + 2), 0xcc. The payload must still read aabbcc, so
  // ParsePacket has to copy it.
  b[34] = 0;  // the reader's buffer is reused at once
  EXPECT_EQ(hex(p->payload), "aabbcc");
  // Flags 3 include the 0x01 bit, which ends a stream even though the type is Voice.
  EXPECT_TRUE(IsStreamEnd(*p));

  auto empty = ParsePacket(packet(1, 0, 0, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  auto big = ParsePacket(packet(2, 0, 4096, 4096));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->payload.size(), 4096u);
}

TEST(BuildPacketTest, BytesAndRefusals) {
  const Callsign cs = CallsignFromString("n0cor");
  const std::uint8_t payload[] = {0xde, 0xad};
  // Version 0 asks the builder for the default: the fifth byte comes out as 01. The parser, by
  // contrast, refuses a version byte of 0.
  auto b = BuildPacket(0, PacketType::Voice, 0x01, 1, 0x11223344, 0x55667788, 0x99aabbcc, cs, payload);
  ASSERT_TRUE(b);
  EXPECT_EQ(hex(*b), "51454c4201050101112233445566778899aabbcc4e30434f5220202020200002dead");

  auto round = ParsePacketView(*b);
  ASSERT_TRUE(round);
  EXPECT_EQ(hex(*BuildPacket(*round)), hex(*b));  // a relayed copy is what was sent

  std::vector<std::uint8_t> too_big(4097, 0);
  // This call breaks both the size and the version rule, and the size error must win.
  EXPECT_EQ(BuildPacket(2, PacketType::Ack, 0, 0, 0, 0, 0, cs, too_big).error(), WireError::payload_too_large);
  EXPECT_EQ(BuildPacket(2, PacketType::Ack, 0, 0, 0, 0, 0, cs, {}).error(), WireError::unsupported_version);
  EXPECT_EQ(BuildPacket(1, PacketType::Voice, 0, 0, 0, 0, 0, cs, {}).error(), WireError::unknown_codec);
  EXPECT_TRUE(BuildPacket(1, PacketType::VoiceEnd, 0, 0, 0, 0, 0, cs, {}));
}

TEST(ServerPacketsTest, ExactBytes) {
  const Callsign name = CallsignFromString("CORKA");
  // The two answers differ only in the type byte, 02 against 04; the name is padded with spaces
  // (20) to ten bytes.
  EXPECT_EQ(hex(BuildAck(name)), "51454c4201020000000000000000000000000000434f524b4120202020200000");
  EXPECT_EQ(hex(BuildPingAnswer(name)), "51454c4201040000000000000000000000000000434f524b4120202020200000");
  EXPECT_EQ(hex(BuildAuthFailed()),
            "51454c420107000000000000000000000000000000000000000000000000000b" + hex(std::vector<std::uint8_t>(
                                                                                       kAuthFailed.begin(), kAuthFailed.end())));
  auto req = BuildAuthRequired();
  EXPECT_EQ(req.size(), 45u);
  EXPECT_EQ(req[31], 13);
  EXPECT_EQ(std::string(req.begin() + 32, req.end()), "auth_required");
}

TEST(CallsignTest, FromAndToString) {
  auto s = [](const Callsign& c) { return std::string(c.begin(), c.end()); };
  // Text is trimmed, put in upper case and cut or padded to ten bytes, so twelve letters lose
  // their last two. Trimming also covers U+00A0, which is two bytes (c2 a0) in UTF-8.
  EXPECT_EQ(s(CallsignFromString(" corka ")), "CORKA     ");
  EXPECT_EQ(s(CallsignFromString("abcdefghijkl")), "ABCDEFGHIJ");
  EXPECT_EQ(s(CallsignFromString("\xc2\xa0n0cor\t")), "N0COR     ");
  EXPECT_EQ(CallsignToString(CallsignFromString("")), "");
  Callsign nul{};
  nul[0] = 'A';
  EXPECT_EQ(CallsignToString(nul), std::string("A\0\0\0\0\0\0\0\0\0", 10));  // NUL is not white space
  Callsign spaced;
  spaced.fill(' ');
  spaced[3] = 'X';
  spaced[4] = 0xc2;  // U+00A0 at the end counts as white space
  spaced[5] = 0xa0;
  EXPECT_EQ(CallsignToString(spaced), "X");
}

TEST(IsStreamEndTest, TypeOrFlag) {
  EXPECT_TRUE(IsStreamEnd(PacketType::VoiceEnd, 0));
  EXPECT_TRUE(IsStreamEnd(PacketType::Voice, 0x01));
  // 0xFE sets every bit except 0x01, so no other flag may end a stream.
  EXPECT_FALSE(IsStreamEnd(PacketType::Voice, 0xFE));
}

TEST(TCPFrameTest, EncodeAndDecode) {
  std::vector<std::uint8_t> one{0x42};
  EXPECT_EQ(hex(*EncodeTCPFrame(one)), "000142");
  EXPECT_EQ(EncodeTCPFrame({}).error(), WireError::tcp_frame_too_short);
  std::vector<std::uint8_t> huge(65536, 0);
  EXPECT_EQ(EncodeTCPFrame(huge).error(), WireError::tcp_frame_too_large);
  // 65535 is the most a 16-bit length can hold. The encoder allows it although the decoder stops
  // at 4128, the 32-byte header plus the largest payload.
  EXPECT_TRUE(EncodeTCPFrame(std::span(huge).first(65535)));

  // The result has two levels: the outer one holds an error, the inner one is empty when more
  // bytes are needed. Neither half a prefix nor a body one byte short is an error.
  EXPECT_FALSE(*DecodeTCPFrame(unhex("00")));
  EXPECT_FALSE(*DecodeTCPFrame(unhex("0003aabb")));
  EXPECT_EQ(DecodeTCPFrame(unhex("0000")).error(), WireError::tcp_frame_too_short);
  EXPECT_EQ(DecodeTCPFrame(unhex("1021")).error(), WireError::tcp_frame_too_large);  // 4129
  auto two = unhex("0001aa0002bbcc00");
  auto first = *DecodeTCPFrame(two);
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(first->frame), "aa");
  EXPECT_EQ(hex(first->rest), "0002bbcc00");
  // A frame of 1 to 31 bytes is a frame; the packet parser refuses it afterwards.
  EXPECT_EQ(ParsePacket(first->frame).error(), WireError::packet_too_short);
}

TEST(TCPDeframerTest, ArbitraryChunks) {
  // A ping frame is 34 bytes (2 + 32) and the largest frame 4130, so the stream is 4198 bytes
  // long.
  auto frame_a = *EncodeTCPFrame(*BuildPacket(1, PacketType::Ping, 0, 0, 0, 0, 0, Callsign{}, {}));
  std::vector<std::uint8_t> big_payload(4096, 0x5a);
  auto frame_b = *EncodeTCPFrame(*BuildPacket(1, PacketType::Voice, 0, 1, 0, 0, 0, Callsign{}, big_payload));
  EXPECT_EQ(frame_b.size(), 2u + 4128u);
  std::vector<std::uint8_t> stream = frame_a;
  stream.insert(stream.end(), frame_b.begin(), frame_b.end());
  stream.insert(stream.end(), frame_a.begin(), frame_a.end());

  // One byte at a time splits the prefix itself, 2048 cuts the large frame across several appends,
  // and the full size delivers three frames in one.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{2048}, stream.size()}) {
    TCPDeframer d;
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      d.append(Bytes(stream).subspan(at, std::min(chunk, stream.size() - at)));
      // One append can complete several frames, so next() is called until it reports that more
      // bytes are needed.
      for (;;) {
        auto f = d.next();
        ASSERT_TRUE(f);
        if (!*f) break;
        EXPECT_TRUE(ParsePacketView(**f)) << chunk;
        sizes.push_back((*f)->size());
      }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 4128, 32})) << chunk;
    EXPECT_EQ(d.pending(), 0u);
  }
}

// The good frame ahead of the bad length must still be delivered; only the following call fails.
// After that, even a valid frame appended later is refused.
TEST(TCPDeframerTest, ErrorsAreFinal) {
  for (const char* bad : {"0000", "1021"}) {
    TCPDeframer d;
    d.append(unhex(std::string("0001aa") + bad));
    auto f = d.next();
    ASSERT_TRUE(f && *f);
    EXPECT_FALSE(d.next());
    d.append(unhex("0001aa"));
    EXPECT_FALSE(d.next()) << bad;  // no resynchronising after a bad prefix
  }
}

}  // namespace
}  // namespace corvanta::qelb
