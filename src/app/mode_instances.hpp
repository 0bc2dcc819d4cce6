#pragma once
// ModeInstances<Mode>: the one implementation of ModeAdapter, for every mode. It owns the
// mode's two maps (instance name -> runtime object, instance name -> cached settings), guarded
// by the application mutex, and ties them to the store and the supervisor. What differs per
// mode comes from the traits type `Mode` (see dmr_mode.hpp):
//
//   static constexpr std::string_view kKey;            // "dmr"
//   static constexpr ExtraCounters kExtraCounters;
//   using Settings; using Runtime; using ClientSnapshot; using InstanceView;
//   static Settings Defaults(std::string_view instance);
//   static Result<Settings> Read(storage::Store&, const Deadline&, std::string_view instance);
//                                                      // the stored row; Error::not_found() bare
//   static Status Write(storage::Store&, const Deadline&, std::string_view instance, const Settings&);
//   static Status Remove(storage::Store&, const Deadline&, std::string_view instance);
//   static Result<Settings> Decode(const SettingsJSON&);      // into an empty record
//   static Result<Settings> Normalize(const Settings&);       // the mode's rules
//   static Result<SettingsJSON> Encode(const Settings&);
//   static Runtime Build(logging::Logger, const Settings&);   // a stopped runtime
//   optional: static bool AliasMatches(std::string_view stored, std::string_view lowered_request);
//
// Ownership of runtimes: the map holds shared handles. An operation copies the handle under the
// mutex and starts or stops the runtime after releasing it, so a runtime stays alive while any
// thread still works with it, even when the map has dropped it meanwhile (a deletion or a
// settings change). Runtimes themselves keep their state alive for their own worker threads.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/aggregate.hpp"
#include "app/mode_adapter.hpp"
#include "core/text.hpp"

namespace corvanta::app {

template <class Mode>
class ModeInstances final : public ModeAdapter {
 public:
  using Settings = typename Mode::Settings;
  using Runtime = typename Mode::Runtime;
  using RuntimeMap = std::map<std::string, std::shared_ptr<Runtime>, std::less<>>;
  using ConfigMap = std::map<std::string, Settings, std::less<>>;

  explicit ModeInstances(ModeContext& ctx) : ctx_(ctx) {}

  std::string_view key() const override { return Mode::kKey; }

  Status initConfig(const Deadline& deadline, std::string_view instance) override {
    Settings settings = Mode::Defaults(instance);
    if (auto st = Mode::Write(*ctx_.store, deadline, instance, settings); !st) return st;
    std::lock_guard lock(ctx_.mu);
    configs_.insert_or_assign(std::string(instance), std::move(settings));
    return {};
  }

  Status start(const Deadline& deadline, std::string_view instance) override {
    std::shared_ptr<Runtime> rt;
    {
      std::lock_guard lock(ctx_.mu);
      const Settings& settings = cachedOrStoredLocked(deadline, instance);
      auto it = runtimes_.find(instance);
      if (it == runtimes_.end()) {
        it = runtimes_.emplace(std::string(instance), build(instance, settings)).first;
      }
      rt = it->second;
    }
    return rt->start();
  }

  Status stop(std::string_view instance) override {
    std::shared_ptr<Runtime> rt;
    {
      std::lock_guard lock(ctx_.mu);
      auto it = runtimes_.find(instance);
      if (it == runtimes_.end()) return {};
      rt = it->second;
    }
    return rt->stop();
  }

  Status del(const Deadline& deadline, std::string_view instance) override {
    std::shared_ptr<Runtime> dropped;
    {
      std::lock_guard lock(ctx_.mu);
      if (auto it = runtimes_.find(instance); it != runtimes_.end()) {
        dropped = std::move(it->second);
        runtimes_.erase(it);
      }
      if (auto it = configs_.find(instance); it != configs_.end()) configs_.erase(it);
    }
    dropped.reset();  // outside the mutex: the last handle may release the runtime's state
    return Mode::Remove(*ctx_.store, deadline, instance);
  }

  Result<SettingsJSON> getConfig(const Deadline& deadline, std::string_view instance) override {
    auto name = resolve(deadline, instance);
    if (!name) return fail(std::string(kInstanceNotFound));
    Settings settings;
    {
      std::lock_guard lock(ctx_.mu);
      settings = cachedOrStoredLocked(deadline, *name);
    }
    return Mode::Encode(settings);
  }

