// Database URL forms, stored time texts and the bcrypt helpers.

#include <gtest/gtest.h>

#include <chrono>

#include "config/secrets.hpp"
#include "storage/password.hpp"
#include "storage/store.hpp"
#include "storage/time_text.hpp"

namespace corvanta::storage {
namespace {

using namespace std::chrono;

TEST(DatabaseUrl, NormalisesTheTwoAcceptedForms) {
  struct Case {
    std::string url;
    std::string want;  // empty: an error is expected, with `error`
    std::string error;
  } cases[] = {
      {"sqlite:///var/lib/db.sqlite", "file:/var/lib/db.sqlite", ""},
      {"sqlite://db.sqlite", "file:db.sqlite", ""},
      {"sqlite://x.db?mode=rwc", "file:x.db?mode=rwc", ""},
      {"file:", "file:", ""},
      {"file::memory:", "file::memory:", ""},
      {"sqlite://", "", "invalid database.url: sqlite path is empty"},
      {"SQLITE:///db", "", "only sqlite URLs are supported for now (expected sqlite://... or file:...)"},
      {" sqlite:///db", "", "only sqlite URLs are supported for now (expected sqlite://... or file:...)"},
      {"postgres://h/db", "", "only sqlite URLs are supported for now (expected sqlite://... or file:...)"},
      {"", "", "only sqlite URLs are supported for now (expected sqlite://... or file:...)"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeSQLiteDSN(c.url);
    // An empty `want` selects the error branch, so a row cannot expect an empty result. The ASSERT
    // in each branch stops the test before error() or the value is read from the wrong kind of
    // result.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), c.error) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DatabaseUrl, AppendsThePragmasAfterQuestionMarkOrAmpersand) {
  const std::string pragmas = "_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(1)";
  EXPECT_EQ(AppendSQLitePragmas("file:x.db"), "file:x.db?" + pragmas);
  EXPECT_EQ(AppendSQLitePragmas("file:x.db?mode=rwc"), "file:x.db?mode=rwc&" + pragmas);
}

// Builds the expected instants from calendar parts taken as UTC. The sum is counted in nanoseconds
// and then cast to the duration of WallTime, so both sides of a comparison have the same type. The
// date is not validated here; callers must pass a real one.
WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return time_point_cast<WallTime::duration>(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) +
                                             seconds(s) + nanoseconds(ns));
}

// Zeros at the end of the fraction are dropped (250000000 ns becomes ".25"), and a whole second
// has no point at all. Leading zeros stay, so 1 ns needs all nine digits.
TEST(StoredTime, OwnFormIsUtcWithTrimmedFraction) {
  EXPECT_EQ(FormatStoredTime(utc(2026, 3, 1, 17, 4, 5, 250'000'000)), "2026-03-01 17:04:05.25 +0000 UTC");
  EXPECT_EQ(FormatStoredTime(utc(2026, 3, 1, 17, 4, 5)), "2026-03-01 17:04:05 +0000 UTC");
  EXPECT_EQ(FormatStoredTime(utc(1999, 12, 31, 23, 59, 59, 1)), "1999-12-31 23:59:59.000000001 +0000 UTC");
}

// The numeric offset decides the instant: 19:04:05 +0200 and 18:04:05+01:00 are both 17:04:05 UTC.
// A zone name or an "m=" suffix after it changes nothing, a text without an offset is read as UTC,
// and missing time parts count as zero.
TEST(StoredTime, ParsesEveryAcceptedFormAsTheSameInstant) {
  struct Case {
    std::string text;
    WallTime want;
  } cases[] = {
      {"2026-03-01 17:04:05.25 +0000 UTC", utc(2026, 3, 1, 17, 4, 5, 250'000'000)},
      {"2026-03-01 19:04:05 +0200 EET", utc(2026, 3, 1, 17, 4, 5)},
      {"2026-03-01 17:04:05.123456789 +0000 UTC m=+0.000123", utc(2026, 3, 1, 17, 4, 5, 123456789)},
      {"  2026-03-01 17:04:05 +0000 UTC  ", utc(2026, 3, 1, 17, 4, 5)},
      {"2026-03-01 18:04:05+01:00", utc(2026, 3, 1, 17, 4, 5)},
      {"2026-03-01T12:04:05.5-05:00", utc(2026, 3, 1, 17, 4, 5, 500'000'000)},
      {"2026-03-01 17:04:05", utc(2026, 3, 1, 17, 4, 5)},
      {"2026-03-01T17:04:05Z", utc(2026, 3, 1, 17, 4, 5)},
      {"2026-03-01T17:04:05.000000001", utc(2026, 3, 1, 17, 4, 5, 1)},
      {"2026-03-01 17:04", utc(2026, 3, 1, 17, 4, 0)},
      {"2026-03-01T17:04Z", utc(2026, 3, 1, 17, 4, 0)},
      {"2026-03-01", utc(2026, 3, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = ParseStoredTime(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Shape alone is not enough: 30 February and hour 25 have the right form but do not exist. Ten
// fraction digits are refused rather than rounded, and so is anything left over after the zone.
TEST(StoredTime, RefusesTextThatIsNoTime) {
  for (std::string bad : {"", "yesterday", "2026-13-01", "2026-02-30 10:00:00", "2026-03-01 25:00:00",
                          "2026-03-01 17:04:05.1234567890", "2026-03-01 17:04:05ZZ", "17:04:05"}) {
    auto got = ParseStoredTime(bad);
    EXPECT_FALSE(got) << bad;
  }
}

// A well-formed date that the clock cannot hold is refused, not turned into another instant.
TEST(StoredTime, RefusesYearsBeyondTheClock) {
  // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970, which is
  // roughly 1678 to 2262. The last case must be refused with its offset applied as well.
  for (std::string far : {"9999-12-31 23:59:59", "9999-12-31 23:59:59 +0000 UTC", "2300-01-01", "0001-01-01T00:00",
                          "1600-06-01 00:00:00+01:00"}) {
    auto got = ParseStoredTime(far);
    EXPECT_FALSE(got) << far;
  }
  // Dates close to both ends must still parse, so the range check may not be rounded to a narrower
  // span.
  auto late = ParseStoredTime("2262-01-01 00:00:00");
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, utc(2262, 1, 1, 0, 0, 0));
  auto early = ParseStoredTime("1678-01-01 00:00:00.5 +0000 UTC");
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, utc(1678, 1, 1, 0, 0, 0, 500'000'000));
}

TEST(StoredTime, OwnFormRoundTripsAnyInstant) {
  // The samples cover a fraction with all nine digits, the epoch with none, and 10 ns, written as
  // ".00000001". 03:14:08 on 19 January 2038 is one second more than a signed 32-bit count of
  // seconds can hold.
  for (auto t : {utc(2026, 3, 1, 17, 4, 5, 987654321), utc(1970, 1, 1, 0, 0, 0), utc(2038, 1, 19, 3, 14, 8, 10)}) {
    auto back = ParseStoredTime(FormatStoredTime(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(Password, HashesAtCostTenAndVerifies) {
  auto hash = HashPassword("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  // Seven characters of prefix, 22 of salt and 31 of digest make 60.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(VerifyPassword(*hash, "correct horse battery"));
  EXPECT_FALSE(VerifyPassword(*hash, "correct horse battery "));
  EXPECT_FALSE(VerifyPassword(*hash, ""));
  // A stored text that is no hash gives plain false, the same answer as a wrong password.
  EXPECT_FALSE(VerifyPassword("not a hash", "correct horse battery"));
  EXPECT_FALSE(VerifyPassword("", ""));
  // Another method's hash is no bcrypt hash, even when it would match.
  EXPECT_FALSE(VerifyPassword("$1$abcdefgh$9nN8GTjm1O1lqflMw.0yb0", "x"));
  // A truncated hash must not verify.
  EXPECT_FALSE(VerifyPassword(hash->substr(0, 40), "correct horse battery"));
}

TEST(Password, RefusesWhatBcryptWouldCutShort) {
  std::string max(72, 'a');
  std::string longer(73, 'a');
  auto too_long = HashPassword(longer);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "password must be at most 72 bytes");
  // The length is passed explicitly; built from the literal alone, the string would end at "abc"
  // and hold no NUL to refuse.
  auto nul = HashPassword(std::string("abc\0def", 7));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "password must not contain NUL bytes");

  // Exactly 72 bytes is the longest password accepted.
  auto hash = HashPassword(max);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(VerifyPassword(*hash, max));
  // A 73-byte password whose first 72 bytes match would pass a truncating check.
  EXPECT_FALSE(VerifyPassword(*hash, longer));
}

TEST(Password, DefaultBootstrapPasswordIsEightLowerCaseLetters) {
  auto pw = config::kDefaultBootstrapPassword;
  // Only the length and the alphabet of the constant are fixed here, not its value.
  ASSERT_EQ(pw.size(), 8u);
  for (char c : pw) EXPECT_TRUE(c >= 'a' && c <= 'z');
}

}  // namespace
}  // namespace corvanta::storage
