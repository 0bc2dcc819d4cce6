#include "web/instance_lookup.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"
#include "modes/frame/mode_keys.hpp"

namespace corvanta::web {

namespace {

std::string lower_trimmed(std::string_view s) { return to_lower(trim(s)); }

ListedInstance empty_view(std::string_view name, const InstanceMode& mode) {
  ListedInstance l;
  l.view.instance = std::string(name);
  for (std::string_view key : mode.listen_keys) l.view.runtime.listen.push_back({std::string(key), ""});
  if (const frame::ModeInfo* info = frame::FindMode(mode.key)) l.view.runtime.stats.keys = info->stats;
  return l;
}

// The first entry of the mode in the instance list whose trimmed name passes `match`.
template <class Match>
std::optional<ListedInstance> first_registered(RuntimeController& rt, const InstanceMode& mode, Match match) {
  for (const InstanceSnapshot& s : rt.ListInstances(Deadline::none())) {
    if (!iequals(trim(s.mode), mode.key)) continue;
    std::string_view name = trim(s.instance);
    if (match(name)) return empty_view(name, mode);
  }
  return std::nullopt;
}

// The last try of the modes whose stored settings may name an instance that neither list knows:
// found under the requested name itself.
std::optional<ListedInstance> readable_settings(RuntimeController& rt, const InstanceMode& mode,
                                                std::string_view name) {
  if (rt.GetInstanceConfig(Deadline::none(), mode.key, name)) return empty_view(name, mode);
  return std::nullopt;
}

}  // namespace

std::vector<ListedInstance> listModeInstances(RuntimeController& rt, const InstanceMode& mode) {
  std::vector<ListedInstance> out;
  auto views = rt.ListModeInstances(Deadline::none(), mode.key);
  std::unordered_set<std::string> seen;
  seen.reserve(views.size());
  out.reserve(views.size());
  for (auto& v : views) {
    std::string key = lower_trimmed(v.instance);
    if (!key.empty()) seen.insert(std::move(key));
    out.push_back({std::move(v), true});
  }
  for (const InstanceSnapshot& s : rt.ListInstances(Deadline::none())) {
    if (!iequals(trim(s.mode), mode.key)) continue;
    std::string_view name = trim(s.instance);
    if (name.empty()) continue;
    if (!seen.insert(to_lower(name)).second) continue;
    out.push_back(empty_view(name, mode));
  }
  // By the lower-cased name (not trimmed), byte order.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(to_lower(out[i].view.instance), i);
  std::sort(keys.begin(), keys.end());
  std::vector<ListedInstance> sorted;
  sorted.reserve(out.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

bool m17InstanceAliasMatches(std::string_view instance, std::string_view query) {
  if (query.empty()) return false;
  std::string name = lower_trimmed(instance);
  return name.size() == 4 + query.size() && name.starts_with("m17-") && std::string_view(name).substr(4) == query;
}

std::optional<ListedInstance> findModeInstance(RuntimeController& rt, const InstanceMode& mode,
                                               std::string_view name) {
  const std::string query = lower_trimmed(name);
  if (query.empty()) return std::nullopt;
  const std::string_view requested = trim(name);
  auto listing = listModeInstances(rt, mode);
  for (auto& l : listing) {
    if (lower_trimmed(l.view.instance) == query) return std::move(l);
  }
  if (mode.lookup == InstanceLookup::m17_alias) {
    for (auto& l : listing) {
      if (m17InstanceAliasMatches(l.view.instance, query)) return std::move(l);
    }
    if (auto found = first_registered(rt, mode, [&](std::string_view n) {
          return equal_fold(n, requested) || m17InstanceAliasMatches(n, query);
        })) {
      return found;
    }
    return readable_settings(rt, mode, requested);
  }
  if (auto found = first_registered(rt, mode, [&](std::string_view n) { return equal_fold(n, requested); })) {
    return found;
  }
  if (mode.lookup == InstanceLookup::stored_settings) return readable_settings(rt, mode, requested);
  return std::nullopt;
}

bool modeInstanceExists(RuntimeController& rt, std::string_view mode, std::string_view name) {
  const std::string wanted = lower_trimmed(name);
  if (wanted.empty()) return false;
  for (const InstanceSnapshot& s : rt.ListInstances(Deadline::none())) {
    if (iequals(s.mode, mode) && lower_trimmed(s.instance) == wanted) return true;
  }
  return false;
}

nlohmann::ordered_json instanceViewJSON(const ListedInstance& listed) {
  if (listed.has_runtime) return listed.view.to_json();
  nlohmann::ordered_json j;
  j["instance"] = listed.view.instance;
  j["runtime"] = listed.view.runtime.to_json();
  j["clients"] = nullptr;
  j["streams"] = nullptr;
  return j;
}

}  // namespace corvanta::web
