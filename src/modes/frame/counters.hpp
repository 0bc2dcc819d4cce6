#pragma once
// The counters every runtime keeps and the StatsSnapshot that reports them.
//
// Counters are plain integers, not atomics: the runtime changes them only under its write lock
// and copies them all under one read lock, so a snapshot is always consistent.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace corvanta::frame {

// What a written datagram counts as, besides packets_out.
enum class Traffic : std::uint8_t { control, voice, packet_data };

struct Counters {
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
  std::uint64_t control_in = 0;
  std::uint64_t control_out = 0;
  std::uint64_t voice_in = 0;
  std::uint64_t voice_out = 0;
  std::uint64_t packet_data_in = 0;   // M17 only
  std::uint64_t packet_data_out = 0;  // M17 only
  std::uint64_t stream_starts = 0;
  std::uint64_t stream_ends = 0;
  std::uint64_t connects = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t session_timeouts = 0;
  std::uint64_t parse_errors = 0;
  std::uint64_t auth_rejects = 0;  // QELB only

  // One datagram written successfully.
  void count_sent(Traffic t) {
    ++packets_out;
    switch (t) {
      case Traffic::control: ++control_out; break;
      case Traffic::voice: ++voice_out; break;
      case Traffic::packet_data: ++packet_data_out; break;
    }
  }

  // Field by field; the counters wrap.
  Counters& operator+=(const Counters& o) {
    packets_in += o.packets_in;
    packets_out += o.packets_out;
    control_in += o.control_in;
    control_out += o.control_out;
    voice_in += o.voice_in;
    voice_out += o.voice_out;
    packet_data_in += o.packet_data_in;
    packet_data_out += o.packet_data_out;
    stream_starts += o.stream_starts;
    stream_ends += o.stream_ends;
    connects += o.connects;
    disconnects += o.disconnects;
    session_timeouts += o.session_timeouts;
    parse_errors += o.parse_errors;
    auth_rejects += o.auth_rejects;
    return *this;
  }
};

// Which keys beyond the thirteen common ones a mode's stats carry.
enum class StatsKeys : std::uint8_t {
  common,       // DMR, D-STAR, NXDN, P25, YSF
  packet_data,  // M17: packet_data_in, packet_data_out after voice_out
  auth_rejects, // QELB: auth_rejects last
};

struct StatsSnapshot {
  Counters counters;
  std::uint64_t active_streams = 0;
  StatsKeys keys = StatsKeys::common;

  // packets_in, packets_out, control_in, control_out, voice_in, voice_out, [packet_data_in,
  // packet_data_out,] active_streams, stream_starts, stream_ends, connects, disconnects,
  // session_timeouts, parse_errors[, auth_rejects].
  nlohmann::ordered_json to_json() const;
};

}  // namespace corvanta::frame
