#include "web/mode_views.hpp"

#include "web/instance_lookup.hpp"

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

// The public views resolve names as the administration endpoints do.
InstanceMode lookup_mode(std::string_view mode) {
  if (const InstanceMode* known = findInstanceMode(mode)) return *known;
  return InstanceMode{mode, InstanceLookup::registry, {}};
}

ModeView to_mode_view(ListedInstance&& listed) {
  ModeView m;
  frame::ModeInstanceView& v = listed.view;
  m.instance = std::move(v.instance);
  // An empty view still reports the mode's listen keys and counters, as the administration's does.
  m.runtime = std::move(v.runtime);
  if (!listed.has_runtime) {
    m.empty = true;
    return m;
  }
  m.clients.reserve(v.clients.size());
  for (auto& c : v.clients) m.clients.push_back(ViewClient{std::move(c.remote_addr), std::move(c.json)});
  m.streams.reserve(v.streams.size());
  for (auto& s : v.streams) {
    ViewStream r;
    r.id = s.id;
    r.sender = std::move(s.sender);
    r.callsign = std::move(s.callsign);
    r.module = std::move(s.module);
    // Only D-STAR streams carry a protocol; it travels in the mode's own record.
    if (auto it = s.json.find("protocol"); it != s.json.end() && it->is_string()) r.protocol = it->get<std::string>();
    r.started_at = s.started_at;
    r.last_frame_at = s.last_frame_at;
    r.frames = s.frames;
    r.json = std::move(s.json);
    m.streams.push_back(std::move(r));
  }
  return m;
}

}  // namespace

std::vector<ModeView> listModeViews(RuntimeController& rt, std::string_view mode) {
  std::vector<ListedInstance> listed = listModeInstances(rt, lookup_mode(mode));
  std::vector<ModeView> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(to_mode_view(std::move(l)));
  return out;
}

std::optional<ModeView> findModeView(RuntimeController& rt, std::string_view mode, std::string_view name) {
  auto found = findModeInstance(rt, lookup_mode(mode), name);
  if (!found) return std::nullopt;
  return to_mode_view(std::move(*found));
}

Result<SettingsJSON> ReadModeSettings(RuntimeController& rt, const Deadline& deadline, std::string_view mode,
                                      std::string_view instance) {
  return rt.GetInstanceConfig(deadline, mode, instance);
}

}  // namespace corvanta::web
