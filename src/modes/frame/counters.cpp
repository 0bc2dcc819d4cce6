/*
 * Walks the counter table through member pointers or macro expansion, so sums, filtering and JSON
 * need no field named here.
 */
#include "modes/frame/counters.hpp"

namespace corvanta::frame {

Counters& Counters::operator+=(const Counters& o) {
  for (const CounterInfo& c : kCounters) this->*c.field += o.*c.field;
  return *this;
}

void Counters::keep_only(StatsKeys keys) {
  for (const CounterInfo& c : kCounters) {
    if (!reports(keys, c.set)) this->*c.field = 0;
  }
}

nlohmann::ordered_json StatsSnapshot::to_json() const {
  nlohmann::ordered_json j;
// The row name becomes the key, and ordered_json keeps insertion order, so the output follows the
// table.
#define CORVANTA_COUNTER_JSON(name, set, family, labels) \
  if (reports(keys, StatsKeys::set)) j[#name] = counters.name;
#define CORVANTA_GAUGE_JSON(name) j[#name] = name;
  CORVANTA_FRAME_STATS(CORVANTA_COUNTER_JSON, CORVANTA_GAUGE_JSON)
#undef CORVANTA_COUNTER_JSON
#undef CORVANTA_GAUGE_JSON
  return j;
}

}  // namespace corvanta::frame
