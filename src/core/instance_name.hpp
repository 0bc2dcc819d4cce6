#pragma once
// Whether two instance names are one name, and which stored name a typed one means: the one rule
// by which every layer compares instance names. Two names are one name when they are equal after
// trimming and Unicode simple case folding, so "Main" and "main", "kilo" and "Kilo" spelt with
// the Kelvin sign, "test" and "teſt" with the long s are each one name; a creation under any of
// them is refused while another is taken, and a request under any of them reaches that instance.
//
// Where names are kept (the supervisor, the runtime and settings maps, the store) they stay byte
// for byte. A database written before this rule may hold two names of one mode that fold
// together; the name byte-equal to a request then wins over one that only folds to it, so each
// of the two stays reachable under its own spelling.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvanta {

// How well a stored name answers to a requested one; a greater value is a better match. Any
// match by the name itself wins over any match through an alias.
enum class NameMatch : std::uint8_t {
  none,
  alias_folded,  // the alias prefix, then the same name
  alias_exact,   // the alias prefix, then the requested name byte for byte
  folded,        // the same name, other bytes
  exact,         // byte-equal after trimming
};

// Both names trimmed; an empty request never matches.
NameMatch MatchInstanceName(std::string_view stored, std::string_view requested);

// `stored`, trimmed, is `prefix` (ASCII, letter case ignored) followed by the requested name,
// trimmed: M17's "m17-" makes M17-North answer to north. An empty request or an empty rest never
// matches.
NameMatch MatchInstanceAlias(std::string_view stored, std::string_view prefix, std::string_view requested);

// The rule: the names, trimmed, are equal under Unicode simple case folding.
bool SameInstanceName(std::string_view a, std::string_view b);

// A name's form under the rule (trimmed and folded): two names are one name exactly when their
// keys are equal. For sets, per-instance tables and sort keys.
std::string InstanceNameKey(std::string_view name);

// Keeps the best of the candidates offered in turn; a later candidate replaces the kept one only
// when it matches strictly better, so among equal matches the first offered wins.
template <class T>
class InstanceNamePick {
 public:
  void offer(NameMatch match, T candidate) {
    if (match <= match_) return;
    match_ = match;
    best_ = std::move(candidate);
  }
  // Nothing offered later can replace the kept candidate.
  bool settled() const { return match_ == NameMatch::exact; }
  std::optional<T>& best() { return best_; }

 private:
  NameMatch match_ = NameMatch::none;
  std::optional<T> best_;
};

}  // namespace corvanta
