// The DMR settings rules, the decoding of an update body, the mappings to the stored row and the
// runtime's Config, the name rule and the audit summary of an update.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/config_diff.hpp"
#include "app/modes/dmr.hpp"
#include "app/instance_name.hpp"

namespace corvanta::app {
namespace {

// Checks the stages a DMR configuration passes through as plain values, with no application or
// database running. Decoding judges only the JSON types and number ranges and leaves absent fields
// empty; normalising then trims, folds case and applies the rules, stopping at the first one
// broken. The two are tested apart because a body can decode well and still be refused. The
// defaults lack a password and fail the rules, so tests that need an acceptable configuration
// start from this helper. The remaining tests cover the mappings to record and runtime, the
// instance name rule and the summary of changed keys.
DMRInstanceConfig Valid() {
  DMRInstanceConfig c = defaultDMRConfig();
  c.password = "hotspot-secret";
  return c;
}

TEST(DMRSettings, Defaults) {
  DMRInstanceConfig d = defaultDMRConfig();
  EXPECT_EQ(d.listen_addr, "0.0.0.0:62031");
  EXPECT_EQ(d.public_endpoint, "");
  EXPECT_EQ(d.name, "CORKA");
  EXPECT_EQ(d.talk_tg, 7u);
  EXPECT_EQ(d.module_command_base, 64000u);
  // Equal to module_command_base, and still accepted: the rules do not compare the two, as the
  // table's case with 64005 also shows.
  EXPECT_EQ(d.unlink_command, 64000u);
  EXPECT_EQ(d.status_command, 65000u);
  EXPECT_TRUE(d.user_control);
  EXPECT_EQ(d.password, "") << "the defaults carry no password; the rules refuse them";
  EXPECT_EQ(d.default_module, "A");
  auto normalized = normalizeDMRConfig(d);
  // Valid() differs from the defaults by its password alone and is accepted, so the password is
  // the one value the defaults lack.
  ASSERT_FALSE(normalized);
  EXPECT_EQ(normalized.error().message(), "password is required");
}

TEST(DMRSettings, RulesInOrder) {
  struct Case {
    const char* what;
    std::function<void(DMRInstanceConfig&)> change;
    const char* error;  // nullptr: accepted
  };
  // Most cases break a single rule, so the message can only come from that rule; "listen checked
  // first" breaks three at once to fix which is reported. The name limit is tested on both sides,
  // at 32 and 33 characters. The value 16777216 is 2^24, one more than 24 bits can hold, and
  // passes because talk_tg is only required to be above zero. " ChangeMe " is caught because the
  // comparison with the weak default ignores outer blanks and letter case.
  const Case cases[] = {
      {"valid", [](DMRInstanceConfig&) {}, nullptr},
      {"blank listen", [](DMRInstanceConfig& c) { c.listen_addr = " \t "; }, "listen_addr is required"},
      {"listen checked first", [](DMRInstanceConfig& c) { c.listen_addr = ""; c.name = ""; c.talk_tg = 0; },
       "listen_addr is required"},
      {"blank name", [](DMRInstanceConfig& c) { c.name = "  "; }, "name is required"},
      {"33 characters", [](DMRInstanceConfig& c) { c.name = std::string(33, 'A'); },
       "name must be 1 to 32 characters"},
      {"32 characters", [](DMRInstanceConfig& c) { c.name = std::string(32, 'A'); }, nullptr},
      {"ampersand", [](DMRInstanceConfig& c) { c.name = "A&B"; }, "name contains unsupported character \"&\""},
      {"comma", [](DMRInstanceConfig& c) { c.name = "A,B"; }, "name contains unsupported character \",\""},
      {"allowed punctuation", [](DMRInstanceConfig& c) { c.name = "my refl-1_2./x"; }, nullptr},
      {"talk_tg 0", [](DMRInstanceConfig& c) { c.talk_tg = 0; }, "talk_tg must be greater than zero"},
      {"talk_tg beyond 24 bits", [](DMRInstanceConfig& c) { c.talk_tg = 16777216; }, nullptr},
      {"module base 0", [](DMRInstanceConfig& c) { c.module_command_base = 0; },
       "module_command_base must be greater than zero"},
      {"unlink 0", [](DMRInstanceConfig& c) { c.unlink_command = 0; }, "unlink_command must be greater than zero"},
      {"status 0", [](DMRInstanceConfig& c) { c.status_command = 0; }, "status_command must be greater than zero"},
      {"blank password", [](DMRInstanceConfig& c) { c.password = "   "; }, "password is required"},
      {"weak password", [](DMRInstanceConfig& c) { c.password = " ChangeMe "; },
       "password must not use the known weak default value \"changeme\""},
      {"empty module", [](DMRInstanceConfig& c) { c.default_module = " "; }, "default_module is required"},
      {"two letters", [](DMRInstanceConfig& c) { c.default_module = "AB"; },
       "default_module must be a single letter A-Z"},
      {"digit module", [](DMRInstanceConfig& c) { c.default_module = "1"; },
       "default_module must be a single letter A-Z"},
      {"unlink inside the module range", [](DMRInstanceConfig& c) { c.unlink_command = 64005; }, nullptr},
  };
  for (const Case& c : cases) {
    DMRInstanceConfig in = Valid();
    c.change(in);
    auto out = normalizeDMRConfig(in);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the check fails, which is when out holds an error
      // to read.
      EXPECT_TRUE(out) << c.what << ": " << out.error().message();
    } else {
      // Must be an ASSERT: an accepted value has no error for the next line to read.
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(out.error().message(), c.error) << c.what;
    }
  }
}

TEST(DMRSettings, NormalisedValues) {
  DMRInstanceConfig in = Valid();
  in.listen_addr = "  127.0.0.1:62031 ";
  // Only the outer blanks go; the inner one stays and the letters become upper case. That folding
  // is why lower-case names pass here, while validateInstanceName refuses them.
  in.name = " my refl ";
  in.password = "  hotspot-secret  ";
  // Three characters as typed, so trimming has to come before the single-letter rule, or this
  // would be refused.
  in.default_module = " b ";
  in.public_endpoint = "  dmr.example.org:62031 ";
  auto out = normalizeDMRConfig(in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->listen_addr, "127.0.0.1:62031");
  EXPECT_EQ(out->name, "MY REFL");
  EXPECT_EQ(out->password, "hotspot-secret");
  EXPECT_EQ(out->default_module, "B");
  EXPECT_EQ(out->public_endpoint, "dmr.example.org:62031");
}

TEST(DMRSettings, DecodingAnUpdateBody) {
  struct Case {
    const char* body;
    bool decodes;
  };
  // Absent keys stay empty, keys match without regard to letter case, unknown keys are ignored.
  auto ok = decodeDMRConfig(SettingsJSON::parse(R"({"LISTEN_ADDR":"1.2.3.4:5","Talk_Tg":9,"extra":[1]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->listen_addr, "1.2.3.4:5");
  EXPECT_EQ(ok->talk_tg, 9u);
  EXPECT_FALSE(ok->user_control) << "absent boolean is false, not the default";
  EXPECT_EQ(ok->status_command, 0u);
  EXPECT_EQ(ok->name, "");

  auto exact_wins = decodeDMRConfig(SettingsJSON::parse(R"({"NAME":"upper","name":"exact"})"));
  ASSERT_TRUE(exact_wins);
  EXPECT_EQ(exact_wins->name, "exact") << "later members overwrite earlier ones";

  // A null, as the whole body or as a field, counts as absent. 4294967295 is the largest unsigned
  // 32-bit value; one more is refused instead of wrapping round to 0. Nothing is converted between
  // types: the string "7" is no number and 1 is no boolean.
  for (const Case& c : {
           Case{R"({})", true},
           Case{R"(null)", true},
           Case{R"({"talk_tg":null})", true},
           Case{R"({"talk_tg":4294967295})", true},
           Case{R"({"talk_tg":4294967296})", false},
           Case{R"({"talk_tg":-1})", false},
           Case{R"({"talk_tg":7.5})", false},
           Case{R"({"talk_tg":"7"})", false},
           Case{R"({"user_control":"true"})", false},
           Case{R"({"user_control":1})", false},
           Case{R"({"name":5})", false},
           Case{R"({"password":["x"]})", false},
           Case{R"([1,2])", false},
           Case{R"("text")", false},
       }) {
    // Every body here is well-formed JSON, so a refusal comes from decodeDMRConfig and not from
    // the parser.
    auto decoded = decodeDMRConfig(SettingsJSON::parse(c.body));
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.body;
    if (!decoded) {
      EXPECT_EQ(decoded.error().message(), "invalid config JSON") << c.body;
    }
  }
}

TEST(DMRSettings, EncodedKeysInOrderWithThePasswordInClear) {
  DMRInstanceConfig c = Valid();
  SettingsJSON j = encodeDMRConfig(c);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Sorted keys would begin with default_module, so this also requires the JSON type to keep
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"listen_addr", "public_endpoint", "name", "talk_tg", "module_command_base",
                                            "unlink_command", "status_command", "user_control", "password",
                                            "default_module"}));
  EXPECT_EQ(j["password"], "hotspot-secret");
  auto back = decodeDMRConfig(j);
  ASSERT_TRUE(back);
  // Compares whole configurations, so a field left out or masked by the encoder would show up
  // here.
  EXPECT_EQ(*back, c);
}

