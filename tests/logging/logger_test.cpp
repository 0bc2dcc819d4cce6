/*
 * Checks the exact text a logger writes, in both JSON and text form. The fixture fixes the time
 * zone and supplies a ManualClock, which each fixture test hands to a CapturedLog. A test then
 * logs through that log and reads the lines back. Where a whole line is compared, its time is
 * first cut out with time_of and put into the expected string, so the rest is matched byte for
 * byte.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "logging/logger.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::logging {
namespace {

// Words match in any letter case but are not trimmed: " debug" with its leading space is unknown.
// An unknown or empty level falls back to info, an unknown format to json.
TEST(ParseWords, LevelAndFormat) {
  EXPECT_EQ(parseLevel("WARNING"), Level::warn);
  EXPECT_EQ(parseLevel("warn"), Level::warn);
  EXPECT_EQ(parseLevel("Debug"), Level::debug);
  EXPECT_EQ(parseLevel(" debug"), Level::info);
  EXPECT_EQ(parseLevel("trace"), Level::info);
  EXPECT_EQ(parseLevel(""), Level::info);
  EXPECT_EQ(parseLevel("ERROR"), Level::error);
  EXPECT_EQ(parseFormat("TEXT"), Format::text);
  EXPECT_EQ(parseFormat(" text"), Format::json);
  EXPECT_EQ(parseFormat("json"), Format::json);
  EXPECT_EQ(parseFormat("yaml"), Format::json);
}

class LoggerBytes : public ::testing::Test {
 protected:
  // The JSON test expects times ending in Z, so the zone must not depend on the machine. tzset
  // comes after setenv because it is what makes the C library read TZ again.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ManualClock clock_;
};

// Skips the fixed prefix of a record, the 9 characters of {"time":" in JSON or the 5 of time= in
// text, and returns what follows up to the closing quote or first space.
std::string time_of(const std::string& line, Format f) {
  if (f == Format::json) return line.substr(9, line.find('"', 9) - 9);
  return line.substr(5, line.find(' ') - 5);
}

TEST_F(LoggerBytes, JsonRecordOrderAndEscapes) {
  testing::CapturedLog log(Format::json, Level::debug, &clock_);
  auto l = log.logger().with({{"component", "dmr"}, {"instance", "main"}});
  // Fields must come out in the order given: those of with() first, then those of the call, with
  // numbers and booleans unquoted.
  l.warn("dmr parse error", {{"peer", "1.2.3.4:5"}, {"n", 3}, {"ok", true}, err(Error("bad \"x\"\n"))});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string t = time_of(lines[0], Format::json);
  EXPECT_EQ(lines[0], "{\"time\":\"" + t +
                          "\",\"level\":\"WARN\",\"msg\":\"dmr parse error\",\"component\":\"dmr\","
                          "\"instance\":\"main\",\"peer\":\"1.2.3.4:5\",\"n\":3,\"ok\":true,"
                          "\"error\":\"bad \\\"x\\\"\\n\"}\n");
  EXPECT_EQ(t.size(), std::string("2026-01-01T00:00:00.000Z").size());
  EXPECT_EQ(t.back(), 'Z');
}

TEST_F(LoggerBytes, JsonReplacesInvalidUtf8AndKeepsHtmlCharacters) {
  testing::CapturedLog log(Format::json, Level::debug, &clock_);
  log.logger().info("m", {{"v", std::string("<a&b>\xff\x01", 7)}});
  auto line = log.lines().at(0);
  EXPECT_NE(line.find(R"("v":"<a&b>\ufffd\u0001")"), std::string::npos) << line;
}

// Empty values and those with a space, an equals sign, a quote, a line break or an invalid byte
// are quoted; valid UTF-8 and colons are not.
TEST_F(LoggerBytes, TextQuotingRules) {
  struct Case { std::string value, written; };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"Grüße", "Grüße"},
      {std::string("\xff", 1), R"("\xff")"},
      {"127.0.0.1:62031", "127.0.0.1:62031"},
  };
  for (const auto& c : cases) {
    // A fresh log per case, so at(0) is that case's record.
    testing::CapturedLog log(Format::text, Level::debug, &clock_);
    log.logger().with({{"component", "app"}}).info("instance started", {{"v", c.value}});
    auto line = log.lines().at(0);
    std::string t = time_of(line, Format::text);
    EXPECT_EQ(line, "time=" + t + " level=INFO msg=\"instance started\" component=app v=" + c.written + "\n")
        << c.value;
  }
}

TEST_F(LoggerBytes, MinimumLevelDropsLowerRecords) {
  testing::CapturedLog log(Format::json, Level::warn, &clock_);
  log.logger().info("shutdown requested");
  log.logger().warn("shutdown exceeded grace period; forcing exit");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("forcing exit"), std::string::npos);
}

TEST_F(LoggerBytes, DerivedLoggerDoesNotChangeItsParent) {
  testing::CapturedLog log(Format::text, Level::debug, &clock_);
  auto child = log.logger().with({{"component", "auth"}});
  log.logger().info("root");
  child.info("child");
  auto lines = log.lines();
  EXPECT_EQ(lines[0].find("component"), std::string::npos);
  EXPECT_NE(lines[1].find("component=auth"), std::string::npos);
}

TEST_F(LoggerBytes, ConcurrentRecordsStayWhole) {
  testing::CapturedLog log(Format::json, Level::debug, &clock_);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.logger().info("tick", {{"thread", t}, {"i", i}});
    });
  // Clearing the vector joins the threads, so all 4 x 200 records are written before the lines are
  // read.
  threads.clear();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.front(), '{');
    EXPECT_EQ(l.substr(l.size() - 2), "}\n");
  }
}

}  // namespace
}  // namespace corvanta::logging
