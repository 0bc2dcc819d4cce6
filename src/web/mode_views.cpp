#include "web/mode_views.hpp"

#include "core/text.hpp"
// Until the controller hands out mode-independent views, the DMR views it returns are typed by
// the mode, and reading them needs the mode's records.
#include "modes/dmr/runtime.hpp"
#include "web/instance_lookup.hpp"

namespace corvanta::web {

namespace {

template <class View>
ModeView convert(const View& v) {
  ModeView out;
  out.instance = v.instance;
  out.runtime = v.runtime;
  for (const auto& c : v.clients) out.clients.push_back(ViewClient{c.remote_addr, c.to_json()});
  for (const auto& s : v.streams) {
    ViewStream r;
    r.id = s.id;
    if constexpr (requires { s.sender; }) {
      r.sender = s.sender;
    } else if constexpr (requires { s.sender_key; }) {
      r.sender = s.sender_key;
    } else {
      r.sender = s.sender_addr;
    }
    r.callsign = s.callsign;
    if constexpr (requires { s.module; }) r.module = s.module;
    if constexpr (requires { s.protocol; }) r.protocol = s.protocol;
    r.json = s.to_json();
    if (auto it = r.json.find("protocol"); r.protocol.empty() && it != r.json.end() && it->is_string()) {
      r.protocol = it->get<std::string>();
    }
    r.started_at = s.started_at;
    r.last_frame_at = s.last_frame_at;
    r.frames = s.frames;
    out.streams.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<ModeView> ReadModeViews(RuntimeController& rt, const Deadline& deadline, std::string_view mode) {
  std::vector<ModeView> out;
  if (mode == "dmr") {
    for (const auto& v : rt.ListDMRInstances(deadline)) out.push_back(convert(v));
  }
  return out;
}

Result<SettingsJSON> ReadModeSettings(RuntimeController& rt, const Deadline& deadline, std::string_view mode,
                                      std::string_view instance) {
  if (mode == "dmr") return rt.GetDMRInstanceConfig(deadline, instance);
  if (mode == "dstar") return rt.GetDStarInstanceConfig(deadline, instance);
  if (mode == "m17") return rt.GetM17InstanceConfig(deadline, instance);
  if (mode == "nxdn") return rt.GetNXDNInstanceConfig(deadline, instance);
  if (mode == "p25") return rt.GetP25InstanceConfig(deadline, instance);
  if (mode == "ysf") return rt.GetYSFInstanceConfig(deadline, instance);
  if (mode == "qelb") return rt.GetQELBInstanceConfig(deadline, instance);
  return fail("unsupported mode " + quote(mode));
}

}  // namespace corvanta::web
