#include "modes/frame/read_models.hpp"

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
