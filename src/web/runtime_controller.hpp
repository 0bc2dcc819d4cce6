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
// Per-mode read models: each mode's namespace defines `ClientSnapshot` and `StreamSnapshot` as
// structs (the web layer only counts client lists, reads `remote_addr` and writes whole views
// as JSON), and its instance view is frame::InstanceView over those two. They are only
// declared here, so this header does not pull every mode into the web library.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/instance.hpp"
#include "modes/frame/read_models.hpp"

namespace corvanta {
namespace dmr { struct ClientSnapshot; struct StreamSnapshot; }
namespace dstar { struct ClientSnapshot; struct StreamSnapshot; }
namespace m17 { struct ClientSnapshot; struct StreamSnapshot; }
namespace nxdn { struct ClientSnapshot; struct StreamSnapshot; }
namespace p25 { struct ClientSnapshot; struct StreamSnapshot; }
namespace qelb { struct ClientSnapshot; struct StreamSnapshot; }
namespace ysf { struct ClientSnapshot; struct StreamSnapshot; }
}  // namespace corvanta

namespace corvanta::web {

using DMRInstanceView = frame::InstanceView<dmr::ClientSnapshot, dmr::StreamSnapshot>;
using DStarInstanceView = frame::InstanceView<dstar::ClientSnapshot, dstar::StreamSnapshot>;
using M17InstanceView = frame::InstanceView<m17::ClientSnapshot, m17::StreamSnapshot>;
using NXDNInstanceView = frame::InstanceView<nxdn::ClientSnapshot, nxdn::StreamSnapshot>;
using P25InstanceView = frame::InstanceView<p25::ClientSnapshot, p25::StreamSnapshot>;
using QELBInstanceView = frame::InstanceView<qelb::ClientSnapshot, qelb::StreamSnapshot>;
using YSFInstanceView = frame::InstanceView<ysf::ClientSnapshot, ysf::StreamSnapshot>;

// A settings document as read and written by the Get/Update operations.
using SettingsJSON = nlohmann::ordered_json;

class RuntimeController {
 public:
  virtual ~RuntimeController() = default;

  // ---- lifecycle (audited when they succeed) ----
  // Mode lower-cased and trimmed, name trimmed; stores the instance "stopped" (enabled) or
  // "disabled" with the mode's default settings; never starts it. Errors: "mode and instance
  // are required", "unsupported mode %q", "instance already exists", ...
  virtual Result<InstanceSnapshot> CreateInstance(const Deadline& deadline, std::string_view mode,
                                                  std::string_view instance, bool enabled, std::int64_t actor,
                                                  std::string_view source) = 0;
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

  // ---- per-mode settings ----
  // Read: "instance is required", "instance not found", "marshal <mode> instance config: %w".
  // Update: "instance is required", "instance not found", "invalid config JSON", the mode's
  // rule messages, "instance must be stopped before updating config".
  virtual Result<SettingsJSON> GetDMRInstanceConfig(const Deadline& deadline, std::string_view instance) = 0;
  virtual Status UpdateDMRInstanceConfig(const Deadline& deadline, std::string_view instance,
                                         const SettingsJSON& settings, std::int64_t actor,
                                         std::string_view source) = 0;
  virtual Result<SettingsJSON> GetDStarInstanceConfig(const Deadline& deadline, std::string_view instance) = 0;
  virtual Status UpdateDStarInstanceConfig(const Deadline& deadline, std::string_view instance,
                                           const SettingsJSON& settings, std::int64_t actor,
                                           std::string_view source) = 0;
  virtual Result<SettingsJSON> GetM17InstanceConfig(const Deadline& deadline, std::string_view instance) = 0;
  virtual Status UpdateM17InstanceConfig(const Deadline& deadline, std::string_view instance,
                                         const SettingsJSON& settings, std::int64_t actor,
                                         std::string_view source) = 0;
  virtual Result<SettingsJSON> GetNXDNInstanceConfig(const Deadline& deadline, std::string_view instance) = 0;
  virtual Status UpdateNXDNInstanceConfig(const Deadline& deadline, std::string_view instance,
                                          const SettingsJSON& settings, std::int64_t actor,
                                          std::string_view source) = 0;
  virtual Result<SettingsJSON> GetP25InstanceConfig(const Deadline& deadline, std::string_view instance) = 0;
  virtual Status UpdateP25InstanceConfig(const Deadline& deadline, std::string_view instance,
                                         const SettingsJSON& settings, std::int64_t actor,
                                         std::string_view source) = 0;
  virtual Result<SettingsJSON> GetQELBInstanceConfig(const Deadline& deadline, std::string_view instance) = 0;
  virtual Status UpdateQELBInstanceConfig(const Deadline& deadline, std::string_view instance,
                                          const SettingsJSON& settings, std::int64_t actor,
                                          std::string_view source) = 0;
  virtual Result<SettingsJSON> GetYSFInstanceConfig(const Deadline& deadline, std::string_view instance) = 0;
  virtual Status UpdateYSFInstanceConfig(const Deadline& deadline, std::string_view instance,
                                         const SettingsJSON& settings, std::int64_t actor,
                                         std::string_view source) = 0;

  // ---- per-mode read models (never fail; copies the caller owns) ----
  // Clients: all the mode's runtime objects joined, in no particular order. Instances: one
  // view per runtime object held (stopped ones included), sorted by name in byte order.
  // Each other mode adds its pair with its runtime: until its read models are defined, no
  // implementation could return them by value.
  virtual std::vector<dmr::ClientSnapshot> ListDMRClients(const Deadline& deadline) = 0;
  virtual std::vector<DMRInstanceView> ListDMRInstances(const Deadline& deadline) = 0;
};

}  // namespace corvanta::web
