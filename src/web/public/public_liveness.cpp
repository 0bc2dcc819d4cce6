// The liveness views: a lean, stable view of every instance's lifecycle for monitoring tools.
// They carry no calls and no last-heard lists and record nothing.

#include <cmath>
#include <optional>
#include <unordered_map>

#include "core/instance_name.hpp"
#include "core/text.hpp"
#include "web/helpers.hpp"
#include "web/mode_views.hpp"
#include "web/public/public_naming.hpp"
#include "web/public/public_views.hpp"

namespace corvanta::web {

namespace {

// Client counts per instance key over every mode's views; a later view of the same key wins.
std::unordered_map<std::string, std::int64_t> client_counts(RuntimeController& rt, const Deadline& deadline) {
  std::unordered_map<std::string, std::int64_t> counts;
  for (const auto& opt : adminModeOptions) {
    for (const auto& v : listModeViews(rt, opt.Value)) {
      counts[publicInstanceKey(opt.Value, v.instance)] = static_cast<std::int64_t>(v.runtime.client_count);
    }
  }
  return counts;
}

// The change time in time form 1 and, while running, whole seconds since it (cut toward zero).
void write_timestamps(nlohmann::ordered_json& j, const std::optional<WallTime>& changed, std::string_view state,
                      WallTime now) {
  if (!changed) return;
  j["state_changed_at"] = publicTimeText(*changed);
  if (state == "running") {
    double secs = std::chrono::duration<double>(now - *changed).count();
    j["uptime_seconds"] = static_cast<std::int64_t>(std::trunc(secs));
  }
}

}  // namespace

nlohmann::ordered_json PublicViews::Liveness(const Deadline& deadline) {
  std::vector<InstanceSnapshot> list = rt_->ListInstances(deadline);
  auto counts = client_counts(*rt_, deadline);
  WallTime now = clock_.wall_now();

  PublicTotals totals;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& snap : list) {
    std::string mode_value = publicModeValue(snap.mode);
    std::string name = publicDisplayName(snap.instance);
    auto it = counts.find(publicInstanceKey(mode_value, name));
    std::int64_t clients = it == counts.end() ? 0 : it->second;
    std::string state(to_string(snap.state));
    totals.count(state, clients);
    nlohmann::ordered_json j;
    j["mode"] = publicModeLabel(mode_value);
    j["mode_value"] = mode_value;
    j["instance"] = name;
    j["detail_path"] = publicAPILivenessPath(mode_value, name);
    j["state"] = state;
    j["state_class"] = publicStateClass(state);
    if (!snap.reason.empty()) j["reason"] = snap.reason;
    write_timestamps(j, snap.changed_at, state, now);
    j["active_clients"] = clients;
    entries.push_back(std::move(j));
  }

  nlohmann::ordered_json out = view_head("Public Liveness");
  out["totals"] = totals.to_json();
  out["instances"] = std::move(entries);
  return out;
}

PublicDetail PublicViews::LivenessDetail(const Deadline& deadline, std::string_view mode_in,
                                         std::string_view instance_in) {
  std::string mode = publicModeKey(mode_in);
  std::string instance(trim(instance_in));
  PublicDetail d = detail_head("Public Instance Liveness", mode, instance);
  auto& v = d.view;
  if (mode.empty() || instance.empty()) {
    v["message"] = "Mode and instance are required";
    v["active_clients"] = 0;
    d.status = 400;
    return d;
  }
  auto all = LivenessSnapshot();
  // The entry the name means: the byte-equal one before one that only folds to it.
  InstanceNamePick<const nlohmann::ordered_json*> pick;
  for (const auto& e : all->view["instances"]) {
    if (!iequals(e["mode_value"].get_ref<const std::string&>(), mode)) continue;
    pick.offer(MatchInstanceName(e["instance"].get_ref<const std::string&>(), instance), &e);
    if (pick.settled()) break;
  }
  if (pick.best()) {
    const auto& e = **pick.best();
    v["found"] = true;
    v.erase("message");
    v["instance"] = e["instance"];
    v["state"] = e["state"];
    v["state_class"] = e["state_class"];
    for (const char* k : {"reason", "state_changed_at", "uptime_seconds"}) {
      if (e.contains(k)) v[k] = e[k];
    }
    v["active_clients"] = e["active_clients"];
    d.status = 200;
    return d;
  }
  v["active_clients"] = 0;
  d.status = 404;
  return d;
}

}  // namespace corvanta::web