TEST(DMRSettings, RecordAndRuntimeMappings) {
  storage::DMRInstanceConfigRecord r;
  r.instance = "alpha";
  r.listen_addr = " 127.0.0.1:1 ";
  r.public_endpoint = " pub ";
  r.name = " refl ";
  r.talk_tg = 9;
  r.module_command_base = 100;
  r.unlink_command = 200;
  r.status_command = 300;
  r.user_control = false;
  r.password = " kept as stored ";
  r.default_module = " c ";
  DMRInstanceConfig c = dmrConfigFromRecord(r);
  EXPECT_EQ(c.listen_addr, "127.0.0.1:1");
  EXPECT_EQ(c.public_endpoint, "pub");
  EXPECT_EQ(c.name, "REFL");
  // Unlike normalizeDMRConfig, the mapping from a stored row does not trim the password, although
  // it trims the other text fields and upper-cases name and module.
  EXPECT_EQ(c.password, " kept as stored ");
  EXPECT_EQ(c.default_module, "C");
  EXPECT_FALSE(c.user_control);

  storage::DMRInstanceConfigRecord back = dmrRecordFromConfig("alpha", c);
  EXPECT_EQ(back.instance, "alpha");
  EXPECT_EQ(back.talk_tg, 9u);
  EXPECT_EQ(back.unlink_command, 200u);

  dmr::Config rc = dmrRuntimeConfigFromInstance(c);
  EXPECT_EQ(rc.listen_addr, "127.0.0.1:1");
  EXPECT_EQ(rc.name, "REFL");
  EXPECT_EQ(rc.talk_tg, 9u);
  EXPECT_EQ(rc.module_command_base, 100u);
  EXPECT_EQ(rc.unlink_command, 200u);
  EXPECT_EQ(rc.status_command, 300u);
  EXPECT_FALSE(rc.user_control);
  EXPECT_EQ(rc.password, " kept as stored ");
  EXPECT_EQ(rc.default_module, 'C');

  c.default_module = "";
  // The runtime holds the module as one character, so an empty string becomes the zero character,
  // not the digit '0'.
  EXPECT_EQ(dmrRuntimeConfigFromInstance(c).default_module, 0) << "no default module";
  c.default_module = "d";
  // This value did not pass through the record mapping, so the runtime mapping has to fold the
  // case itself.
  EXPECT_EQ(dmrRuntimeConfigFromInstance(c).default_module, 'D');
}

