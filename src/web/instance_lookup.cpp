#include "web/instance_lookup.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"
#include "web/mode_views.hpp"

namespace corvanta::web {

nlohmann::ordered_json ViewClient::to_json() const {
  nlohmann::ordered_json j = json;
  if (j.is_object()) j["remote_addr"] = remote_addr;
  return j;
}

nlohmann::ordered_json ViewStream::to_json() const {
  nlohmann::ordered_json j = json;
  if (!j.is_object()) return j;
  if (j.contains("sender_key")) {
    j["sender_key"] = sender;
  } else {
    j["sender_addr"] = sender;
  }
  return j;
}

nlohmann::ordered_json ModeView::to_json() const {
  nlohmann::ordered_json j;
  j["instance"] = instance;
  j["runtime"] = runtime.to_json();
  if (empty) {
    j["clients"] = nullptr;
    j["streams"] = nullptr;
    return j;
  }
  j["clients"] = nlohmann::ordered_json::array();
  for (const auto& c : clients) j["clients"].push_back(c.to_json());
  j["streams"] = nlohmann::ordered_json::array();
  for (const auto& s : streams) j["streams"].push_back(s.to_json());
  return j;
}

namespace {

ModeView empty_view(std::string name) {
  ModeView v;
  v.instance = std::move(name);
  v.empty = true;
  return v;
}

bool same_mode(std::string_view a, std::string_view key) { return iequals(trim(a), key); }

}  // namespace

std::vector<ModeView> readModeViews(RuntimeController& rt, const Deadline& deadline, std::string_view mode) {
  return ReadModeViews(rt, deadline, mode);
}

std::vector<ModeView> listModeInstances(RuntimeController& rt, const Deadline& deadline, std::string_view mode) {
  std::vector<ModeView> out = readModeViews(rt, deadline, mode);
  std::unordered_set<std::string> seen;
  seen.reserve(out.size() * 2 + 8);
  for (const auto& v : out) {
    std::string n = to_lower(trim(v.instance));
    if (!n.empty()) seen.insert(std::move(n));
  }
  for (const auto& snap : rt.ListInstances(deadline)) {
    if (!same_mode(snap.mode, mode)) continue;
    std::string_view name = trim(snap.instance);
    if (name.empty()) continue;
    std::string lower = to_lower(name);
    if (seen.insert(lower).second) out.push_back(empty_view(std::string(name)));
  }
  std::sort(out.begin(), out.end(),
            [](const ModeView& a, const ModeView& b) { return to_lower(a.instance) < to_lower(b.instance); });
  return out;
}

bool m17InstanceAliasMatches(std::string_view instance, std::string_view query) {
  if (query.empty()) return false;
  std::string n = to_lower(trim(instance));
  if (n.empty()) return false;
  return n.size() == 4 + query.size() && n.starts_with("m17-") && std::string_view(n).substr(4) == query;
}

std::optional<ModeView> findModeInstance(RuntimeController& rt, const Deadline& deadline, std::string_view mode,
                                         std::string_view name) {
  std::string_view requested = trim(name);
  std::string query = to_lower(requested);
  if (query.empty()) return std::nullopt;
  const bool m17 = mode == "m17";

  std::vector<ModeView> listing = listModeInstances(rt, deadline, mode);
  for (auto& v : listing) {
    if (equal_fold(trim(v.instance), requested)) return std::move(v);
  }
  if (m17) {
    for (auto& v : listing) {
      if (m17InstanceAliasMatches(v.instance, query)) return std::move(v);
    }
  }
  for (const auto& snap : rt.ListInstances(deadline)) {
    if (!same_mode(snap.mode, mode)) continue;
    std::string_view n = trim(snap.instance);
    if (equal_fold(n, requested) || (m17 && m17InstanceAliasMatches(n, query))) {
      return empty_view(std::string(n));
    }
  }
  // The stored settings row counts for every mode but DMR and D-STAR: the application knows
  // such an instance only through its settings.
  if (mode != "dmr" && mode != "dstar") {
    if (ReadModeSettings(rt, deadline, mode, requested)) return empty_view(std::string(requested));
  }
  return std::nullopt;
}

}  // namespace corvanta::web
