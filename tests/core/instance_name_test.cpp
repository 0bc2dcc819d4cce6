/*
 * Tests how a requested instance name is matched with stored ones. MatchInstanceName compares
 * whole names, MatchInstanceAlias compares the part after a prefix, and both grade the match as
 * exact or folded. InstanceNamePick then keeps the best graded candidate among those offered to
 * it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/instance_name.hpp"

namespace corvanta {
namespace {

TEST(InstanceName, MatchTable) {
  struct Case {
    std::string stored, requested;
    NameMatch match;
  };
  // Outer blanks are ignored even for an exact match. Folding is by single characters beyond
  // ASCII: the Kelvin sign equals k and the long s equals s, but ß is not expanded to ss. Empty or
  // blank names match nothing, not even each other.
  const Case cases[] = {
      {"kilo", "kilo", NameMatch::exact},
      {" kilo ", "kilo\t", NameMatch::exact},
      {"kilo", "\u212Ailo", NameMatch::folded},  // Kelvin sign
      {"te\u017Ft", "TEST", NameMatch::folded},  // long s
      {"Äbc", "äbc", NameMatch::folded},
      {"Main", "main", NameMatch::folded},
      {"main", "main2", NameMatch::none},
      {"straße", "strasse", NameMatch::none},
      {"", "", NameMatch::none},
      {"main", "  ", NameMatch::none},
      {"  ", "", NameMatch::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchInstanceName(c.stored, c.requested), c.match) << c.stored << " / " << c.requested;
    EXPECT_EQ(SameInstanceName(c.stored, c.requested), c.match != NameMatch::none) << c.stored << " / " << c.requested;
    EXPECT_EQ(SameInstanceName(c.requested, c.stored), c.match != NameMatch::none) << "symmetric";
    if (c.match != NameMatch::none) {
      // Names that match must share a key, or a lookup by key would miss what a direct comparison
      // finds.
      EXPECT_EQ(InstanceNameKey(c.stored), InstanceNameKey(c.requested));
    }
  }
  EXPECT_NE(InstanceNameKey("main"), InstanceNameKey("main2"));
  EXPECT_EQ(InstanceNameKey("  \u212Ailo "), "kilo");
}

TEST(InstanceName, AliasTable) {
  struct Case {
    std::string stored, requested;
    NameMatch match;
  };
  // The letter case of the prefix does not affect the grade: "M17-North" against "North" is still
  // exact, since only the remainder is compared. Blanks around the stored name are dropped, but
  // one right after the prefix counts, so "m17- north" does not match.
  const Case cases[] = {
      {"m17-north", "north", NameMatch::alias_exact},
      {" M17-North ", "north", NameMatch::alias_folded},
      {"M17-North", "North", NameMatch::alias_exact},
      {"m17-\u212Ailo", "kilo", NameMatch::alias_folded},
      {"m17-north", "m17-north", NameMatch::none},  // that is a name match, not an alias
      {"m17north", "north", NameMatch::none},
      {"m17-", "", NameMatch::none},
      {"m17-", "m17-", NameMatch::none},
      {"m17- north", "north", NameMatch::none},
      {"m17-northern", "north", NameMatch::none},
      {"", "north", NameMatch::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchInstanceAlias(c.stored, "m17-", c.requested), c.match) << c.stored << " / " << c.requested;
  }
}

// Byte-equal wins over folded and any name match over any alias match, wherever they stand;
// among equal matches the first offered stays.
TEST(InstanceName, PickPrefersTheBetterMatchThenTheFirst) {
  struct Case {
    std::vector<std::string> stored;
    std::string requested;
    std::string picked;  // empty: none
  };
  // In the first row "kilo" is a folded match and is replaced by the byte-equal name offered
  // later. In the fourth both are merely folded, so the first stays. For "alpha", the folded name
  // "ALPHA" beats the exact alias "m17-alpha".
  const Case cases[] = {
      {{"kilo", "\u212Ailo"}, "\u212Ailo", "\u212Ailo"},
      {{"\u212Ailo", "kilo"}, "kilo", "kilo"},
      {{"kilo", "\u212Ailo"}, "KILO", "kilo"},
      {{"\u212Ailo", "kilo"}, "KILO", "\u212Ailo"},
      {{"m17-alpha", "ALPHA"}, "alpha", "ALPHA"},
      {{"M17-Alpha", "m17-alpha"}, "alpha", "m17-alpha"},
      {{"m17-beta"}, "alpha", ""},
  };
  for (const Case& c : cases) {
    InstanceNamePick<std::string> pick;
    for (const auto& s : c.stored) {
      NameMatch m = MatchInstanceName(s, c.requested);
      // The alias is tried only when the name itself does not match, so a candidate is offered
      // with one grade. A grade of none is offered too and must not be picked.
      if (m == NameMatch::none) m = MatchInstanceAlias(s, "m17-", c.requested);
      pick.offer(m, s);
    }
    EXPECT_EQ(pick.best().value_or(""), c.picked) << c.requested;
  }
}

}  // namespace
}  // namespace corvanta
