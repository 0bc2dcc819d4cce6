// The settings of the single-room modes (NXDN, P25, YSF): defaults, rules in order with their
// exact messages, normalised values, the decoding of an update body, the encoded keys and the
// mappings to and from the stored rows.

#include "app/modes/nxdn.hpp"
#include "app/modes/p25.hpp"
#include "app/modes/ysf.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvanta::app {
namespace {

// Decoding, then the rules, as an update runs them (g++ 12's expected has no and_then).
template <class T, class F>
auto then(Result<T> r, F f) -> decltype(f(*r)) {
  // The decoder's error is passed on and f is not called, so a body that does not decode never
  // reaches the rules. The return type is f's own, which must therefore be able to hold that
  // error.
  if (!r) return fail(r.error());
  return f(*r);
}

// Keeps the document's own order, so comparing the vectors checks the key order and not just which
// keys are present.
std::vector<std::string> keys(const SettingsJSON& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(TalkgroupSettings, DefaultsPassTheRules) {
  const NXDNInstanceConfig n = defaultNXDNConfig();
  // The fields are talk group, listen address and public endpoint. The two modes share the default
  // talk group and differ in port, 41400 here and 41000 for P25.
  EXPECT_EQ(n, (NXDNInstanceConfig{61000, "0.0.0.0:41400", ""}));
  EXPECT_TRUE(normalizeNXDNConfig(n));
  const P25InstanceConfig p = defaultP25Config();
  EXPECT_EQ(p, (P25InstanceConfig{61000, "0.0.0.0:41000", ""}));
  EXPECT_TRUE(normalizeP25Config(p));
}

// Each body goes through both modes and must give the same outcome and wording, so a rule changed
// in one mode alone fails here.
TEST(TalkgroupSettings, RulesAndNormalisedValues) {
  struct Case {
    // Kept as raw JSON text because several cases turn on the type of a value, such as "7" against
    // 7.
    const char* body;
    const char* error;  // nullptr: accepted
  };
  // Two stages refuse a bad talk group with different messages. 0 fits the field and decodes, so
  // the range rule reports it, and an absent key decodes to 0 and ends the same way. 65536, -1 and
  // 1.5 do not fit, so the decoder refuses them before any rule runs. The upper limit in the
  // rule's message is thus met by 65535 passing, not by 65536 reaching the rule.
  const Case cases[] = {
      {R"({"talkgroup":65535,"listen_addr":"1.2.3.4:5"})", nullptr},
      {R"({"talkgroup":1,"listen_addr":"1.2.3.4:5"})", nullptr},
      {R"({"talkgroup":0,"listen_addr":"1.2.3.4:5"})", "talkgroup must be between 1 and 65535"},
      {R"({"listen_addr":"1.2.3.4:5"})", "talkgroup must be between 1 and 65535"},
      {R"({"talkgroup":65536,"listen_addr":"1.2.3.4:5"})", "invalid config JSON"},
      {R"({"talkgroup":-1,"listen_addr":"1.2.3.4:5"})", "invalid config JSON"},
      {R"({"talkgroup":1.5,"listen_addr":"1.2.3.4:5"})", "invalid config JSON"},
      {R"({"talkgroup":"7","listen_addr":"1.2.3.4:5"})", "invalid config JSON"},
      {R"({"talkgroup":7,"listen_addr":5})", "invalid config JSON"},
      {R"([7])", "invalid config JSON"},
      {R"({"talkgroup":7})", "listen_addr is required"},
      {R"({"talkgroup":7,"listen_addr":" \t "})", "listen_addr is required"},
      {R"({})", "talkgroup must be between 1 and 65535"},  // the talk group is checked first
  };
  for (const Case& c : cases) {
    const SettingsJSON body = SettingsJSON::parse(c.body);
    auto nxdn = then(decodeNXDNConfig(body), normalizeNXDNConfig);
    auto p25 = then(decodeP25Config(body), normalizeP25Config);
    if (c.error == nullptr) {
      // The streamed part is evaluated only if the expectation fails, so error() is not read on an
      // accepted result.
      EXPECT_TRUE(nxdn) << c.body << ": " << nxdn.error().message();
      EXPECT_TRUE(p25) << c.body << ": " << p25.error().message();
    } else {
      // Fatal checks, because the comparisons below read error() and need a refused result.
      ASSERT_FALSE(nxdn) << c.body;
      ASSERT_FALSE(p25) << c.body;
      EXPECT_EQ(nxdn.error().message(), c.error) << c.body;
      EXPECT_EQ(p25.error().message(), c.error) << c.body;
    }
  }

  // Blanks around both addresses are trimmed and the unknown key "extra" is ignored, not refused.
  auto n = then(decodeNXDNConfig(SettingsJSON::parse(
                    R"({"talkgroup":4000,"listen_addr":"  0.0.0.0:41401 ","public_endpoint":" nxdn.example.org:41401 ","extra":1})")),
                normalizeNXDNConfig);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (NXDNInstanceConfig{4000, "0.0.0.0:41401", "nxdn.example.org:41401"}));
}

TEST(TalkgroupSettings, EncodingAndStoredRows) {
  const NXDNInstanceConfig n{4000, "0.0.0.0:41401", "nxdn.example.org"};
  const SettingsJSON j = encodeNXDNConfig(n);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"talkgroup", "listen_addr", "public_endpoint"}));
  EXPECT_EQ(j.dump(), R"({"talkgroup":4000,"listen_addr":"0.0.0.0:41401","public_endpoint":"nxdn.example.org"})");
  // A result compares equal to a plain value only if it holds one, so this checks success and
  // content together.
  EXPECT_EQ(decodeNXDNConfig(j), n);
  // Both modes must offer the same keys in the same order.
  EXPECT_EQ(keys(encodeP25Config(defaultP25Config())), keys(j));
  // A document built from signed variables (as a creation request's checks build it) decodes
  // alike; a negative talk group still does not.
  SettingsJSON built;
  // The value 61000 decides, not the signed type that carries it, so the decoder must not insist
  // on an unsigned number.
  built["talkgroup"] = std::int64_t{61000};
  built["listen_addr"] = "0.0.0.0:41400";
  built["public_endpoint"] = "";
  // Must hold before the next line reads the talk group out of a second decoding.
  ASSERT_TRUE(decodeP25Config(built));
  EXPECT_EQ(decodeP25Config(built)->talkgroup, 61000);
  // Only this key changes, so the refusal can come from nothing but the negative number.
  built["talkgroup"] = std::int64_t{-1};
  EXPECT_FALSE(decodeNXDNConfig(built));

  // The instance name is passed separately because the config has no field for it. Reading the
  // record back drops it again.
  const auto record = nxdnRecordFromConfig("alpha", n);
  EXPECT_EQ(record.instance, "alpha");
  EXPECT_EQ(record.talkgroup, 4000);
  EXPECT_EQ(nxdnConfigFromRecord(record), n);

  // A stored row is trimmed but not validated: talk group 0 stays 0.
  storage::P25InstanceConfigRecord stored{"beta", 0, " 0.0.0.0:41000 ", " p25.example.org "};
  EXPECT_EQ(p25ConfigFromRecord(stored), (P25InstanceConfig{0, "0.0.0.0:41000", "p25.example.org"}));
  // Saving writes the trimmed address, so a padded row loses its blanks once it has been loaded
  // and stored.
  EXPECT_EQ(p25RecordFromConfig("beta", p25ConfigFromRecord(stored)).listen_addr, "0.0.0.0:41000");
}

