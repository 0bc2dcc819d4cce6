#include "modes/frame/counters.hpp"

namespace corvanta::frame {

nlohmann::ordered_json StatsSnapshot::to_json() const {
  const Counters& c = counters;
  nlohmann::ordered_json j;
  j["packets_in"] = c.packets_in;
  j["packets_out"] = c.packets_out;
  j["control_in"] = c.control_in;
  j["control_out"] = c.control_out;
  j["voice_in"] = c.voice_in;
  j["voice_out"] = c.voice_out;
  if (keys == StatsKeys::packet_data) {
    j["packet_data_in"] = c.packet_data_in;
    j["packet_data_out"] = c.packet_data_out;
  }
  j["active_streams"] = active_streams;
  j["stream_starts"] = c.stream_starts;
  j["stream_ends"] = c.stream_ends;
  j["connects"] = c.connects;
  j["disconnects"] = c.disconnects;
  j["session_timeouts"] = c.session_timeouts;
  j["parse_errors"] = c.parse_errors;
  if (keys == StatsKeys::auth_rejects) j["auth_rejects"] = c.auth_rejects;
  return j;
}

}  // namespace corvanta::frame
