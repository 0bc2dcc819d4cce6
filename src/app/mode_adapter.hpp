#pragma once
// The per-mode operations of the application object, one ModeAdapter per mode key. The
// lifecycle actions, the settings operations of the RuntimeController, the start-up, the
// shutdown and the metrics reach a mode's runtimes and settings only through it.
//
// Every mode's adapter is a ModeInstances<Mode> (mode_instances.hpp) over the mode's traits
// (its settings file, app/modes/<mode>.hpp), made by the mode's one registration line in
// app/modes.cpp; the ModeRegistry (mode_registry.hpp) holds them. Lifecycle, settings,
// start-up, shutdown, read models and metrics then work for the mode unchanged.
//
// Threads and locks: every operation may be called from any thread. An adapter's maps are
// guarded by the application mutex (ModeContext::mu), taken inside each operation and never
// held while a runtime starts or stops, while the supervisor is called, or while settings are
// written to the store. The lifecycle actions and the settings update of one instance are
// serialised by the caller (InstanceLocks), which is what makes "check not running, then
// replace the runtime" safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/supervisor.hpp"
#include "logging/logger.hpp"
#include "modes/frame/counters.hpp"
#include "modes/frame/read_models.hpp"
#include "storage/store.hpp"

namespace corvanta::app {

// A settings document as read and written through the RuntimeController.
using SettingsJSON = nlohmann::ordered_json;

inline constexpr std::string_view kInstanceRequired = "instance is required";
inline constexpr std::string_view kMustBeStopped = "instance must be stopped before updating config";

// What every mode's operations share with the application object, which owns it.
struct ModeContext {
  std::mutex mu;  // the application mutex: guards every mode's runtime and settings maps
  std::shared_ptr<storage::Store> store;
  Supervisor* sup = nullptr;
  logging::Logger root;  // runtime loggers derive from it (component = mode key, instance)
};

// The counters of a mode summed over its runtime objects, whatever the mode. The extra
// counters a mode does not report (those of other modes) stay zero.
struct CommonRuntimeStats {
  std::int64_t client_count = 0;
  std::uint64_t active_streams = 0;
  frame::Counters counters;

  // Field by field; unsigned fields wrap.
  CommonRuntimeStats& operator+=(const CommonRuntimeStats& o) {
    client_count += o.client_count;
    active_streams += o.active_streams;
    counters += o.counters;
    return *this;
  }
};

class ModeAdapter {
 public:
  virtual ~ModeAdapter() = default;
  virtual std::string_view key() const = 0;

  // ---- what the lifecycle actions rely on ----
  // A new instance's first settings, stored with its instance row: `document` decoded and
  // checked by the rules of updateConfig (a refusal writes nothing), or the mode's defaults when
  // it is null. One store transaction runs `instance_row` and writes the settings row, so the
  // instance is stored whole or not at all. Only after the commit does `committed` run (the
  // registry learns of the instance there), and then the settings are cached and, for a
  // document, a fresh, stopped runtime object is put in place, as after an update.
  virtual Status initConfig(const Deadline& deadline, std::string_view instance, const SettingsJSON* document,
                            const std::function<Status(storage::Tx&)>& instance_row,
                            const std::function<void()>& committed) = 0;
  // The mode's default settings of an instance, as getConfig would show them.
  virtual Result<SettingsJSON> defaultConfig(std::string_view instance) const = 0;
  // Settings from the cache, else the stored row, else the defaults (not written); the
  // runtime object is reused or built, then started. Starting a running runtime succeeds.
  virtual Status start(const Deadline& deadline, std::string_view instance) = 0;
  // Stops the runtime object if there is one (waiting up to 5 s); it stays mapped.
  virtual Status stop(std::string_view instance) = 0;
  // Forgets the runtime object and the cached settings and deletes the settings row. The
  // runtime is not stopped here (the caller stopped it).
  virtual Status del(const Deadline& deadline, std::string_view instance) = 0;
  // The settings document of the instance (resolved without regard to letter case).
  virtual Result<SettingsJSON> getConfig(const Deadline& deadline, std::string_view instance) = 0;
  // Decodes, normalises and checks the document; refuses while the instance runs; writes the
  // row and only then replaces the cached settings and the runtime object (by a fresh,
  // stopped one). A refused or failed update changes nothing.
  virtual Status updateConfig(const Deadline& deadline, std::string_view instance, const SettingsJSON& settings) = 0;

  // ---- the application object's other uses ----
  // The name under which an instance typed by an operator is known, if any.
  virtual std::optional<std::string> resolve(const Deadline& deadline, std::string_view name) = 0;
  // Start-up: the stored settings (the defaults, written as the row, when there is none), a
  // new runtime object started on them and mapped only when it runs.
  virtual Status startStored(const Deadline& deadline, std::string_view instance) = 0;
  // Shutdown: stops every runtime object under the application mutex; a failing stop is
  // logged as "failed to stop <key> runtime" (instance, error) and the next one is stopped.
  virtual void stopAll(const logging::Logger& logger) = 0;
  // The counters summed over every runtime object, running or not.
  virtual CommonRuntimeStats stats() = 0;
  // One view per runtime object (stopped ones included), sorted by instance name in byte order.
  virtual std::vector<frame::ModeInstanceView> views() = 0;
  // Every runtime object's clients, joined.
  virtual std::vector<frame::ClientRecord> clients() = 0;
};

}  // namespace corvanta::app
