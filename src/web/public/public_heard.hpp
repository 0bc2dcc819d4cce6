#pragma once
// The last-heard store of the public views. The runtimes report only the streams that are
// current, so every public view that reads an instance's streams records each stream it has not
// recorded before at the front of that instance's list (newest first, at most 200 entries). A
// stream is recognised by its seen key: mode key, id, start time in nanoseconds and trimmed
// callsign, so a stream whose callsign becomes known while it lasts is recorded a second time.
//
// Memory stays bounded: an instance remembers only the seen keys of the entries it still lists
// and of the streams that captures reported within the last minute. A stream still reported by
// its runtime keeps its key however many newer entries push its own entry out, so it is never
// recorded twice; a stream that has ended is never reported again, so forgetting its key
// changes nothing a client can see.
//
// Lists are handed out as shared immutable copies that are replaced, never changed, when an
// entry is added, so a reader pays nothing per call for an unchanged list and may keep it
// without the lock. The store's mutex is a leaf: nothing is called out while it is held.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace corvanta::web {

inline constexpr std::size_t kPublicHeardLimit = 200;

struct PublicHeardEntry {
  std::string timestamp;  // the stream's last frame (or start) at recording, time form 2
  std::string protocol;   // D-STAR only, upper-cased; left out of JSON when empty
  std::string module;     // DMR, D-STAR, M17; left out when empty
  std::string callsign;   // trimmed
  WallTime captured_at{};  // the stream's start time: the activity feed sorts by it

  nlohmann::ordered_json to_json() const;
};

using PublicHeardList = std::shared_ptr<const std::vector<PublicHeardEntry>>;

// The fields of one current stream that the store reads, whatever the mode.
struct PublicHeardStream {
  std::uint64_t id = 0;
  WallTime started_at{};
  WallTime last_frame_at{};
  std::string protocol;  // already trimmed and upper-cased (D-STAR), else empty
  std::string module;    // already trimmed (DMR, D-STAR, M17), else empty
  std::string callsign;  // as reported; trimmed here
};

// The seen key of a stream: "<mode key>:<id>:<start ns since 1970>:<trimmed callsign>".
std::string publicHeardSeenKey(std::string_view mode_key, const PublicHeardStream& s);

// The last-frame time, else the start time, else `now`, in time form 2.
std::string publicHeardTimestamp(WallTime last_frame_at, WallTime started_at, WallTime now);

class PublicHeardStore {
 public:
  // How long a seen key of a stream that is no longer listed is kept after the last capture
  // that reported it.
  static constexpr std::chrono::seconds kCurrentKeyTTL{60};

  explicit PublicHeardStore(const Clock& clock = Clock::real()) : clock_(clock) {}

  // Records every stream of `streams` not recorded before under (mode, instance), in order,
  // each at the front, and gives the whole list. With no streams it gives the list as it is,
  // or null when nothing was ever recorded for the instance.
  PublicHeardList capture(std::string_view mode, std::string_view instance, std::string_view mode_key,
                          const std::vector<PublicHeardStream>& streams);
  // The instance's list, or null.
  PublicHeardList get(std::string_view mode, std::string_view instance) const;

  // Seen keys held for the instance (what the bound is about); 0 for an unknown instance.
  std::size_t seen_keys(std::string_view mode, std::string_view instance) const;

 private:
  struct Recorded {
    PublicHeardEntry entry;
    std::string seen_key;
  };
  struct State {
    std::deque<Recorded> entries;                   // newest first, at most 200
    std::unordered_set<std::string> listed;         // seen keys of `entries`
    std::unordered_map<std::string, SteadyTime> current;  // seen key -> last capture reporting it
    PublicHeardList published;                      // the entries as handed out
  };
  static void publish(State& s);
  static void forget_stale(State& s, SteadyTime now);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, State> by_instance_;
};

}  // namespace corvanta::web
