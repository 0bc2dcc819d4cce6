/*
 * Walks the top-level keys of both settings objects, collects the differing ones in a set and
 * joins them, leaving nested values to a recursive comparison that stops at the first mismatch.
 */
#include "app/config_diff.hpp"

#include <set>

namespace corvanta::app {

namespace {

bool deep_equal(const SettingsJSON& a, const SettingsJSON& b) {
  // Has to come before the type check, which would report 7 and 7.0 as different because their
  // JSON types differ.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      // With equal sizes, finding each key of a in b proves the key sets match, so b needs no walk
      // of its own.
      auto other = b.find(it.key());
      if (other == b.end() || !deep_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!deep_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

std::string diffConfigFields(const std::optional<SettingsJSON>& previous, const SettingsJSON& next) {
  if (!next.is_object()) return "config updated";
  static const SettingsJSON kEmpty = SettingsJSON::object();
  const SettingsJSON& prev = previous && previous->is_object() ? *previous : kEmpty;

  std::set<std::string> changed;
  for (auto it = next.begin(); it != next.end(); ++it) {
    auto old = prev.find(it.key());
    if (old == prev.end() || !deep_equal(*old, it.value())) changed.insert(it.key());
  }
  // Finds removed keys, which the loop over next cannot see: going from {x, y} to {x} reports y.
  for (auto it = prev.begin(); it != prev.end(); ++it) {
    if (!next.contains(it.key())) changed.insert(it.key());
  }
  if (changed.empty()) return "no fields changed";
  std::string out = "changed_fields=";
  bool first = true;
  for (const std::string& k : changed) {
    if (!first) out.push_back(',');
    out += k;
    first = false;
  }
  return out;
}

}  // namespace corvanta::app
