#pragma once
// App: the one owner of everything that runs. New opens the store, registers every stored
// instance with the supervisor and starts the enabled ones before any listener exists, then
// builds the administration, public and metrics servers (each when enabled). Run serves them on
// threads of their own until the cancellation signal fires or a listener fails, and then shuts
// down in order: the three servers under one shared 20-second deadline, every runtime (each
// stop waits up to 5 s), then the store.
//
// The web servers reach the object only through web::RuntimeController and the metrics
// listener through metrics::RuntimeMetricsProvider; both are implemented here and called
// concurrently from the servers' request threads.
//
// Locks, in the only order in which they nest:
//   instance lock (InstanceLocks, one per instance; lifecycle actions and settings updates)
//     -> application mutex (ModeContext::mu; the per-mode runtime and settings maps)
//        -> a runtime's own lock (inside its read operations)
// The supervisor's lock, the store's pool and each server's locks nest in nothing. The
// application mutex is never held while a runtime starts or stops during an action, nor while
// the supervisor is called.
//
// Memory: from New until it is destroyed, App keeps the thread that gives back to the system
// what bursts of work on every listener and runtime freed (core/memory_return.hpp).
//
// Lifetime: App is not movable (the servers point at it). Destroying it after Run has returned
// joins the listener threads; runtimes still running (a shutdown that overran its deadline, or
// a failed New) are cancelled without waiting.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/instance_locks.hpp"
#include "app/mode_adapter.hpp"
#include "app/mode_registry.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/instance.hpp"
#include "core/memory_return.hpp"
#include "core/supervisor.hpp"
#include "logging/logger.hpp"
#include "metrics/provider.hpp"
#include "metrics/server.hpp"
#include "storage/store.hpp"
#include "web/runtime_controller.hpp"
#include "web/site/site.hpp"

namespace corvanta::app {

inline constexpr std::chrono::seconds kStartupStorageTimeout{10};
inline constexpr std::chrono::seconds kShutdownGrace{20};

// Knobs the process leaves at their defaults; tests shorten them.
struct AppOptions {
  web::ServerOptions web;
  std::chrono::nanoseconds shutdown_grace = kShutdownGrace;  // the servers' shared deadline
};

class App final : public web::RuntimeController, public metrics::RuntimeMetricsProvider {
 public:
  // `root` is the process's root logger; `version` goes to the metrics listener. Errors: the
  // store's open error or its instance-list error unchanged, "initialize admin server:
  // <cause>", "initialize public server: <cause>". Failures of single instances are not errors: the
  // instance becomes "failed" with the cause as reason.
  static Result<std::unique_ptr<App>> New(const logging::Logger& root, std::string version, const config::Config& cfg,
                                          AppOptions options = {});

  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Serves until `cancel` is requested or a listener fails ("<name> server failed: <cause>"), then
  // shuts down. A shutdown that overran its deadline is logged ("shutdown exceeded grace
  // period; forcing exit") and gives success; any other shutdown failure is returned.
  // Call once.
  Status Run(std::stop_token cancel);

  // The bound ports while serving (tests listen on port 0); empty for an absent server or one
  // that does not listen yet.
  std::optional<std::uint16_t> admin_port() const;
  std::optional<std::uint16_t> public_port() const;
  std::optional<std::uint16_t> metrics_port() const;

  const Supervisor& supervisor() const { return *sup_; }
  const std::shared_ptr<storage::Store>& store() const { return ctx_.store; }

  // "unsupported mode \"<mode>\"" (the mode as passed, through `quote`) for a key without an
  // adapter.
  Result<ModeAdapter*> adapterFor(std::string_view mode);

  // ---- RuntimeController: lifecycle ----
  using web::RuntimeController::CreateInstance;  // with the mode's defaults
  Result<InstanceSnapshot> CreateInstance(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                          bool enabled, const std::optional<web::SettingsJSON>& settings,
                                          std::int64_t actor, std::string_view source) override;
  Result<InstanceSnapshot> StartInstance(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                         std::int64_t actor, std::string_view source) override;
  Result<InstanceSnapshot> StopInstance(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                        std::int64_t actor, std::string_view source) override;
  Result<InstanceSnapshot> RestartInstance(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                           std::int64_t actor, std::string_view source) override;
  Result<InstanceSnapshot> EnableInstance(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                          std::int64_t actor, std::string_view source) override;
  Result<InstanceSnapshot> DisableInstance(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                           std::int64_t actor, std::string_view source) override;
  Result<InstanceSnapshot> DeleteInstance(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                          std::int64_t actor, std::string_view source) override;
  std::vector<InstanceSnapshot> ListInstances(const Deadline& deadline) override;