// The starting point of the rule cases. The defaults must stay acceptable, or a case could fail on
// a rule it does not mean to test.
YSFInstanceConfig ValidYSF() { return defaultYSFConfig(); }

TEST(YSFSettings, DefaultsPassTheRules) {
  const YSFInstanceConfig d = defaultYSFConfig();
  EXPECT_EQ(d, (YSFInstanceConfig{"12345", "CORKA", "Corvanta", "0.0.0.0:42000", ""}));
  auto n = normalizeYSFConfig(d);
  ASSERT_TRUE(n);
  // Equality, not just acceptance: the defaults are already in normal form, so normalising them
  // changes nothing.
  EXPECT_EQ(*n, d);
}

// The rules run in the order designator, room name, description, listen address, and the first one
// broken gives the message. The all-empty config therefore reports the designator, and an empty
// room with a 20-byte description reports the room.
TEST(YSFSettings, RulesInOrder) {
  struct Case {
    const char* what;
    // Edits a fresh copy, so nothing carries over from one case to the next.
    std::function<void(YSFInstanceConfig&)> change;
    const char* error;  // nullptr: accepted
  };
  // Limits are tested on both sides: 13 and 14 for the room, 14 and 15 for the description.
  // Trimming comes first, so " 54321 " counts five digits. Unsupported characters are found byte
  // by byte: in "R\xC3\x96OM" the R passes, then 0xC3 is taken alone as the character with that
  // code, and its UTF-8 form in the message is the two bytes C3 83.
  const Case cases[] = {
      {"valid", [](YSFInstanceConfig&) {}, nullptr},
      {"designator absent, checked first",
       [](YSFInstanceConfig& c) { c = YSFInstanceConfig{"", "", "", "", ""}; }, "designator must be exactly 5 digits"},
      {"4 digits", [](YSFInstanceConfig& c) { c.designator = "1234"; }, "designator must be exactly 5 digits"},
      {"6 digits", [](YSFInstanceConfig& c) { c.designator = "123456"; }, "designator must be exactly 5 digits"},
      {"a letter", [](YSFInstanceConfig& c) { c.designator = "12a45"; }, "designator must be exactly 5 digits"},
      {"blanks around 5 digits", [](YSFInstanceConfig& c) { c.designator = " 54321 "; }, nullptr},
      {"empty room", [](YSFInstanceConfig& c) { c.room_name = "  "; }, "room_name must be 1 to 13 characters"},
      {"14 characters", [](YSFInstanceConfig& c) { c.room_name = "ABCDEFGHIJKLMN"; },
       "room_name must be 1 to 13 characters"},
      {"13 characters", [](YSFInstanceConfig& c) { c.room_name = "ABCDEFGHIJKLM"; }, nullptr},
      {"hyphen", [](YSFInstanceConfig& c) { c.room_name = "ROOM-1"; }, "room_name contains unsupported character \"-\""},
      {"blank inside", [](YSFInstanceConfig& c) { c.room_name = "MY ROOM"; },
       "room_name contains unsupported character \" \""},
      {"byte of a multi-byte character", [](YSFInstanceConfig& c) { c.room_name = "R\xC3\x96OM"; },
       "room_name contains unsupported character \"\xC3\x83\""},
      {"lower case is upper-cased first", [](YSFInstanceConfig& c) { c.room_name = "lobby"; }, nullptr},
      {"15-byte description", [](YSFInstanceConfig& c) { c.description = "abcdefghijklmno"; },
       "description must be at most 14 characters"},
      {"14-byte description", [](YSFInstanceConfig& c) { c.description = "abcdefghijklmn"; }, nullptr},
      {"empty description", [](YSFInstanceConfig& c) { c.description = ""; }, nullptr},
      {"blank listen", [](YSFInstanceConfig& c) { c.listen_addr = " "; }, "listen_addr is required"},
      {"room before description", [](YSFInstanceConfig& c) { c.room_name = ""; c.description = std::string(20, 'x'); },
       "room_name must be 1 to 13 characters"},
  };
  for (const Case& c : cases) {
    YSFInstanceConfig in = ValidYSF();
    c.change(in);
    auto out = normalizeYSFConfig(in);
    if (c.error == nullptr) {
      EXPECT_TRUE(out) << c.what << ": " << out.error().message();
    } else {
      // Stops the test at the first bad config that is accepted, since there would be no error to
      // read.
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(out.error().message(), c.error) << c.what;
    }
  }
}