  Status updateConfig(const Deadline& deadline, std::string_view instance, const SettingsJSON& document) override {
    auto name = resolve(deadline, instance);
    if (!name) return fail(std::string(kInstanceNotFound));
    auto decoded = Mode::Decode(document);
    if (!decoded) return fail(decoded.error());
    auto settings = Mode::Normalize(*decoded);
    if (!settings) return fail(settings.error());

    auto snap = ctx_.sup->Get(Mode::kKey, *name);
    if (!snap) return fail(std::string(kInstanceNotFound));
    if (snap->state == InstanceState::running || snap->state == InstanceState::starting ||
        snap->state == InstanceState::stopping) {
      return fail(std::string(kMustBeStopped));
    }
    {
      // The supervisor may disagree with the runtime after a stop that timed out; a runtime
      // that still runs is never replaced.
      std::lock_guard lock(ctx_.mu);
      if (auto it = runtimes_.find(*name); it != runtimes_.end() && it->second->snapshot().running) {
        return fail(std::string(kMustBeStopped));
      }
    }
    // The row first: when it cannot be written, the running configuration and the stored one
    // stay the same.
    if (auto st = Mode::Write(*ctx_.store, deadline, *name, *settings); !st) return st;

    auto fresh = build(*name, *settings);
    std::shared_ptr<Runtime> replaced;
    {
      std::lock_guard lock(ctx_.mu);
      configs_.insert_or_assign(*name, *settings);
      auto& slot = runtimes_[*name];
      replaced = std::move(slot);
      slot = std::move(fresh);
    }
    return {};
  }

  std::optional<std::string> resolve(const Deadline& deadline, std::string_view name) override {
    ResolveSources src;
    src.mode_key = Mode::kKey;
    src.ctx = &ctx_;
    if constexpr (requires { Mode::AliasMatches(std::string_view{}, std::string_view{}); }) {
      src.alias = [](std::string_view stored, std::string_view lowered) { return Mode::AliasMatches(stored, lowered); };
    }
    src.exists = [this](const Deadline& d, std::string_view n) { return Mode::Read(*ctx_.store, d, n).has_value(); };
    return resolveInstanceName(deadline, src, name, runtimes_, configs_);
  }

  Status startStored(const Deadline& deadline, std::string_view instance) override {
    auto settings = loadOrDefault(deadline, instance);
    if (!settings) return fail(settings.error());
    {
      std::lock_guard lock(ctx_.mu);
      configs_.insert_or_assign(std::string(instance), *settings);
    }
    auto rt = build(instance, *settings);
    if (auto st = rt->start(); !st) return st;
    std::lock_guard lock(ctx_.mu);
    runtimes_.insert_or_assign(std::string(instance), std::move(rt));
    return {};
  }

  void stopAll(const logging::Logger& logger) override {
    std::lock_guard lock(ctx_.mu);
    for (const auto& [name, rt] : runtimes_) {
      if (auto st = rt->stop(); !st) {
        logger.warn(stopFailedMessage(), {{"instance", name}, logging::err(st.error())});
      }
    }
  }

  CommonRuntimeStats stats() override {
    std::lock_guard lock(ctx_.mu);
    return aggregateStats(runtimes_, Mode::kExtraCounters);
  }

  // ---- read models (RuntimeController) ----
  std::vector<typename Mode::InstanceView> instances() {
    std::lock_guard lock(ctx_.mu);
    return aggregateInstances<typename Mode::InstanceView>(runtimes_);
  }
  std::vector<typename Mode::ClientSnapshot> clients() {
    std::lock_guard lock(ctx_.mu);
    return aggregateClients<typename Mode::ClientSnapshot>(runtimes_);
  }

  // The settings the instance would start with: the stored row, or the defaults written as
  // its row when there is none. Any other read error, or a failed write, is returned.
  Result<Settings> loadOrDefault(const Deadline& deadline, std::string_view instance) {
    auto stored = Mode::Read(*ctx_.store, deadline, instance);
    if (stored) return stored;
    if (!stored.error().is(ErrorKind::not_found)) return fail(stored.error());
    Settings defaults = Mode::Defaults(instance);
    if (auto st = Mode::Write(*ctx_.store, deadline, instance, defaults); !st) return fail(st.error());
    return defaults;
  }

 private:
  // The cached settings, else the stored row, else (any read error) the defaults, which are not
  // written. The result is cached. Caller holds the mutex.
  const Settings& cachedOrStoredLocked(const Deadline& deadline, std::string_view instance) {
    if (auto it = configs_.find(instance); it != configs_.end()) return it->second;
    auto stored = Mode::Read(*ctx_.store, deadline, instance);
    Settings settings = stored ? std::move(*stored) : Mode::Defaults(instance);
    return configs_.insert_or_assign(std::string(instance), std::move(settings)).first->second;
  }

  std::shared_ptr<Runtime> build(std::string_view instance, const Settings& settings) const {
    logging::Logger logger = ctx_.root.with({{"component", Mode::kKey}, {"instance", instance}});
    return std::make_shared<Runtime>(Mode::Build(std::move(logger), settings));
  }

  static const std::string& stopFailedMessage() {
    static const std::string text = "failed to stop " + std::string(Mode::kKey) + " runtime";
    return text;
  }

  ModeContext& ctx_;
  // Both guarded by ctx_.mu. Keys are instance names exactly as stored.
  RuntimeMap runtimes_;
  ConfigMap configs_;
};

}  // namespace corvanta::app
