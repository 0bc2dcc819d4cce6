/*
 * Converts the instances found by the shared lookup into records with the same fields for every
 * mode, and writes those records back out as JSON. Listing and finding both go through lookup_mode
 * and then to_mode_view, which moves the data out of the lookup result. Each record keeps the
 * mode's own JSON beside a few typed fields; to_json writes the address or sender field over the
 * JSON's value, so a change to the field reaches the output.
 */
#include "web/mode_views.hpp"

#include "web/instance_lookup.hpp"

namespace corvanta::web {

namespace {

void put_remote_addr(nlohmann::ordered_json& j, const std::string& remote_addr) {
  // Indexing a null value would turn it into an object and indexing another kind would throw, so a
  // record that is not an object is left alone.
  if (j.is_object()) j["remote_addr"] = remote_addr;
}

void put_sender(nlohmann::ordered_json& j, const std::string& sender) {
  if (!j.is_object()) return;
  // The key already in the record decides which name is written; a record with neither gets
  // "sender_addr".
  if (j.contains("sender_key")) {
    j["sender_key"] = sender;
  } else {
    j["sender_addr"] = sender;
  }
}

// The view with its lists made by `client` and `stream` (each client's and stream's JSON).
template <class View, class ClientJSON, class StreamJSON>
nlohmann::ordered_json view_json(View& view, ClientJSON client, StreamJSON stream) {
  nlohmann::ordered_json j = frame::JsonObject(4);
  frame::PutMember(j, "instance", view.instance);
  frame::PutMember(j, "runtime", view.runtime.to_json());
  // Null lists tell an instance without a runtime from a running one with nobody connected, which
  // gets [].
  if (view.empty) {
    frame::PutMember(j, "clients", nullptr);
    frame::PutMember(j, "streams", nullptr);
    return j;
  }
  nlohmann::ordered_json clients = nlohmann::ordered_json::array();
  // The JSON value has no reserve of its own, so the underlying array is reached through get_ref,
  // which throws unless the value is already an array.
  clients.get_ref<nlohmann::ordered_json::array_t&>().reserve(view.clients.size());
  for (auto& c : view.clients) clients.push_back(client(c));
  frame::PutMember(j, "clients", std::move(clients));
  nlohmann::ordered_json streams = nlohmann::ordered_json::array();
  streams.get_ref<nlohmann::ordered_json::array_t&>().reserve(view.streams.size());
  for (auto& s : view.streams) streams.push_back(stream(s));
  frame::PutMember(j, "streams", std::move(streams));
  return j;
}

}  // namespace

nlohmann::ordered_json ViewClient::to_json() const& {
  nlohmann::ordered_json j = json;
  put_remote_addr(j, remote_addr);
  return j;
}

nlohmann::ordered_json ViewClient::to_json() && {
  // The record's JSON is moved out, so a second call on the same object would no longer find it.
  nlohmann::ordered_json j = std::move(json);
  put_remote_addr(j, remote_addr);
  return j;
}

nlohmann::ordered_json ViewStream::to_json() const& {
  nlohmann::ordered_json j = json;
  put_sender(j, sender);
  return j;
}

nlohmann::ordered_json ViewStream::to_json() && {
  nlohmann::ordered_json j = std::move(json);
  put_sender(j, sender);
  return j;
}

nlohmann::ordered_json ModeView::to_json() const& {
  return view_json(*this, [](const ViewClient& c) { return c.to_json(); },
                   [](const ViewStream& s) { return s.to_json(); });
}

nlohmann::ordered_json ModeView::to_json() && {
  // Here View is a non-const ModeView, so the loops hand out mutable records whose JSON can be
  // moved instead of copied.
  return view_json(*this, [](ViewClient& c) { return std::move(c).to_json(); },
                   [](ViewStream& s) { return std::move(s).to_json(); });
}

namespace {

// The public views resolve names as the administration endpoints do.
InstanceMode lookup_mode(std::string_view mode) {
  // An unknown mode is not an error here: it gets an entry with the plain registry lookup, so both
  // callers follow one path.
  if (const InstanceMode* known = findInstanceMode(mode)) return *known;
  return InstanceMode{mode, InstanceLookup::registry, {}};
}

ModeView to_mode_view(ListedInstance&& listed) {
  ModeView m;
  frame::ModeInstanceView& v = listed.view;
  m.instance = std::move(v.instance);
  // An empty view still reports the mode's listen keys and counters, as the administration's does.
  m.runtime = std::move(v.runtime);
  // Returning here leaves both lists unfilled; the flag makes view_json write them as null.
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
    // Moved only after the protocol has been read from it above.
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
  // Keeps the order in which the lookup returned the instances.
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
  // Mode and name are passed on as given, without the name lookup findModeView does, and an error
  // comes back unchanged.
  return rt.GetInstanceConfig(deadline, mode, instance);
}

}  // namespace corvanta::web
