#include "web/mode_views.hpp"

#include "web/instance_lookup.hpp"

namespace corvanta::web {

std::vector<ModeView> ReadModeViews(RuntimeController& rt, const Deadline& deadline, std::string_view mode) {
  std::vector<frame::ModeInstanceView> views = rt.ListModeInstances(deadline, mode);
  std::vector<ModeView> out;
  out.reserve(views.size());
  for (auto& v : views) {
    ModeView m;
    m.instance = std::move(v.instance);
    m.runtime = std::move(v.runtime);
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
    out.push_back(std::move(m));
  }
  return out;
}

Result<SettingsJSON> ReadModeSettings(RuntimeController& rt, const Deadline& deadline, std::string_view mode,
                                      std::string_view instance) {
  return rt.GetInstanceConfig(deadline, mode, instance);
}

}  // namespace corvanta::web
