/*
 * Tests the way from command line to loaded config. ParseCommandLine yields either a CommandLine
 * with the config path or an EarlyExit with an exit code and the text to print; LoadStartupConfig
 * takes that CommandLine and gives a Config or another EarlyExit. The codes used are 0 for help, 2
 * for a bad option and 1 for a config that cannot be loaded.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::config {
namespace {

// The arguments come without the program name, which is passed separately and appears in the usage
// text.
std::expected<CommandLine, EarlyExit> parse(std::vector<std::string> args) {
  return ParseCommandLine(args, "corvanta");
}

TEST(ParseCommandLine, ConfigPathForms) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  // No arguments give the default "corvanta.toml", while "-config=" sets an empty path and does
  // not fall back to it. When the option is repeated the last value wins. A lone "-", a "--" or a
  // plain word ends parsing, so a -config after it has no effect.
  const std::vector<Case> cases = {
      {{}, "corvanta.toml"},
      {{"-config", "a.toml"}, "a.toml"},
      {{"--config", "a.toml"}, "a.toml"},
      {{"-config=a.toml"}, "a.toml"},
      {{"--config=a=b.toml"}, "a=b.toml"},  // only the first '=' separates
      {{"-config="}, ""},
      {{"-config", "-weird.toml"}, "-weird.toml"},  // the next argument is the value, whatever it looks like
      {{"-config", "a.toml", "-config", "b.toml"}, "b.toml"},
      {{"-config", "a.toml", "extra", "-bogus"}, "a.toml"},  // the first non-option ends parsing
      {{"serve", "-config", "a.toml"}, "corvanta.toml"},
      {{"-", "-config", "a.toml"}, "corvanta.toml"},
      {{"--", "-config", "a.toml"}, "corvanta.toml"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto r = parse(c.args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->config_path, c.path);
  }
}

TEST(ParseCommandLine, HelpPrintsUsageAndExitsZero) {
  for (std::string arg : {"-h", "-help", "--h", "--help", "-h=1"}) {
    SCOPED_TRACE(arg);
    // The unknown option after the help flag must not be reached; if it were, the exit code would
    // be 2.
    auto r = parse({arg, "-bogus"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0);
    EXPECT_EQ(r.error().message, Usage("corvanta"));
  }
  const std::string usage = Usage("corvanta");
  EXPECT_NE(usage.find("-config"), std::string::npos);
  EXPECT_NE(usage.find("path to bootstrap config file"), std::string::npos);
  EXPECT_NE(usage.find("\"corvanta.toml\""), std::string::npos);
}

TEST(ParseCommandLine, BadOptionsExitTwoWithComplaintAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // An option is reported by its name with one dash, so "--config" appears as "-config" and
  // "-port=1" as "-port". A syntax complaint quotes the argument as typed. Names are
  // case-sensitive, which is why "-Config" is unknown.
  const std::vector<Case> cases = {
      {{"-config"}, "flag needs an argument: -config"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-config", "a.toml", "-port=1"}, "flag provided but not defined: -port"},
      {{"-Config", "a.toml"}, "flag provided but not defined: -Config"},
      {{"---config", "a.toml"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.complaint);
    auto r = parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 2);
    EXPECT_EQ(r.error().message, c.complaint + "\n" + Usage("corvanta"));
  }
}

TEST(ParseCommandLine, FromMainArguments) {
  // The count of 2 leaves out the terminating null pointer, as in a real main.
  const char* argv[] = {"/usr/bin/corvanta", "-config=x.toml", nullptr};
  auto r = ParseCommandLine(2, argv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config_path, "x.toml");
  const char* help[] = {"/usr/bin/corvanta", "-help", nullptr};
  auto h = ParseCommandLine(2, help);
  ASSERT_FALSE(h);
  // The first argument is used as the program name in full, without cutting off its directory.
  EXPECT_EQ(h.error().message, Usage("/usr/bin/corvanta"));
}

TEST(LoadStartupConfig, FailureIsOneLineOnStandardErrorWithExitOne) {
  testing::TempDir dir;
  auto missing = dir.file("corvanta.toml").string();
  auto r = LoadStartupConfig(CommandLine{missing});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 1);
  const std::string& m = r.error().message;
  EXPECT_EQ(m.rfind("config load failed: read config \"" + missing + "\": ", 0), 0u) << m;
  EXPECT_EQ(m.back(), '\n');
  // If the first newline found is the last character, the message holds exactly one line.
  EXPECT_EQ(m.find('\n'), m.size() - 1) << "exactly one line";

  auto empty = dir.file("empty.toml");
  // Creates a file that exists but has no content, so reading and decoding succeed and the failure
  // comes from validation.
  std::ofstream(empty) << "";
  r = LoadStartupConfig(CommandLine{empty.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "config load failed: database.url is required\n");
}

TEST(LoadStartupConfig, LoadsTheNamedFile) {
  testing::TempDir dir;
  auto path = dir.file("c.toml");
  std::ofstream(path) << "[database]\nurl = \"sqlite://d.db\"\n[logging]\nformat = \"text\"\n";
  auto r = LoadStartupConfig(CommandLine{path.string()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->database.url, "sqlite://d.db");
  EXPECT_EQ(r->logging.format, "text");
}

}  // namespace
}  // namespace corvanta::config