TEST(InstanceNameRule, LengthAndCharacters) {
  EXPECT_TRUE(validateInstanceName("name", "A"));
  EXPECT_EQ(validateInstanceName("name", "").error().message(), "name must be 1 to 32 characters");
  // The first argument is the field's label and opens the message, so callers can reuse the rule
  // for other fields.
  EXPECT_EQ(validateInstanceName("label", std::string(33, 'X')).error().message(),
            "label must be 1 to 32 characters");
  EXPECT_EQ(validateInstanceName("name", "AB\"C").error().message(), "name contains unsupported character \"\\\"\"");
  EXPECT_EQ(validateInstanceName("name", "a").error().message(), "name contains unsupported character \"a\"");
  // A byte of 128 or above is shown as the character of that code point.
  EXPECT_EQ(validateInstanceName("name", "A\xE9").error().message(), "name contains unsupported character \"\xC3\xA9\"");
}

TEST(ConfigDiff, Summaries) {
  auto j = [](const char* text) { return SettingsJSON::parse(text); };
  struct Case {
    std::optional<SettingsJSON> previous;
    SettingsJSON next;
    const char* summary;
  };
  // Keys from both sides are compared at the top level and listed in sorted order. From b, a, c to
  // b, a with new values gives a,b,c: c counts because it is gone. A nested change names only the
  // outer key, array order matters, and 7 equals 7.0. A key added with null still counts as
  // changed. With no previous configuration every key of the new one is listed, and a new value
  // that is not an object gets the general text.
  const Case cases[] = {
      {j(R"({"a":1,"b":"x"})"), j(R"({"a":1,"b":"x"})"), "no fields changed"},
      {j(R"({"a":7})"), j(R"({"a":7.0})"), "no fields changed"},
      {j(R"({"m":["A","B"]})"), j(R"({"m":["A","B"]})"), "no fields changed"},
      {j(R"({"m":["A","B"]})"), j(R"({"m":["B","A"]})"), "changed_fields=m"},
      {j(R"({"o":{"x":1}})"), j(R"({"o":{"x":2}})"), "changed_fields=o"},
      {j(R"({"b":1,"a":1,"c":1})"), j(R"({"b":2,"a":2})"), "changed_fields=a,b,c"},
      {j(R"({"dextra_listen":"x","reflector_callsign":"CORX"})"), j(R"({"dextra_listen":"y"})"),
       "changed_fields=dextra_listen,reflector_callsign"},
      {std::nullopt, j(R"({"z":1,"a":2})"), "changed_fields=a,z"},
      {j(R"({"a":1})"), j(R"([1])"), "config updated"},
      {j(R"({"a":1})"), j(R"("x")"), "config updated"},
      {j(R"({"B":1})"), j(R"({"B":1,"a":null})"), "changed_fields=a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diffConfigFields(c.previous, c.next), c.summary) << c.next.dump();
  }
}

}  // namespace
}  // namespace corvanta::app
