#pragma once
// The counters every runtime keeps and the StatsSnapshot that reports them, all from one table.
//
// CORVANTA_FRAME_STATS is that table: one row per value of a runtime's stats, in the order of
// the stats JSON. COUNTER rows are the fields of Counters (each a counter the runtime raises);
// the one GAUGE row, active_streams, is taken from the stream table when the snapshot is made.
// A row names the set of modes that report it (`common`: every mode; `packet_data`: M17;
// `auth_rejects`: QELB) and where it goes in the metrics text: its family and the labels of its
// sample (the families themselves, with their HELP texts, are metrics/exposition's). Adding a
// counter, or a mode's extra ones, is one row here: the Counters field, the sums, the stats
// JSON, the per-mode sums of the application and the metrics text all follow from it.
//
// Counters are plain integers, not atomics: the runtime changes them only under its write lock
// and copies them all under one read lock, so a snapshot is always consistent.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

// COUNTER(name, set, metric family, sample labels); GAUGE(name)
#define CORVANTA_FRAME_STATS(COUNTER, GAUGE)                                        \
  COUNTER(packets_in, common, packets_total, "direction=\"in\"")                    \
  COUNTER(packets_out, common, packets_total, "direction=\"out\"")                  \
  COUNTER(control_in, common, control_packets_total, "direction=\"in\"")            \
  COUNTER(control_out, common, control_packets_total, "direction=\"out\"")          \
  COUNTER(voice_in, common, voice_frames_total, "direction=\"in\"")                 \
  COUNTER(voice_out, common, voice_frames_total, "direction=\"out\"")               \
  COUNTER(packet_data_in, packet_data, packet_data_frames_total, "direction=\"in\"") \
  COUNTER(packet_data_out, packet_data, packet_data_frames_total, "direction=\"out\"") \
  GAUGE(active_streams)                                                             \
  COUNTER(stream_starts, common, streams_total, "event=\"start\"")                  \
  COUNTER(stream_ends, common, streams_total, "event=\"end\"")                      \
  COUNTER(connects, common, sessions_total, "event=\"connect\"")                    \
  COUNTER(disconnects, common, sessions_total, "event=\"disconnect\"")              \
  COUNTER(session_timeouts, common, sessions_total, "event=\"timeout\"")            \
  COUNTER(parse_errors, common, parse_errors_total, "")                             \
  COUNTER(auth_rejects, auth_rejects, auth_rejects_total, "")

namespace corvanta::frame {

// Which keys beyond the common ones a mode's stats carry (and which counters it reports).
enum class StatsKeys : std::uint8_t {
  common,        // DMR, D-STAR, NXDN, P25, YSF
  packet_data,   // M17: packet_data_in, packet_data_out
  auth_rejects,  // QELB: auth_rejects
};

// What a written datagram counts as, besides packets_out.
enum class Traffic : std::uint8_t { control, voice, packet_data };

struct Counters {
#define CORVANTA_COUNTER_FIELD(name, set, family, labels) std::uint64_t name = 0;
#define CORVANTA_NO_FIELD(name)
  CORVANTA_FRAME_STATS(CORVANTA_COUNTER_FIELD, CORVANTA_NO_FIELD)
#undef CORVANTA_COUNTER_FIELD
#undef CORVANTA_NO_FIELD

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
  Counters& operator+=(const Counters& o);
  // Zero every counter that a mode with `keys` does not report.
  void keep_only(StatsKeys keys);
};

// One row of the table, for code that walks the counters (the metrics text).
struct CounterInfo {
  std::string_view name;  // the field name and the stats JSON key
  std::uint64_t Counters::*field;
  StatsKeys set;
  std::string_view family;  // metric family below corvanta_<mode>_
  std::string_view labels;  // the sample's labels, without braces; empty for none
};

inline constexpr CounterInfo kCounters[] = {
#define CORVANTA_COUNTER_INFO(name, set, family, labels) \
  CounterInfo{#name, &Counters::name, StatsKeys::set, #family, labels},
#define CORVANTA_NO_INFO(name)
    CORVANTA_FRAME_STATS(CORVANTA_COUNTER_INFO, CORVANTA_NO_INFO)
#undef CORVANTA_COUNTER_INFO
#undef CORVANTA_NO_INFO
};

// Whether a mode whose stats carry `keys` reports a counter of `set`.
constexpr bool reports(StatsKeys keys, StatsKeys set) { return set == StatsKeys::common || set == keys; }

struct StatsSnapshot {
  Counters counters;
  std::uint64_t active_streams = 0;
  StatsKeys keys = StatsKeys::common;

  // The table's rows that the mode reports, in the table's order: packets_in, packets_out,
  // control_in, control_out, voice_in, voice_out, [packet_data_in, packet_data_out,]
  // active_streams, stream_starts, stream_ends, connects, disconnects, session_timeouts,
  // parse_errors[, auth_rejects].
  nlohmann::ordered_json to_json() const;
};

}  // namespace corvanta::frame
