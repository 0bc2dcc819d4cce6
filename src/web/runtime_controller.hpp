#pragma once
// RuntimeController: the only way from the web servers to the instances. The application
// object implements it; both web servers call it concurrently from their request threads, and
// each operation takes the application's locks only for its own duration, so a lookup and the
// call that follows it are not atomic.
//
// Every operation takes the caller's deadline first; it bounds the application's storage work.
// `actor` is the acting user's id (0 for none) and `source` the client address; both are only
// for the audit trail. Lifecycle operations need the exact registered name (the web layer
// passes the canonical name of its own lookup); settings operations resolve the name without
// regard to letter case. Settings travel as JSON documents with the mode's members in order.
//
// Everything per mode goes by the mode key ("dmr", "dstar", ...; frame::kModes): settings as
// JSON documents, the read models as the mode-independent frame::ModeInstanceView and
// frame::ClientRecord (typed common fields plus each record's own JSON). So this header, and
// the web library, know no mode's types; a mode that is added is reachable here without a
// change. The per-mode names (GetDMRInstanceConfig, ListDStarInstances, ...) are thin
// forwarders at the end, kept so that every caller names the mode it means.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/instance.hpp"
#include "modes/frame/read_models.hpp"

namespace corvanta::web {

// A settings document as read and written by the Get/Update operations.
using SettingsJSON = nlohmann::ordered_json;

class RuntimeController {
 public:
  virtual ~RuntimeController() = default;

  // ---- lifecycle (audited when they succeed) ----
  // Mode lower-cased and trimmed, name trimmed; stores the instance "stopped" (enabled) or
  // "disabled" together with its settings in one store transaction: `settings` decoded and
  // checked by the mode's rules as an update would be, or the mode's defaults without them.
  // An error leaves nothing stored, registered or audited. Success is audited as
  // "admin.instance.create" and, with settings, "admin.instance.update_config" naming the
  // fields that differ from the defaults. Never starts it. Errors: "mode and instance are
  // required", "unsupported mode \"<mode>\"" (`quote`), "instance already exists", the update's
  // "invalid config JSON" and rule messages, the store's.
  virtual Result<InstanceSnapshot> CreateInstance(const Deadline& deadline, std::string_view mode,
                                                  std::string_view instance, bool enabled,
                                                  const std::optional<SettingsJSON>& settings, std::int64_t actor,
                                                  std::string_view source) = 0;
  // The same with the mode's defaults.
  Result<InstanceSnapshot> CreateInstance(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                          bool enabled, std::int64_t actor, std::string_view source) {
    return CreateInstance(deadline, mode, instance, enabled, std::nullopt, actor, source);
  }
  virtual Result<InstanceSnapshot> StartInstance(const Deadline& deadline, std::string_view mode,
                                                 std::string_view instance, std::int64_t actor,
                                                 std::string_view source) = 0;
  virtual Result<InstanceSnapshot> StopInstance(const Deadline& deadline, std::string_view mode,
                                                std::string_view instance, std::int64_t actor,
                                                std::string_view source) = 0;
  virtual Result<InstanceSnapshot> RestartInstance(const Deadline& deadline, std::string_view mode,
                                                   std::string_view instance, std::int64_t actor,
                                                   std::string_view source) = 0;
  virtual Result<InstanceSnapshot> EnableInstance(const Deadline& deadline, std::string_view mode,
                                                  std::string_view instance, std::int64_t actor,
                                                  std::string_view source) = 0;
  virtual Result<InstanceSnapshot> DisableInstance(const Deadline& deadline, std::string_view mode,
                                                   std::string_view instance, std::int64_t actor,
                                                   std::string_view source) = 0;
  virtual Result<InstanceSnapshot> DeleteInstance(const Deadline& deadline, std::string_view mode,
                                                  std::string_view instance, std::int64_t actor,
                                                  std::string_view source) = 0;

  // The registry's entries sorted by mode then name, then stored instances the registry lacks.
  // Never fails.
  virtual std::vector<InstanceSnapshot> ListInstances(const Deadline& deadline) = 0;

  // ---- settings, by mode key ----
  // `mode` is lower-cased and trimmed; a mode without an adapter gives "unsupported mode
  // \"<mode>\"" (`quote`).
  // Read: "instance is required", "instance not found", "marshal <mode> instance config: <cause>".
  // Update: "instance is required", "instance not found", "invalid config JSON", the mode's
  // rule messages, "instance must be stopped before updating config".
  virtual Result<SettingsJSON> GetInstanceConfig(const Deadline& deadline, std::string_view mode,
                                                 std::string_view instance) = 0;
  virtual Status UpdateInstanceConfig(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                      const SettingsJSON& settings, std::int64_t actor, std::string_view source) = 0;

  // ---- read models, by mode key (never fail; copies the caller owns) ----
  // Clients: all the mode's runtime objects joined, in no particular order. Instances: one
  // view per runtime object held (stopped ones included), sorted by name in byte order. A mode
  // without an adapter has none.
  virtual std::vector<frame::ClientRecord> ListModeClients(const Deadline& deadline, std::string_view mode) = 0;
  virtual std::vector<frame::ModeInstanceView> ListModeInstances(const Deadline& deadline,
                                                                 std::string_view mode) = 0;

  // The keys of the modes built into this process, in the administration's mode order. The
  // web servers serve the instance endpoints of these modes only.
  virtual std::vector<std::string> RegisteredModes() const = 0;

  // A number that grows with every creation, deletion, lifecycle action and settings update
  // (whether it succeeded or not: a failed start still changes the state), before the
  // operation returns. The public views, which share one build between requests, rebuild when
  // it has grown since, so that they never show what an answered operation has changed.
  virtual std::uint64_t ChangeGeneration() const = 0;

  // ---- the per-mode names, forwarding to the operations above ----
#define CORVANTA_MODE_FORWARDERS(Name, key)                                                                   \
  Result<SettingsJSON> Get##Name##InstanceConfig(const Deadline& d, std::string_view instance) {             \
    return GetInstanceConfig(d, key, instance);                                                               \
  }                                                                                                           \
  Status Update##Name##InstanceConfig(const Deadline& d, std::string_view instance, const SettingsJSON& s,   \
                                      std::int64_t actor, std::string_view source) {                          \
    return UpdateInstanceConfig(d, key, instance, s, actor, source);                                          \
  }                                                                                                           \
  std::vector<frame::ClientRecord> List##Name##Clients(const Deadline& d) { return ListModeClients(d, key); } \
  std::vector<frame::ModeInstanceView> List##Name##Instances(const Deadline& d) { return ListModeInstances(d, key); }
  // GetDMRInstanceConfig, UpdateDMRInstanceConfig, ListDMRClients, ListDMRInstances, and so on.
  CORVANTA_MODE_FORWARDERS(DMR, "dmr")
  CORVANTA_MODE_FORWARDERS(DStar, "dstar")
  CORVANTA_MODE_FORWARDERS(M17, "m17")
  CORVANTA_MODE_FORWARDERS(NXDN, "nxdn")
  CORVANTA_MODE_FORWARDERS(P25, "p25")
  CORVANTA_MODE_FORWARDERS(YSF, "ysf")
  CORVANTA_MODE_FORWARDERS(QELB, "qelb")
#undef CORVANTA_MODE_FORWARDERS
};

}  // namespace corvanta::web
