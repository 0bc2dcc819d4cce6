/*
 * Ranks how well a stored name answers a requested one. Direct and alias matching share one
 * comparison, which tries byte equality before case folding, and the alias path then lowers the
 * result to its alias rank. SameInstanceName ignores the rank and asks only whether there was a
 * match.
 */
#include "core/instance_name.hpp"

#include "core/text.hpp"

namespace corvanta {

namespace {

// Both already trimmed.
NameMatch match_trimmed(std::string_view stored, std::string_view requested) {
  // Without this check two blank names would count as an exact match.
  if (requested.empty() || stored.empty()) return NameMatch::none;
  if (stored == requested) return NameMatch::exact;
  return equal_fold(stored, requested) ? NameMatch::folded : NameMatch::none;
}

}  // namespace

NameMatch MatchInstanceName(std::string_view stored, std::string_view requested) {
  return match_trimmed(trim(stored), trim(requested));
}

NameMatch MatchInstanceAlias(std::string_view stored, std::string_view prefix, std::string_view requested) {
  std::string_view name = trim(stored);
  // The size test also refuses a name that is the prefix alone: "m17-" leaves nothing to compare.
  if (prefix.empty() || name.size() <= prefix.size() || !iequals(name.substr(0, prefix.size()), prefix)) {
    return NameMatch::none;
  }
  // The rest as it stands: "m17- north" is no alias of north.
  switch (match_trimmed(name.substr(prefix.size()), trim(requested))) {
    case NameMatch::exact: return NameMatch::alias_exact;
    case NameMatch::folded: return NameMatch::alias_folded;
    default: return NameMatch::none;
  }
}

bool SameInstanceName(std::string_view a, std::string_view b) {
  return MatchInstanceName(a, b) != NameMatch::none;
}

std::string InstanceNameKey(std::string_view name) { return fold_case(trim(name)); }

}  // namespace corvanta
