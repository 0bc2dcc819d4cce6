#include "web/instance_lookup.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "core/instance_name.hpp"
#include "core/text.hpp"
#include "modes/frame/mode_keys.hpp"

namespace corvanta::web {

namespace {

constexpr std::string_view kM17AliasPrefix = "m17-";

ListedInstance empty_view(std::string_view name, const InstanceMode& mode) {
  ListedInstance l;
  l.view.instance = std::string(name);
  for (std::string_view key : mode.listen_keys) l.view.runtime.listen.push_back({std::string(key), ""});
  if (const frame::ModeInfo* info = frame::FindMode(mode.key)) l.view.runtime.stats.keys = info->stats;
  return l;
}

// How a listed name answers to the request: by the name, or (M17) through the alias.
NameMatch match_of(const InstanceMode& mode, std::string_view listed, std::string_view requested) {
  NameMatch m = MatchInstanceName(listed, requested);
  if (m == NameMatch::none && mode.lookup == InstanceLookup::m17_alias) {
    m = MatchInstanceAlias(listed, kM17AliasPrefix, requested);
  }
  return m;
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
  // Names as stored, trimmed. A registered name is the instance of a runtime view, or of an
  // earlier entry, only when byte-equal: two stored names that merely fold together are two
  // instances (a database from before the rule of instance names may hold such a pair), and both
  // are listed.
  std::unordered_set<std::string> seen;
  seen.reserve(views.size());
  out.reserve(views.size());
  for (auto& v : views) {
    std::string_view key = trim(v.instance);
    if (!key.empty()) seen.emplace(key);
    out.push_back({std::move(v), true});
  }
  for (const InstanceSnapshot& s : rt.ListInstances(Deadline::none())) {
    if (!iequals(trim(s.mode), mode.key)) continue;
    std::string_view name = trim(s.instance);
    if (name.empty()) continue;
    if (!seen.emplace(name).second) continue;
    out.push_back(empty_view(name, mode));
  }
  // By the name's form under the rule, then its bytes: one name's spellings stand together.
  std::vector<std::tuple<std::string, std::string_view, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    keys.emplace_back(InstanceNameKey(out[i].view.instance), out[i].view.instance, i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<ListedInstance> sorted;
  sorted.reserve(out.size());
  for (const auto& [key, name, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

bool m17InstanceAliasMatches(std::string_view instance, std::string_view query) {
  return MatchInstanceAlias(instance, kM17AliasPrefix, query) != NameMatch::none;
}

std::optional<ListedInstance> findModeInstance(RuntimeController& rt, const InstanceMode& mode,
                                               std::string_view name) {
  const std::string_view requested = trim(name);
  if (requested.empty()) return std::nullopt;
  // The listing holds every instance the application knows; the best match wins (byte-equal
  // over folded, a name over the M17 alias), the first of equal ones in the listing's order.
  auto listing = listModeInstances(rt, mode);
  InstanceNamePick<std::size_t> listed;
  for (std::size_t i = 0; i < listing.size() && !listed.settled(); ++i) {
    listed.offer(match_of(mode, listing[i].view.instance, requested), i);
  }
  if (listed.best()) return std::move(listing[*listed.best()]);
  // An instance registered since the listing was read.
  InstanceNamePick<std::string> registered;
  for (const InstanceSnapshot& s : rt.ListInstances(Deadline::none())) {
    if (!iequals(trim(s.mode), mode.key)) continue;
    std::string_view stored = trim(s.instance);
    registered.offer(match_of(mode, stored, requested), std::string(stored));
    if (registered.settled()) break;
  }
  if (registered.best()) return empty_view(*registered.best(), mode);
  if (mode.lookup != InstanceLookup::registry) return readable_settings(rt, mode, requested);
  return std::nullopt;
}

bool modeInstanceExists(RuntimeController& rt, std::string_view mode, std::string_view name) {
  const std::string_view wanted = trim(name);
  if (wanted.empty()) return false;
  for (const InstanceSnapshot& s : rt.ListInstances(Deadline::none())) {
    if (iequals(s.mode, mode) && SameInstanceName(s.instance, wanted)) return true;
  }
  return false;
}

nlohmann::ordered_json instanceViewJSON(ListedInstance&& listed) {
  if (listed.has_runtime) return std::move(listed.view).to_json();
  nlohmann::ordered_json j;
  j["instance"] = std::move(listed.view.instance);
  j["runtime"] = listed.view.runtime.to_json();
  j["clients"] = nullptr;
  j["streams"] = nullptr;
  return j;
}

}  // namespace corvanta::web
