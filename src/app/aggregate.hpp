#pragma once
// The read side over one mode's runtime objects, written once for every mode: instance views
// sorted by name, the joined client list, the counter sum, and the resolution of an instance
// name typed by an operator. The runtime map holds shared handles (std::shared_ptr<Runtime>),
// each read through the runtime's own read operations (clients, streams, snapshot).
//
// Locks: the aggregate functions expect the caller to hold the application mutex and take each
// runtime's read lock inside it (application mutex first, never the reverse). resolveInstanceName
// takes the mutex itself, only for its map passes, and releases it before it reads the
// supervisor and the store.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/mode_adapter.hpp"
#include "core/instance_name.hpp"
#include "core/text.hpp"
#include "modes/frame/read_models.hpp"

namespace corvanta::app {

// The conversion of one runtime snapshot into the mode-independent counter record: the
// counters the snapshot's mode does not report (its stats keys) are left at zero.
inline CommonRuntimeStats CommonStatsFrom(const frame::RuntimeSnapshot& s) {
  CommonRuntimeStats r;
  r.client_count = static_cast<std::int64_t>(s.client_count);
  r.active_streams = s.stats.active_streams;
  r.counters = s.stats.counters;
  r.counters.keep_only(s.stats.keys);
  return r;
}

// One view per runtime object (stopped ones included), sorted by name in byte order. Each view
// is three separate reads: clients, streams, then the snapshot.
template <class View, class Runtime>
std::vector<View> aggregateInstances(const std::map<std::string, std::shared_ptr<Runtime>, std::less<>>& runtimes) {
  std::vector<std::pair<std::string, View>> entries;
  entries.reserve(runtimes.size());
  for (const auto& [name, rt] : runtimes) {
    View v;
    v.instance = name;
    v.clients = rt->clients();
    v.streams = rt->streams();
    v.runtime = rt->snapshot();
    entries.emplace_back(name, std::move(v));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<View> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.second));
  return out;
}

// Every runtime object's clients, concatenated.
template <class Client, class Runtime>
std::vector<Client> aggregateClients(const std::map<std::string, std::shared_ptr<Runtime>, std::less<>>& runtimes) {
  std::vector<Client> out;
  for (const auto& [name, rt] : runtimes) {
    auto clients = rt->clients();
    out.insert(out.end(), std::make_move_iterator(clients.begin()), std::make_move_iterator(clients.end()));
  }
  return out;
}

template <class Runtime>
CommonRuntimeStats aggregateStats(const std::map<std::string, std::shared_ptr<Runtime>, std::less<>>& runtimes) {
  CommonRuntimeStats total;
  for (const auto& [name, rt] : runtimes) total += CommonStatsFrom(rt->snapshot());
  return total;
}

// How a typed name is found, by the one rule of instance names: among the runtime map's keys,
// the settings cache's keys, the supervisor's list and the stored instance rows (a failing read
// is skipped), a byte-equal name wins over one that only folds to the request, and any name
// match over a match through `alias` (the M17 "m17-" prefix); among equal matches the first met,
// in that order of sources, wins. Only when nothing matches does the existence test of the
// trimmed request (the store's settings read for exactly that name) decide.
struct ResolveSources {
  std::string_view mode_key;
  ModeContext* ctx = nullptr;
  std::function<NameMatch(std::string_view stored, std::string_view request)> alias;
  std::function<bool(const Deadline&, std::string_view)> exists;
};

template <class RuntimeMap, class ConfigMap>
std::optional<std::string> resolveInstanceName(const Deadline& deadline, const ResolveSources& src,
                                               std::string_view name, const RuntimeMap& runtimes,
                                               const ConfigMap& configs) {
  const std::string_view request = trim(name);
  if (request.empty()) return std::nullopt;
  auto match = [&](std::string_view stored) {
    NameMatch m = MatchInstanceName(stored, request);
    if (m == NameMatch::none && src.alias) m = src.alias(stored, request);
    return m;
  };
  InstanceNamePick<std::string> pick;
  {
    std::lock_guard lock(src.ctx->mu);
    for (const auto& kv : runtimes) {
      pick.offer(match(kv.first), kv.first);
      if (pick.settled()) return pick.best();
    }
    for (const auto& kv : configs) {
      pick.offer(match(kv.first), kv.first);
      if (pick.settled()) return pick.best();
    }
  }
  // The names registered or stored without a runtime object or cached settings may hold the one
  // byte-equal to the request.
  for (const InstanceSnapshot& s : src.ctx->sup->List()) {
    if (iequals(s.mode, src.mode_key)) pick.offer(match(s.instance), s.instance);
    if (pick.settled()) return pick.best();
  }
  if (auto rows = src.ctx->store->ListInstances(deadline)) {
    for (const storage::InstanceRecord& r : *rows) {
      if (iequals(r.mode, src.mode_key)) pick.offer(match(r.instance), r.instance);
      if (pick.settled()) return pick.best();
    }
  }
  if (pick.best()) return pick.best();
  if (src.exists && src.exists(deadline, request)) return std::string(request);
  return std::nullopt;
}

}  // namespace corvanta::app