  // ---- RuntimeController: settings and read models, by mode key ----
  Result<web::SettingsJSON> GetInstanceConfig(const Deadline& deadline, std::string_view mode,
                                              std::string_view instance) override;
  Status UpdateInstanceConfig(const Deadline& deadline, std::string_view mode, std::string_view instance,
                              const web::SettingsJSON& settings, std::int64_t actor, std::string_view source) override;
  std::vector<frame::ClientRecord> ListModeClients(const Deadline& deadline, std::string_view mode) override;
  std::vector<frame::ModeInstanceView> ListModeInstances(const Deadline& deadline, std::string_view mode) override;
  std::vector<std::string> RegisteredModes() const override;
  std::uint64_t ChangeGeneration() const override { return changes_.load(); }

  // ---- RuntimeMetricsProvider ----
  metrics::AuthMetricsSnapshot AuthMetrics(const Deadline& deadline) override;
  metrics::ModeMetricsSnapshot ModeMetrics(const Deadline& deadline, std::string_view mode) override;

 private:
  App(const logging::Logger& root, std::shared_ptr<storage::Store> store);

  // Start-up, steps that touch instances (New).
  // A warning for each stored name of a mode that folds together with an earlier one.
  void warn_names_that_fold_together(const std::vector<storage::InstanceRecord>& rows) const;
  void start_stored_instances(const Deadline& deadline, const std::vector<storage::InstanceRecord>& rows);
  void mark_failed(const Deadline& deadline, std::string_view mode, std::string_view instance, const Error& cause);

  // The ordered shutdown; `deadline` bounds the three servers only.
  Status shutdown(const Deadline& deadline);

  // An instance of the mode (normalised key) is registered under the same name by the rule of
  // instance names.
  bool nameTaken(std::string_view mode, std::string_view name) const;

  // Lifecycle bodies (the caller holds the instance lock).
  Result<InstanceSnapshot> startInstance(const Deadline& deadline, const std::string& mode, const std::string& name);
  Result<InstanceSnapshot> stopInstance(const Deadline& deadline, const std::string& mode, const std::string& name);
  // Runs `body`; on success writes the audit event (details empty) and returns its snapshot.
  template <class Body>
  Result<InstanceSnapshot> audited(const Deadline& deadline, std::int64_t actor, std::string_view action,
                                   std::string_view mode, std::string_view instance, std::string_view source,
                                   Body&& body);
  // Writes one "success" audit event; a failed write is logged ("audit event failed") only.
  void audit(const Deadline& deadline, std::int64_t actor, std::string_view action, std::string_view resource_type,
             std::string_view resource_id, std::string_view source, std::string_view details);
  // The adapter of a mode key as passed by a caller (trimmed and lower-cased first), or nullptr.
  ModeAdapter* registered(std::string_view mode) const;

  // The listener threads' error queue (room for one error per listener).
  struct ListenerErrors {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Error> errors;  // guarded by mu
  };
  void start_listener(std::string name, std::function<Status()> start);

  // Polls the process's MemoryReturn; first, so that it is stopped last.
  MemoryReturnThread memory_return_;
  const logging::Logger root_;
  const logging::Logger logger_;  // component "app"
  std::unique_ptr<Supervisor> sup_;
  ModeContext ctx_;
  InstanceLocks locks_;
  std::atomic<std::uint64_t> changes_{0};  // ChangeGeneration

  ModeRegistry modes_;  // every built-in mode's adapter (RegisterModes)

  web::Server::Ptr admin_;
  web::Server::Ptr public_;
  metrics::Server::Ptr metrics_;

  std::chrono::nanoseconds shutdown_grace_ = kShutdownGrace;
  ListenerErrors listener_errors_;
  std::vector<std::thread> listener_threads_;
  std::atomic<bool> ran_{false};
};

}  // namespace corvanta::app