TEST(YSFSettings, NormalisedValuesAndTheUpdateBody) {
  // Mixes padding, lower case and an unknown key in one body, to see decoding and normalising work
  // together.
  auto out = then(decodeYSFConfig(SettingsJSON::parse(R"({"designator":" 54321 ","room_name":"  lobby1 ",
      "description":"  Mixed Case  ","listen_addr":" 0.0.0.0:42001 ","public_endpoint":" ysf.example.org ",
      "derived":"ignored"})")),
                  normalizeYSFConfig);
  ASSERT_TRUE(out) << out.error().message();
  // The room is upper-cased but the description keeps its case, and "derived" leaves no trace.
  EXPECT_EQ(*out, (YSFInstanceConfig{"54321", "LOBBY1", "Mixed Case", "0.0.0.0:42001", "ysf.example.org"}));

  // Absent keys stay empty and are refused by the rules; a body that does not decode is refused
  // before them.
  auto no_designator = then(
      decodeYSFConfig(SettingsJSON::parse(R"({"room_name":"LOBBY","description":"x","listen_addr":"0.0.0.0:1"})")),
      normalizeYSFConfig);
  // The body decoded, so this refusal comes from the rules and carries their message, unlike the
  // bodies below.
  ASSERT_FALSE(no_designator);
  EXPECT_EQ(no_designator.error().message(), "designator must be exactly 5 digits");
  // Types are strict: the number 12345 is not turned into the text "12345", though its digits
  // would make a valid designator. An empty array is refused as well, because the body must be an
  // object.
  for (const char* body : {R"({"designator":12345})", R"([])", R"("x")", R"({"room_name":["A"]})"}) {
    auto d = decodeYSFConfig(SettingsJSON::parse(body));
    ASSERT_FALSE(d) << body;
    EXPECT_EQ(d.error().message(), "invalid config JSON") << body;
  }
}

TEST(YSFSettings, EncodingAndStoredRows) {
  const YSFInstanceConfig c{"54321", "LOBBY", "Corvanta", "0.0.0.0:42000", "ysf.example.org"};
  const SettingsJSON j = encodeYSFConfig(c);
  // Fixes the key order in the encoded document.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"designator", "room_name", "description", "listen_addr",
                                               "public_endpoint"}));
  // The values are in normal form already, but decoding itself applies no rules, so this checks
  // plain copying both ways.
  EXPECT_EQ(decodeYSFConfig(j), c);

  const auto record = ysfRecordFromConfig("gamma", c);
  EXPECT_EQ(record.instance, "gamma");
  EXPECT_EQ(record.designator, "54321");
  // Every field must survive the trip through the row. One forgotten in either mapping would come
  // back different here, as no field of c is empty.
  EXPECT_EQ(ysfConfigFromRecord(record), c);

  // A stored row is trimmed and its room upper-cased, never validated or defaulted.
  storage::YSFInstanceConfigRecord stored{"gamma", " 1234 ", " lobby-x ", " desc ", " 0.0.0.0:42000 ", ""};
  // normalizeYSFConfig would refuse this config twice, for a designator of four digits and for the
  // hyphen in the room. Callers that load a row therefore can't take its values as valid.
  EXPECT_EQ(ysfConfigFromRecord(stored), (YSFInstanceConfig{"1234", "LOBBY-X", "desc", "0.0.0.0:42000", ""}));
}

}  // namespace
}  // namespace corvanta::app
