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

}  // namespace corvanta::frame
