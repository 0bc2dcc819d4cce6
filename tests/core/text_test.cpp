#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/text.hpp"

namespace corvanta {
namespace {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
 private:
  std::string old_;
  bool had_ = false;
};

WallTime at(long long secs, long nanos) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nanos)));
}

TEST(Quote, Table) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"Grüße", "\"Grüße\""},
      {std::string("\xff\xfe", 2), R"("\xff\xfe")"},
      {"\xc2\x85", R"("\u0085")"},
      {"a\xe2\x80\xa8z", R"("a\u2028z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// Where decode_utf8, walking from the start, first finds no valid sequence.
std::size_t first_invalid_by_decoding(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (decode_utf8(s, i, len) < 0) return i;
    i += len;
  }
  return s.size();
}

TEST(ValidUTF8Prefix, Table) {
  struct Case { std::string in; std::size_t want; };
  const Case cases[] = {
      {"", 0},
      {"plain ascii text, longer than one word", 38},
      {"Gr\xc3\xbc\xc3\x9f" "e, \xe6\x97\xa5, \xf0\x9f\x98\x80", 18},
      {std::string("\x00\x7f", 2), 2},
      {"\x80", 0},                                // a continuation byte alone
      {"abcdefg\xff", 7},                         // the last byte of the first word
      {"abcdefgh\xfe", 8},                        // the first byte of the second word
      {"ab\xc0\xaf", 2},                          // overlong two-byte form
      {"ab\xc1\xbf", 2},
      {"\xc2\x80", 2},                            // U+0080
      {"\xe0\x9f\xbf", 0},                        // overlong three-byte form
      {"\xe0\xa0\x80", 3},                        // U+0800
      {"x\xed\xa0\x80", 1},                       // surrogate
      {"\xed\x9f\xbf", 3},                        // U+D7FF
      {"\xef\xbf\xbe", 3},                        // U+FFFE: a non-character, yet valid
      {"\xf0\x8f\xbf\xbf", 0},                    // overlong four-byte form
      {"\xf0\x90\x80\x80", 4},                    // U+10000
      {"\xf4\x8f\xbf\xbf", 4},                    // U+10FFFF
      {"\xf4\x90\x80\x80", 0},                    // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"12345678\xe2\x82", 8},                    // cut short by the end
      {"\xe2\x82x", 0},                           // cut short by another byte
      {"\xe2\x82\xac\xe2\x82\xac\xc3", 6},
      {"0123456789abcdef0123456789abcdef\xc3\xa9\xc3(", 34},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.in), c.want) << c.in;
    EXPECT_EQ(valid_utf8_prefix(c.in), first_invalid_by_decoding(c.in)) << c.in;
  }
}

TEST(ValidUTF8Prefix, AgreesWithDecodingForEveryLeadAndSecondByte) {
  // Every lead byte with every second byte and telling later bytes, cut short at each length,
  // at the start of an eight-byte word and across the end of one.
  const unsigned char later[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xff};
  for (int lead = 0x80; lead <= 0xff; ++lead) {
    for (int second = 0; second <= 0xff; ++second) {
      for (unsigned char third : later) {
        for (unsigned char fourth : {0x80, 0xff}) {
          for (std::size_t pad : {0, 5}) {
            std::string s(pad, 'a');
            s += static_cast<char>(lead);
            s += static_cast<char>(second);
            s += static_cast<char>(third);
            s += static_cast<char>(fourth);
            for (std::size_t cut = pad + 1; cut <= s.size(); ++cut) {
              const std::string_view v = std::string_view(s).substr(0, cut);
              ASSERT_EQ(valid_utf8_prefix(v), first_invalid_by_decoding(v)) << lead << " " << second << " " << cut;
            }
          }
        }
      }
    }
  }
}

TEST(FoldCase, UnicodeLettersFoldAndOtherBytesStay) {
  struct Case { std::string a, b; bool equal; };
  const Case cases[] = {
      {"Main", "mAIN", true},
      {"Øst-Ærø", "øst-ærø", true},
      {"ΣΟΦΙΑ", "σοφια", true},
      {"Москва", "МОСКВА", true},
      {"\u212A", "k", true},         // Kelvin sign
      {"\xc5\xbf", "S", true},      // long s
      {"main", "main2", false},
      {"straße", "strasse", false},  // simple folding only: no expansion
      {std::string("a\xff", 2), std::string("A\xff", 2), true},
      {std::string("\xff", 1), std::string("\xfe", 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(equal_fold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(fold_case("ÆRØ Main"), "ærø main");
}

TEST(TimeText, LocalFormDropsTrailingZerosAndCarriesOffset) {
  ZoneGuard tz("UTC-2");  // POSIX: two hours east of UTC
  EXPECT_EQ(format_local_time(at(0, 0)), "1970-01-01T02:00:00+02:00");
  EXPECT_EQ(format_local_time(at(0, 120'000'000)), "1970-01-01T02:00:00.12+02:00");
  EXPECT_EQ(format_local_time(at(0, 1)), "1970-01-01T02:00:00.000000001+02:00");
  EXPECT_EQ(format_log_time(at(0, 5'000'000)), "1970-01-01T02:00:00.005+02:00");
  EXPECT_EQ(format_utc_seconds(at(90061, 999'000'000)), "1970-01-02T01:01:01Z");
}

TEST(TimeText, UtcZoneIsWrittenAsZ) {
  ZoneGuard tz("UTC0");
  EXPECT_EQ(format_local_time(at(1'700'000'000, 500'000'000)), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(format_log_time(at(1'700'000'000, 0)), "2023-11-14T22:13:20.000Z");
}

TEST(TimeText, NegativeOffset) {
  ZoneGuard tz("EST5");
  EXPECT_EQ(format_log_time(at(0, 0)), "1969-12-31T19:00:00.000-05:00");
}

// Offsets with minutes, times before 1970, the first and last years a time holds, and every
// digit of the fraction.
TEST(TimeText, EveryFieldAtItsEdges) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    long nanos;
    const char* local;
  };
  const Case cases[] = {
      {"NST3:30", 0, 0, "1969-12-31T20:30:00-03:30"},
      {"NPT-5:45", 0, 999'999'999, "1970-01-01T05:45:00.999999999+05:45"},
      {"UTC0", -1, 500'000'000, "1969-12-31T23:59:59.5Z"},
      {"UTC0", 1'234'567'890, 100'200'300, "2009-02-13T23:31:30.1002003Z"},
      {"UTC0", -9'000'000'000, 10, "1684-10-19T08:00:00.00000001Z"},
      {"UTC0", 9'000'000'000, 0, "2255-03-14T16:00:00Z"},
      {"UTC-14", 946'684'800, 7, "2000-01-01T14:00:00.000000007+14:00"},
  };
  for (const Case& c : cases) {
    ZoneGuard tz(c.zone);
    EXPECT_EQ(format_local_time(at(c.seconds, c.nanos)), c.local) << c.zone << " " << c.seconds;
  }
}

}  // namespace
}  // namespace corvanta
