#include "modes/frame/read_models.hpp"

#include "core/text.hpp"

namespace corvanta::frame {

const std::string& RuntimeSnapshot::listen_address(std::string_view key) const {
  static const std::string empty;
  for (const ListenAddress& l : listen) {
    if (l.key == key) return l.address;
  }
  return empty;
}

nlohmann::ordered_json RuntimeSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["running"] = running;
  for (const ListenAddress& l : listen) j[l.key] = l.address;
  j["client_count"] = client_count;
  j["stats"] = stats.to_json();
  return j;
}

void PutSessionTimes(nlohmann::ordered_json& j, WallTime connected_at, WallTime last_seen_at) {
  j["connected_at"] = format_local_time(connected_at);
  j["last_seen_at"] = format_local_time(last_seen_at);
}

void PutStreamProgress(nlohmann::ordered_json& j, WallTime started_at, WallTime last_frame_at, std::uint64_t frames) {
  j["started_at"] = format_local_time(started_at);
  j["last_frame_at"] = format_local_time(last_frame_at);
  j["frames"] = frames;
}

nlohmann::ordered_json ModuleStreamSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["sender_addr"] = sender_addr;
  j["callsign"] = callsign;
  j["module"] = module;
  PutStreamProgress(j, started_at, last_frame_at, frames);
  return j;
}

namespace {

// `json` with the value under `key` replaced, when the key is there.
nlohmann::ordered_json with_field(const nlohmann::ordered_json& json, std::string_view key, const std::string& value) {
  nlohmann::ordered_json j = json;
  if (auto it = j.find(std::string(key)); it != j.end()) *it = value;
  return j;
}

}  // namespace

nlohmann::ordered_json ClientRecord::to_json() const { return with_field(json, "remote_addr", remote_addr); }

nlohmann::ordered_json StreamRecord::to_json() const {
  return with_field(json, json.contains("sender_key") ? "sender_key" : "sender_addr", sender);
}

}  // namespace corvanta::frame
