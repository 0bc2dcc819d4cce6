#pragma once
// The in-memory registry of every instance's lifecycle state. It applies the transitions of
// the lifecycle actions with their refusals and knows nothing of runtimes, settings or the
// database: the application object drives it and mirrors its states into the store.
//
// Entries are keyed by the mode and the instance name exactly as given; nothing is trimmed or
// lower-cased here, so callers pass normalised names. Snapshots are handed out as copies and
// never change afterwards.
//
// Thread safety: any thread may call any operation. One reader/writer lock guards the map;
// Get and List take it shared, everything else exclusive, each for one operation only. No
// other lock is taken inside and nothing is called back, so the lock nests in nothing.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/instance.hpp"

namespace corvanta {

// The fixed refusals. Lifecycle actions pass them on unchanged.
inline constexpr std::string_view kInstanceNotFound = "instance not found";
inline constexpr std::string_view kCannotStartDisabled = "cannot start disabled instance";
inline constexpr std::string_view kInstanceDisabled = "instance is disabled";

class Supervisor {
 public:
  // `clock` stamps every change with its wall time and must outlive the supervisor.
  explicit Supervisor(const Clock& clock = Clock::real());
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Inserts or overwrites the entry with the given state and an empty reason, stamped; returns
  // its snapshot.
  InstanceSnapshot Register(std::string_view mode, std::string_view instance, InstanceState state);
  // Inserts or overwrites the entry with the given state and reason, stamped.
  void SetState(std::string_view mode, std::string_view instance, InstanceState state,
                std::string_view reason);
  // A copy of the entry, or nothing when it is absent.
  std::optional<InstanceSnapshot> Get(std::string_view mode, std::string_view instance) const;

  // Transitions. Absent entry: "instance not found" (kind not_found).
  // Start:   disabled -> "cannot start disabled instance"; else running/"started".
  // Stop:    disabled -> "instance is disabled"; else stopped/"stopped".
  // Restart: disabled -> "instance is disabled"; else running/"restarted".
  // Enable:  disabled -> stopped/"enabled"; else returned unchanged and not stamped.
  // Disable: always disabled/"disabled", stamped (again, when already disabled).
  Result<InstanceSnapshot> Start(std::string_view mode, std::string_view instance);
  Result<InstanceSnapshot> Stop(std::string_view mode, std::string_view instance);
  Result<InstanceSnapshot> Restart(std::string_view mode, std::string_view instance);
  Result<InstanceSnapshot> Enable(std::string_view mode, std::string_view instance);
  Result<InstanceSnapshot> Disable(std::string_view mode, std::string_view instance);
  // Removes the entry and returns its last snapshot.
  Result<InstanceSnapshot> Unregister(std::string_view mode, std::string_view instance);

  // Every snapshot, sorted by mode and then instance name in byte order.
  std::vector<InstanceSnapshot> List() const;

 private:
  struct Key {
    std::string mode;
    std::string instance;
    auto operator<=>(const Key&) const = default;
  };
  struct KeyView {
    std::string_view mode;
    std::string_view instance;
  };
  // Transparent comparison, so lookups by string_view build no key strings. Ordering by the
  // pair also makes the map's own order the order List promises.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      std::string_view am = a.mode, bm = b.mode;
      if (am != bm) return am < bm;
      return std::string_view(a.instance) < std::string_view(b.instance);
    }
  };
  using Map = std::map<Key, InstanceSnapshot, KeyLess>;

  // The entry as written; the caller holds the lock.
  const InstanceSnapshot& put(std::string_view mode, std::string_view instance, InstanceState state,
                              std::string_view reason);

  const Clock* clock_;
  mutable std::shared_mutex mu_;
  Map entries_;  // guarded by mu_
};

}  // namespace corvanta
