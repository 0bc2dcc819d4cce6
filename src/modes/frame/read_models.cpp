/*
 * Turns runtime, client and stream records into ordered JSON, whose members keep the order they
 * are added in. The mode-independent records start from the JSON a mode already made and overwrite
 * only the address or sender from their typed field. Their rvalue forms do the same on the moved
 * JSON.
 */
#include "modes/frame/read_models.hpp"

#include "core/text.hpp"

namespace corvanta::frame {

const std::string& RuntimeSnapshot::listen_address(std::string_view key) const {
  // Static, so the reference returned for an unknown key stays valid after the call.
  static const std::string empty;
  for (const ListenAddress& l : listen) {
    if (l.key == key) return l.address;
  }
  return empty;
}

nlohmann::ordered_json RuntimeSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["running"] = running;
  // operator[] lets a repeated key keep its first position and take the last address.
  for (const ListenAddress& l : listen) j[l.key] = l.address;
  j["client_count"] = client_count;
  j["stats"] = stats.to_json();
  return j;
}

void PutSessionTimes(nlohmann::ordered_json& j, WallTime connected_at, WallTime last_seen_at) {
  PutMember(j, "connected_at", format_local_time(connected_at));
  PutMember(j, "last_seen_at", format_local_time(last_seen_at));
}

void PutStreamProgress(nlohmann::ordered_json& j, WallTime started_at, WallTime last_frame_at, std::uint64_t frames) {
  PutMember(j, "started_at", format_local_time(started_at));
  PutMember(j, "last_frame_at", format_local_time(last_frame_at));
  PutMember(j, "frames", frames);
}

nlohmann::ordered_json ModuleStreamSnapshot::to_json() const {
  // Seven: four members added here and three by PutStreamProgress.
  nlohmann::ordered_json j = JsonObject(7);
  PutMember(j, "id", id);
  PutMember(j, "sender_addr", sender_addr);
  PutMember(j, "callsign", callsign);
  PutMember(j, "module", module);
  PutStreamProgress(j, started_at, last_frame_at, frames);
  return j;
}

namespace {

// `json` with the value under `key` replaced, when the key is there.
void replace_field(nlohmann::ordered_json& j, std::string_view key, const std::string& value) {
  // get_ref throws on a value that is not an object, so a null record passes through unchanged.
  if (!j.is_object()) return;
  for (auto& [k, v] : j.get_ref<nlohmann::ordered_json::object_t&>()) {
    if (k == key) {
      // Overwriting in place keeps the member's position in the output.
      v = value;
      return;
    }
  }
}

std::string_view sender_key(const nlohmann::ordered_json& json) {
  return json.contains("sender_key") ? "sender_key" : "sender_addr";
}

}  // namespace

nlohmann::ordered_json ClientRecord::to_json() const& {
  nlohmann::ordered_json j = json;
  replace_field(j, "remote_addr", remote_addr);
  return j;
}

nlohmann::ordered_json ClientRecord::to_json() && {
  // Leaves the record's own json null, so a second call would lose the mode's fields.
  nlohmann::ordered_json j = std::move(json);
  replace_field(j, "remote_addr", remote_addr);
  return j;
}

nlohmann::ordered_json StreamRecord::to_json() const& {
  nlohmann::ordered_json j = json;
  replace_field(j, sender_key(j), sender);
  return j;
}

nlohmann::ordered_json StreamRecord::to_json() && {
  nlohmann::ordered_json j = std::move(json);
  // The key is looked up in j, since json has already been moved from.
  replace_field(j, sender_key(j), sender);
  return j;
}

}  // namespace corvanta::frame
