/*
 * Checks config loading and validation through the functions the program itself calls. Text goes
 * from a temporary file through Load, which reads, decodes and then validates; Decode is also
 * called on inline text, and Validate on a Config changed in memory. Each stage has its own error
 * form: a read or decode failure carries a prefix with the quoted path, while a validation message
 * comes back bare. The expected strings are compared exactly or by prefix, so changing a message,
 * a default or the order of the rules means changing these tests too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::config {
namespace {

// The stream is a temporary that is destroyed at the end of its statement, which flushes and
// closes the file. The text is therefore complete on disk before the path is returned and loaded.
std::filesystem::path write_file(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  auto path = dir.file(name);
  std::ofstream(path) << text;
  return path;
}

// Returns the marker "<loaded>" when loading succeeds, so a test that expects a failure shows a
// readable mismatch instead of asking a successful result for its error.
std::string load_error(const std::filesystem::path& path) {
  auto c = Load(path);
  if (c) return "<loaded>";
  return c.error().message();
}

// The defaults lack just one thing that validation demands, the database url. With it filled in,
// the result passes Validate, so a case that then changes one field knows that this field caused
// the refusal.
Config valid() {
  Config c = defaultConfig();
  c.database.url = "sqlite://data/corvanta.db";
  return c;
}

// Pins the default values as literals. The file sets a single key, so whatever else is read here
// must come from defaultConfig and not from the file.
TEST(Load, FileWithOnlyDatabaseURLKeepsEveryOtherDefault) {
  testing::TempDir dir;
  auto path = write_file(dir, "c.toml", "[database]\nurl = \"sqlite://data/corvanta.db\"\n");
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->database.url, "sqlite://data/corvanta.db");
  EXPECT_EQ(c->runtime.name, "Corvanta Runtime");
  EXPECT_EQ(c->logging.level, "info");
  EXPECT_EQ(c->logging.format, "json");
  EXPECT_TRUE(c->admin.enabled);
  EXPECT_EQ(c->admin.listen, "127.0.0.1:8080");
  EXPECT_TRUE(c->metrics.enabled);
  EXPECT_EQ(c->metrics.listen, "127.0.0.1:9090");
  EXPECT_TRUE(c->public_api.enabled);
  EXPECT_EQ(c->public_api.listen, "127.0.0.1:8081");
  EXPECT_TRUE(c->public_api.cors_allowed_origins.empty());
  EXPECT_EQ(c->public_api.rate_limit_per_minute, 120);
  EXPECT_EQ(c->public_api.rate_limit_burst, 20);
}

// The odd values are deliberate: blanks around the name and the capitals in the level must
// survive, which shows that loading neither trims nor folds text. The file still passes validation
// because admin is disabled, so its empty listen is allowed, and because a rate of 0 allows a
// burst of 0.
TEST(Load, EveryKeyIsReadAndValuesAreKeptAsWritten) {
  testing::TempDir dir;
  auto path = write_file(dir, "c.toml", R"(
[runtime]
name = "  Club Reflector "
[logging]
level = "DEBUG"
format = "text"
[database]
url = "file:/var/lib/corvanta/db.sqlite?mode=rwc"
[admin]
enabled = false
listen = ""
[metrics]
enabled = true
listen = "0.0.0.0:9100"
[public_api]
enabled = true
listen = "[::1]:8443"
cors_allowed_origins = ["https://status.example.org", "*"]
rate_limit_per_minute = 0
rate_limit_burst = 0
)");
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->runtime.name, "  Club Reflector ");
  EXPECT_EQ(c->logging.level, "DEBUG");
  EXPECT_EQ(c->logging.format, "text");
  EXPECT_EQ(c->database.url, "file:/var/lib/corvanta/db.sqlite?mode=rwc");
  EXPECT_FALSE(c->admin.enabled);
  EXPECT_EQ(c->admin.listen, "");
  EXPECT_EQ(c->metrics.listen, "0.0.0.0:9100");
  EXPECT_EQ(c->public_api.listen, "[::1]:8443");
  EXPECT_EQ(c->public_api.cors_allowed_origins,
            (std::vector<std::string>{"https://status.example.org", "*"}));
  // A written zero must stay zero and not be mistaken for an absent key, which would give 120 and
  // 20.
  EXPECT_EQ(c->public_api.rate_limit_per_minute, 0);
  EXPECT_EQ(c->public_api.rate_limit_burst, 0);
}

TEST(Load, UnknownSectionsAndKeysAreIgnored) {
  testing::TempDir dir;
  auto path = write_file(dir, "c.toml", R"(
top_level = 1
[database]
url = "sqlite://x.db"
pool = 5
[admin]
tls = { cert = "a.pem" }
[mqtt]
broker = "tcp://localhost:1883"
[mqtt.nested]
x = [1, 2]
)");
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->database.url, "sqlite://x.db");
  EXPECT_TRUE(c->admin.enabled);
}

TEST(Load, ShippedExampleIsValid) {
  // The source directory comes from a macro, so the example is found whatever directory the test
  // is run from.
  auto c = Load(std::filesystem::path(CORVANTA_SOURCE_DIR) / "examples" / "corvanta.toml");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->database.url, "sqlite://data/corvanta.db");
  // Pointers avoid copying the strings into the list. rfind with position 0 can match at the very
  // start only, which makes it a prefix test: each listener of the example must be bound to
  // loopback, whatever its port.
  for (const auto* listen : {&c->admin.listen, &c->metrics.listen, &c->public_api.listen}) {
    EXPECT_EQ(listen->rfind("127.0.0.1:", 0), 0u) << *listen;
  }
}

// Empty text is valid TOML, so decoding succeeds and leaves the defaults. Their url is empty, and
// validation is the stage that refuses it.
TEST(Load, EmptyFileFailsValidation) {
  testing::TempDir dir;
  EXPECT_EQ(load_error(write_file(dir, "empty.toml", "")), "database.url is required");
}

// The message must equal the rule's text exactly, with no path and no "read config" or "decode
// config" in front.
TEST(Load, ValidationErrorIsReturnedUnwrapped) {
  testing::TempDir dir;
  auto path = write_file(dir, "c.toml", "[database]\nurl = \"sqlite://x\"\n[public_api]\nrate_limit_burst = -1\n");
  EXPECT_EQ(load_error(path), "public_api.rate_limit_burst must not be negative");
}

TEST(Load, MissingFileNamesThePathAndTheSystemReason) {
  testing::TempDir dir;
  auto path = dir.file("absent.toml");
  std::string msg = load_error(path);
  EXPECT_EQ(msg.rfind("read config \"" + path.string() + "\": ", 0), 0u) << msg;
  // The search is case-sensitive, so the system's reason has to appear in lower case.
  EXPECT_NE(msg.find("no such file or directory"), std::string::npos) << msg;
}

// On Linux a directory can be opened for reading and fails only when it is read, so a loader that
// checks just the opening could take it for an empty file. The failure must be reported as a read
// error for that path.
TEST(Load, DirectoryIsNotAConfigFile) {
  testing::TempDir dir;
  std::string msg = load_error(dir.path());
  EXPECT_EQ(msg.rfind("read config \"" + dir.path().string() + "\": ", 0), 0u) << msg;
}

// A value of the wrong type for its key, or text that is not TOML, fails decoding with the
// quoted path in front; nothing of the file is used.
TEST(Load, DecodeErrors) {
  struct Case {
    const char* what;
    const char* text;
    // An empty fragment is found in every string, so such a case checks only the prefix and that
    // some reason follows it.
    const char* reason_fragment;
  };
  // A type error names the full dotted key, and a list element adds its zero-based index: in ["*",
  // 3] the number is element 1. No conversion is attempted, so 60.0 is refused for an integer and
  // "20" is too. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"quoted yes for a boolean", "[database]\nurl = \"sqlite://x\"\n[admin]\nenabled = \"yes\"\n",
       "admin.enabled"},
      {"number for a text", "[database]\nurl = 5\n", "database.url"},
      {"float for an integer", "[database]\nurl = \"x\"\n[public_api]\nrate_limit_per_minute = 60.0\n",
       "public_api.rate_limit_per_minute"},
      {"text for an integer", "[database]\nurl = \"x\"\n[public_api]\nrate_limit_burst = \"20\"\n",
       "public_api.rate_limit_burst"},
      {"single text for a list", "[database]\nurl = \"x\"\n[public_api]\ncors_allowed_origins = \"*\"\n",
       "public_api.cors_allowed_origins"},
      {"number inside the list", "[database]\nurl = \"x\"\n[public_api]\ncors_allowed_origins = [\"*\", 3]\n",
       "public_api.cors_allowed_origins[1]"},
      {"section given as a value", "database = \"sqlite://x\"\n", "database"},
      {"boolean for the level", "[database]\nurl = \"x\"\n[logging]\nlevel = true\n", "logging.level"},
      {"integer out of range", "[database]\nurl = \"x\"\n[public_api]\nrate_limit_burst = 9223372036854775808\n",
       ""},
      {"syntax error", "[database\nurl = \"x\"\n", ""},
      {"duplicate key", "[database]\nurl = \"a\"\nurl = \"b\"\n", ""},
  };
  testing::TempDir dir;
  // The same file is rewritten for each case, so the expected prefix can be built once before the
  // loop.
  auto path = dir.file("bad.toml");
  const std::string prefix = "decode config \"" + path.string() + "\": ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Truncation drops the text of the previous case, and the temporary stream closes the file
    // before it is loaded.
    std::ofstream(path, std::ios::trunc) << c.text;
    std::string msg = load_error(path);
    // A wrong prefix ends the whole test here, since the size comparison below means nothing
    // without it.
    ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_GT(msg.size(), prefix.size()) << "the reader's reason is missing";
    EXPECT_NE(msg.find(c.reason_fragment), std::string::npos) << msg;
  }
}

TEST(Load, TypeErrorIsReportedEvenWhenValidationWouldAlsoFail) {
  // Decoding comes before validation: a file without database.url but with a bad type reports
  // the type.
  testing::TempDir dir;
  auto path = write_file(dir, "c.toml", "[admin]\nenabled = \"yes\"\n");
  EXPECT_EQ(load_error(path).rfind("decode config ", 0), 0u);
}

// Calls Decode directly, which does not validate: neither text has a database url, yet both must
// succeed.
TEST(Load, ListReplacesTheDefaultWhole) {
  auto c = Decode("[public_api]\ncors_allowed_origins = []\n", "inline");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->public_api.cors_allowed_origins.empty());
  c = Decode("[public_api]\ncors_allowed_origins = [\"http://a\", \"http://b\"]\n", "inline");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->public_api.cors_allowed_origins.size(), 2u);
}

// Pins both the rules and their order: url, listeners, limits, origins. Cases that break two rules
// at once expect the message of the earlier one, because Validate reports a single error.
TEST(Validate, RulesInOrderWithTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    const char* message;  // empty: accepted
  };
  // A blank url or listen passes because only the empty string counts as missing. A change may
  // rely on defaults it does not mention: the listeners are enabled, and the rate is 120 per
  // minute. Assigning {false, ""} to admin depends on its members being declared in the order
  // enabled, listen.
  const std::vector<Case> cases = {
      {"defaults with a url", [](Config&) {}, ""},
      {"empty url", [](Config& c) { c.database.url = ""; }, "database.url is required"},
      {"blank url passes", [](Config& c) { c.database.url = "   "; }, ""},
      {"admin without listen", [](Config& c) { c.admin.listen = ""; },
       "admin.listen is required when admin.enabled is true"},
      {"disabled admin without listen", [](Config& c) { c.admin = {false, ""}; }, ""},
      {"public without listen", [](Config& c) { c.public_api.listen = ""; },
       "public_api.listen is required when public_api.enabled is true"},
      {"disabled public without listen",
       [](Config& c) {
         // Switching the listener off is what makes the empty address acceptable; the case above
         // leaves it on and is refused.
         c.public_api.enabled = false;
         c.public_api.listen = "";
       },
       ""},
      {"metrics without listen", [](Config& c) { c.metrics.listen = ""; },
       "metrics.listen is required when metrics.enabled is true"},
      {"blank listen passes", [](Config& c) { c.metrics.listen = " "; }, ""},
      {"negative rate", [](Config& c) { c.public_api.rate_limit_per_minute = -1; },
       "public_api.rate_limit_per_minute must not be negative"},
      {"negative burst", [](Config& c) { c.public_api.rate_limit_burst = -1; },
       "public_api.rate_limit_burst must not be negative"},
      {"negative burst with rate 0",
       [](Config& c) {
         // A rate of 0 turns the limit off, but a negative burst is refused all the same. Only the
         // rule about a burst of at least 1 depends on the rate.
         c.public_api.rate_limit_per_minute = 0;
         c.public_api.rate_limit_burst = -1;
       },
       "public_api.rate_limit_burst must not be negative"},
      {"negative rate comes before negative burst",
       [](Config& c) {
         // Both values are negative, so the message shows which is looked at first.
         c.public_api.rate_limit_per_minute = -5;
         c.public_api.rate_limit_burst = -1;
       },
       "public_api.rate_limit_per_minute must not be negative"},
      {"rate with zero burst",
       [](Config& c) {
         c.public_api.rate_limit_per_minute = 60;
         c.public_api.rate_limit_burst = 0;
       },
       "public_api.rate_limit_burst must be at least 1 when rate_limit_per_minute is enabled"},
      {"limit off with zero burst",
       [](Config& c) {
         // With the limit off, a burst of 0 is accepted, unlike the case above with a rate of 60.
         c.public_api.rate_limit_per_minute = 0;
         c.public_api.rate_limit_burst = 0;
       },
       ""},
      {"first bad origin in list order",
       [](Config& c) { c.public_api.cors_allowed_origins = {"*", "ftp://a.example", "https://b.example/"}; },
       "public_api.cors_allowed_origins: \"ftp://a.example\" must use http or https"},
      {"url checked before listeners",
       [](Config& c) {
         c.database.url = "";
         c.admin.listen = "";
       },
       "database.url is required"},
      {"listeners checked before limits",
       [](Config& c) {
         c.metrics.listen = "";
         c.public_api.rate_limit_per_minute = -1;
       },
       "metrics.listen is required when metrics.enabled is true"},
      {"limits checked before origins",
       [](Config& c) {
         // The rate keeps its default of 120, so a burst of 0 breaks the limit rule before the bad
         // origin "nope" is reached.
         c.public_api.rate_limit_burst = 0;
         c.public_api.cors_allowed_origins = {"nope"};
       },
       "public_api.rate_limit_burst must be at least 1 when rate_limit_per_minute is enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one change from leaking into the next.
    Config cfg = valid();
    c.change(cfg);
    auto st = cfg.Validate();
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Stops the test if the config was accepted, because a successful result has no error to
      // read below.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace corvanta::config
