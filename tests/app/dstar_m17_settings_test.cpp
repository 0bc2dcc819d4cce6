// The D-STAR and M17 settings: defaults, rules and their exact messages, stored rows, JSON.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/modes/dstar.hpp"
#include "app/modes/m17.hpp"

namespace corvanta::app {
namespace {

using Modules = std::vector<std::string>;

// Checks how D-STAR and M17 settings pass between JSON, stored rows, validated settings and the
// runtime configuration. Decoding only judges JSON types, normalizing cleans the values and
// applies the rules, and encoding adds the derived callsign. The outcome helpers turn a normalized
// result into one string, the error text or the JSON, so a table row can hold either kind of
// expectation. The two modes differ in how they treat bad modules and stored rows that break the
// rules.
std::string outcome(const Result<DStarInstanceConfig>& r) {
  if (!r) return "error: " + r.error().message();
  return encodeDStarConfig(*r).dump();
}
std::string outcome(const Result<M17InstanceConfig>& r) {
  if (!r) return "error: " + r.error().message();
  return encodeM17Config(*r).dump();
}

// The JSON is compared as text, so the order of the keys counts too. The callsign is no setting of
// its own: it is "COR" followed by the designator, here "COR" + "KA".
TEST(DStarSettingsTest, Defaults) {
  EXPECT_EQ(encodeDStarConfig(defaultDStarConfig()).dump(),
            R"({"reflector_designator":"KA","dextra_listen":"0.0.0.0:30001","dextra_public_endpoint":"",)"
            R"("modules_enabled":["A","B","C","D","E","F","G","H","I","J","K","L","M","N","O","P","Q","R","S",)"
            R"("T","U","V","W","X","Y","Z"],"reflector_callsign":"CORKA"})");
  auto rt = dstarRuntimeConfigFromInstance(defaultDStarConfig());
  EXPECT_EQ(rt.dextra_listen, "0.0.0.0:30001");
  EXPECT_EQ(rt.name, "CORKA");
}

TEST(DStarSettingsTest, RulesInOrder) {
  struct Case {
    DStarInstanceConfig in;
    std::string want;
  };
  // The first row shows the cleaning: " ka " is trimmed and upper-cased to "KA", and of the
  // modules c, c, A, 7, AB the repeated c is merged, 7 and AB are dropped without an error, and
  // the rest is sorted to A, C. The designator is examined byte by byte: for the two bytes C3 A9
  // the message names the first one, C3, written as the character U+00C3, which is C3 83 in UTF-8.
  const Case cases[] = {
      {{" ka ", " 0.0.0.0:30001 ", " dstar.example.org ", {"c", "c", "A", "7", "AB"}},
       R"({"reflector_designator":"KA","dextra_listen":"0.0.0.0:30001","dextra_public_endpoint":"dstar.example.org",)"
       R"("modules_enabled":["A","C"],"reflector_callsign":"CORKA"})"},
      {{"ABCDE", "x:1", "", {"A"}}, "error: reflector_designator must be 1 to 4 characters"},
      {{"  ", "x:1", "", {"A"}}, "error: reflector_designator must be 1 to 4 characters"},
      {{"A-B", "x:1", "", {"A"}}, R"(error: reflector_designator contains unsupported character "-")"},
      {{"\xc3\xa9", "x:1", "", {"A"}}, "error: reflector_designator contains unsupported character \"\xc3\x83\""},
      {{"K1", " ", "", {"A"}}, "error: dextra_listen is required"},
      {{"K1", "x:1", "", {"7"}}, "error: modules_enabled must contain at least one module"},
      {{"K1", "x:1", "", {}}, "error: modules_enabled must contain at least one module"},
      // The designator is checked before the listen address.
      {{"", "", "", {}}, "error: reflector_designator must be 1 to 4 characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(normalizeDStarConfig(c.in)), c.want) << c.want;
}

// A key missing from the JSON is left empty and not filled from the defaults, so an empty object
// decodes well and is refused only by the rules.
TEST(DStarSettingsTest, DecodingStartsEmptyAndIgnoresTheCallsign) {
  auto empty = decodeDStarConfig(SettingsJSON::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(outcome(normalizeDStarConfig(*empty)), "error: reflector_designator must be 1 to 4 characters");
  auto no_modules = decodeDStarConfig(SettingsJSON::parse(R"({"reflector_designator":"KB","dextra_listen":"x:1"})"));
  EXPECT_EQ(outcome(normalizeDStarConfig(*no_modules)), "error: modules_enabled must contain at least one module");

  // The settings answer written back is accepted; its reflector_callsign is not a field.
  auto back = decodeDStarConfig(encodeDStarConfig(defaultDStarConfig()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, defaultDStarConfig());
  // Wrong JSON types fail in decoding, with one message for every case. A single wrong element,
  // the 1 in ["A",1], refuses the whole document.
  for (const char* bad : {R"([1,2])", R"({"modules_enabled":5})", R"({"modules_enabled":["A",1]})",
                          R"({"dextra_listen":17})"}) {
    auto r = decodeDStarConfig(SettingsJSON::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid config JSON");
  }
}

// Reading a row trims, upper-cases and sorts as normalizing does, but applies no rules, so a row
// that breaks them is still read with its own values.
TEST(DStarSettingsTest, StoredRows) {
  storage::DStarInstanceConfigRecord row{"alpha", " kb ", " 127.0.0.1:30001 ", " e ", {}};
  DStarInstanceConfig c = dstarConfigFromRecord(row);
  EXPECT_EQ(c.reflector_designator, "KB");
  EXPECT_EQ(c.dextra_listen, "127.0.0.1:30001");
  EXPECT_EQ(c.dextra_public_endpoint, "e");
  EXPECT_EQ(c.modules_enabled, defaultDStarModules());  // an empty list reads back as all 26
  row.modules_enabled = {"z", "b"};
  // Eight characters and a hyphen: normalizing would refuse it on both counts, yet it comes back
  // unchanged.
  row.reflector_designator = "TOO-LONG";  // not validated again
  c = dstarConfigFromRecord(row);
  EXPECT_EQ(c.modules_enabled, (Modules{"B", "Z"}));
  EXPECT_EQ(c.reflector_designator, "TOO-LONG");
  auto r = dstarRecordFromConfig("alpha", c);
  EXPECT_EQ(r.instance, "alpha");
  EXPECT_EQ(r.modules_enabled, (Modules{"B", "Z"}));
}

// The name is upper-cased, unsupported characters are left out, the rest is cut to 5 and filled up
// with A. So "a_b.c/d-e" loses the underscore and is cut to "AB.C/", while "a b" becomes "AB" and
// then "ABAAA". An empty name still gives a valid designator.
TEST(M17SettingsTest, DefaultDesignatorsFromTheName) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {{"alpha", "ALPHA"}, {"m17-test", "M17-T"}, {"x", "XAAAA"}, {"a b", "ABAAA"},
                        {"", "AAAAA"},      {"Relay-17", "RELAY"}, {"a_b.c/d-e", "AB.C/"}, {"\xc3\xa9t\xc3\xa9", "TAAAA"}};
  for (const Case& c : cases) EXPECT_EQ(defaultM17Designator(c.name), c.want) << c.name;
  EXPECT_EQ(encodeM17Config(defaultM17ConfigForInstance("Relay-17")).dump(),
            R"({"reflector_designator":"RELAY","listen_port":17000,"public_endpoint":"",)"
            R"("modules_enabled":["A","B","C","D","E","F","G","H","I","J","K","L","M","N","O","P","Q","R","S",)"
            R"("T","U","V","W","X","Y","Z"],"reflector_callsign":"CORRELAY"})");
  auto rt = m17RuntimeConfigFromInstance(defaultM17ConfigForInstance("north"));
  EXPECT_EQ(rt.listen_addr, "0.0.0.0:17000");
  EXPECT_EQ(rt.callsign, "CORNORTH");
}

// Stricter on modules than D-STAR: one invalid entry refuses the whole update instead of being
// dropped, and the message quotes it untrimmed, as in " 1 ". The designator may have 5 characters,
// and a space inside it is kept while those at the ends are trimmed.
TEST(M17SettingsTest, RulesInOrder) {
  struct Case {
    M17InstanceConfig in;
    std::string want;
  };
  // In the first row " c ", "A", "a", " b " become A, B, C: trimmed, upper-cased, merged and
  // sorted. Ports 1 and 65535 are accepted as the two ends of the range; 0, 65536 and -1 lie just
  // outside it.
  const Case cases[] = {
      {{" ab ", 17001, " m17.example.org ", {" c ", "A", "a", " b "}},
       R"({"reflector_designator":"AB","listen_port":17001,"public_endpoint":"m17.example.org",)"
       R"("modules_enabled":["A","B","C"],"reflector_callsign":"CORAB"})"},
      {{"A B", 1, "", {"A"}},
       R"({"reflector_designator":"A B","listen_port":1,"public_endpoint":"","modules_enabled":["A"],"reflector_callsign":"CORA B"})"},
      {{"m-/.9", 65535, "", {"z"}},
       R"({"reflector_designator":"M-/.9","listen_port":65535,"public_endpoint":"","modules_enabled":["Z"],"reflector_callsign":"CORM-/.9"})"},
      {{"ABCDEF", 17000, "", {"A"}}, "error: reflector_designator must be 1 to 5 characters"},
      {{"", 17000, "", {"A"}}, "error: reflector_designator must be 1 to 5 characters"},
      {{"A_B", 17000, "", {"A"}}, R"(error: reflector_designator contains unsupported character "_")"},
      {{"\xff", 17000, "", {"A"}}, "error: reflector_designator contains unsupported character \"\xc3\xbf\""},
      {{"AB", 0, "", {"A"}}, "error: listen_port must be between 1 and 65535"},
      {{"AB", 65536, "", {"A"}}, "error: listen_port must be between 1 and 65535"},
      {{"AB", -1, "", {"A"}}, "error: listen_port must be between 1 and 65535"},
      {{"AB", 17000, "", {}}, "error: modules_enabled must contain at least one module"},
      {{"AB", 17000, "", {"A", "AB"}}, R"(error: modules_enabled contains invalid module "AB")"},
      {{"AB", 17000, "", {"A", " 1 "}}, R"(error: modules_enabled contains invalid module " 1 ")"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(normalizeM17Config(c.in)), c.want) << c.want;
}

TEST(M17SettingsTest, DecodingAndTheAnswerWrittenBack) {
  auto empty = decodeM17Config(SettingsJSON::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(outcome(normalizeM17Config(*empty)), "error: reflector_designator must be 1 to 5 characters");
  // A missing port is not replaced by 17000; it fails the range rule like a port of 0.
  auto no_port = decodeM17Config(SettingsJSON::parse(R"({"reflector_designator":"AB","modules_enabled":["A"]})"));
  EXPECT_EQ(outcome(normalizeM17Config(*no_port)), "error: listen_port must be between 1 and 65535");
  // 70000 has to survive decoding as it is. Cut to 16 bits it would become 4464 and pass the range
  // rule.
  auto big = decodeM17Config(SettingsJSON::parse(R"({"reflector_designator":"AB","listen_port":70000,"modules_enabled":["A"]})"));
  EXPECT_EQ(outcome(normalizeM17Config(*big)), "error: listen_port must be between 1 and 65535");

  const M17InstanceConfig d = defaultM17ConfigForInstance("north");
  auto back = decodeM17Config(encodeM17Config(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  // Numbers are not converted: a port given as a string or with a fraction is refused in decoding,
  // before the range rule sees it.
  for (const char* bad : {R"("text")", R"({"listen_port":"17000"})", R"({"listen_port":1.5})", R"({"modules_enabled":"A"})"}) {
    auto r = decodeM17Config(SettingsJSON::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid config JSON");
  }
}

// Unlike D-STAR, an M17 row is validated again when it is read, and one broken rule discards all
// of its values, the good ones included.
TEST(M17SettingsTest, AStoredRowThatNoLongerValidatesFallsBackWhole) {
  storage::M17InstanceConfigRecord row{"m17-north", " nrth ", 17010, " e ", {"b", "a"}};
  M17InstanceConfig c = m17ConfigFromRecord(row);
  EXPECT_EQ(c.reflector_designator, "NRTH");
  EXPECT_EQ(c.listen_port, 17010);
  EXPECT_EQ(c.public_endpoint, "e");
  EXPECT_EQ(c.modules_enabled, (Modules{"A", "B"}));

  // An empty module list: the whole default of the row's name, not only the modules.
  row.modules_enabled = {};
  EXPECT_EQ(m17ConfigFromRecord(row), defaultM17ConfigForInstance("m17-north"));
  row.modules_enabled = {"A"};
  // The modules are valid again, so the port alone causes the fallback here.
  row.listen_port = 0;
  EXPECT_EQ(m17ConfigFromRecord(row), defaultM17ConfigForInstance("m17-north"));
  // The designator comes from the instance name, "M17-NORTH" cut to 5 characters, and not from the
  // "NRTH" in the row.
  EXPECT_EQ(m17ConfigFromRecord(row).reflector_designator, "M17-N");
}

// The stored name is trimmed and lower-cased, must begin with "m17-", and what follows must equal
// the second argument in full. The full name is therefore not its own alias, "alphabet" does not
// match "alpha", and an empty remainder matches nothing. The second argument is expected in lower
// case already; lowering covers letters beyond ASCII.
TEST(M17SettingsTest, AliasMatches) {
  struct Case {
    std::string stored, lowered;
    bool want;
  };
  const Case cases[] = {
      {"M17-Alpha", "alpha", true},   {" m17-alpha ", "alpha", true}, {"M17-Alpha", "m17-alpha", false},
      {"alpha", "m17-alpha", false},  {"m17-", "", false},            {"", "", false},
      {"m17-alphabet", "alpha", false}, {"M17-ÆRØ", "ærø", true},
  };
  for (const Case& c : cases) EXPECT_EQ(m17InstanceAliasMatches(c.stored, c.lowered), c.want) << c.stored << " " << c.lowered;
}

}  // namespace
}  // namespace corvanta::app
