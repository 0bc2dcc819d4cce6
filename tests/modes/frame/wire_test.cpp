/*
 * Checks the byte-level helpers: integer reads and writes at an offset, the constant-time
 * comparison, SHA-256 over a list of parts and the trimming of Unicode white space. The tests
 * share no state and can run in any order. Integers and digests are compared with bytes written
 * out by hand, so a writer and a reader that swap bytes in the same way still fail.
 */
#include "modes/frame/wire.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace corvanta::frame {
namespace {

TEST(WireTest, IntegersRoundTripInBothByteOrders) {
  std::array<std::uint8_t, 12> b{};
  WriteU16BE(b, 0, 0x0102);
  WriteU24BE(b, 2, 0x1AABBCC);  // only the low 24 bits fit
  WriteU32LE(b, 5, 0x04030201);
  WriteU16LE(b, 9, 0xBEEF);
  // The writes fill bytes 0 to 10 without a gap; the twelfth byte is never written and is left out
  // of the comparison.
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin(), b.begin() + 11)),
            (std::vector<std::uint8_t>{0x01, 0x02, 0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03, 0x04, 0xEF, 0xBE}));
  EXPECT_EQ(ReadU16BE(b, 0), 0x0102u);
  EXPECT_EQ(ReadU24BE(b, 2), 0xAABBCCu);
  EXPECT_EQ(ReadU32LE(b, 5), 0x04030201u);
  // The same four bytes, 01 02 03 04, read in the other order than the line above.
  EXPECT_EQ(ReadU32BE(b, 5), 0x01020304u);
  EXPECT_EQ(ReadU16LE(b, 9), 0xBEEFu);

  std::array<std::uint8_t, 8> w{};
  WriteU64BE(w, 0, 0x0102030405060708ull);
  EXPECT_EQ(w[0], 0x01);
  EXPECT_EQ(w[7], 0x08);
  EXPECT_EQ(ReadU64BE(w, 0), 0x0102030405060708ull);
}

TEST(WireTest, ConstantTimeEqualNeedsEqualSizesAndBytes) {
  const std::array<std::uint8_t, 4> a{1, 2, 3, 4};
  const std::array<std::uint8_t, 4> same{1, 2, 3, 4};
  const std::array<std::uint8_t, 4> last{1, 2, 3, 5};
  const std::array<std::uint8_t, 3> prefix{1, 2, 3};
  EXPECT_TRUE(ConstantTimeEqual(a, same));
  EXPECT_FALSE(ConstantTimeEqual(a, last));
  EXPECT_FALSE(ConstantTimeEqual(a, prefix));
  EXPECT_TRUE(ConstantTimeEqual(Bytes{}, Bytes{}));
}

TEST(WireTest, Sha256OverPartsIsTheDigestOfTheirConcatenation) {
  auto bytes = [](std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  const auto whole = Sha256({bytes("abc")});
  // The empty part in the middle must leave the digest unchanged.
  const auto split = Sha256({bytes("a"), Bytes{}, bytes("bc")});
  ASSERT_TRUE(whole && split);
  EXPECT_EQ(*whole, *split);
  // The published test vector for "abc".
  EXPECT_EQ((*whole)[0], 0xBA);
  EXPECT_EQ((*whole)[1], 0x78);
  EXPECT_EQ((*whole)[31], 0xAD);
}

TEST(WireTest, TrimSpaceRemovesUnicodeWhiteSpaceButKeepsNulAndBrokenBytes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in, want;
  };
  // The sv suffix keeps the NULs inside a literal. The em space case is split into two literals
  // because \x83A would be read as a single hex escape.
  const Case cases[] = {
      {"  AB1CD \t\r\n"sv, "AB1CD"sv},
      {"\xC2\xA0" "N0CALL\xE3\x80\x80"sv, "N0CALL"sv},  // no-break space, ideographic space
      {"\xE2\x80\x83" "A B\xC2\x85"sv, "A B"sv},        // em space, NEL; the blank inside stays
      {"AB\0\0\0 "sv, "AB\0\0\0"sv},                // NUL padding is not white space
      {"\xC2 X"sv, "\xC2 X"sv},                         // a broken sequence is not white space
      {" \v\f "sv, ""sv},
      {""sv, ""sv},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << quote(c.in);
}

}  // namespace
}  // namespace corvanta::frame
