#pragma once
// ModeInstances<Mode>: the one implementation of ModeAdapter, for every mode. It owns the
// mode's two maps (instance name -> runtime object, instance name -> cached settings), guarded
// by the application mutex, and ties them to the store and the supervisor. What differs per
// mode comes from the traits type `Mode`, which the mode's settings file (app/modes/<mode>.hpp,
// app/modes/dmr.hpp for DMR) defines:
//
//   static constexpr std::string_view kKey;            // "dmr", a key of frame::kModes
//   using Settings;                                    // the settings record
//   using Record;                                      // the stored row (storage/<mode>_settings.hpp)
//   using Runtime;                                     // start, stop, snapshot, clients, streams
//   static const storage::SettingsRows<Record>& Rows();     // the mode's settings table
//   static Settings Defaults(std::string_view instance);
//   static Settings FromRecord(const Record&);              // a stored row as settings
//   static Record ToRecord(std::string_view instance, const Settings&);
//   static Result<Settings> Decode(const SettingsJSON&);    // into an empty record
//   static Result<Settings> Normalize(const Settings&);     // the mode's rules
//   static Result<SettingsJSON> Encode(const Settings&);    // its failure text is the mode's
//   static Runtime Build(logging::Logger, const Settings&); // a stopped runtime
//   optional: static NameMatch AliasMatch(std::string_view stored, std::string_view request);
//
// The runtime's read models are its own: clients() and streams() return vectors of the mode's
// ClientSnapshot and StreamSnapshot (each with to_json(); see frame::ToClientRecord for the
// fields read), snapshot() a frame::RuntimeSnapshot whose stats keys say which extra counters
// the mode reports.
//
// Ownership of runtimes: the map holds shared handles. An operation copies the handle under the
// mutex and starts or stops the runtime after releasing it, so a runtime stays alive while any
// thread still works with it, even when the map has dropped it meanwhile (a deletion or a
// settings change). Runtimes themselves keep their state alive for their own worker threads.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/aggregate.hpp"
#include "app/mode_adapter.hpp"
#include "core/text.hpp"
#include "modes/frame/read_models.hpp"
#include "storage/settings_rows.hpp"

namespace corvanta::app {

template <class Mode>
class ModeInstances final : public ModeAdapter {
 public:
  using Settings = typename Mode::Settings;
  using Runtime = typename Mode::Runtime;
  using ClientSnapshot = typename decltype(std::declval<const Runtime&>().clients())::value_type;
  using StreamSnapshot = typename decltype(std::declval<const Runtime&>().streams())::value_type;
  using View = frame::InstanceView<ClientSnapshot, StreamSnapshot>;
  using RuntimeMap = std::map<std::string, std::shared_ptr<Runtime>, std::less<>>;
  using ConfigMap = std::map<std::string, Settings, std::less<>>;

  explicit ModeInstances(ModeContext& ctx) : ctx_(ctx) {}

  std::string_view key() const override { return Mode::kKey; }

  Status initConfig(const Deadline& deadline, std::string_view instance, const SettingsJSON* document,
                    const std::function<Status(storage::Tx&)>& instance_row,
                    const std::function<void()>& committed) override {
    auto settings = document != nullptr ? decodeAndNormalize(*document) : Result<Settings>(Mode::Defaults(instance));
    if (!settings) return fail(settings.error());
    const auto record = Mode::ToRecord(instance, *settings);
    Status stored = ctx_.store->WithTx(deadline, [&](storage::Tx& tx) -> Status {
      if (auto st = instance_row(tx); !st) return st;
      return Mode::Rows().Upsert(*ctx_.store, tx, record);
    });
    if (!stored) return stored;
    committed();

    std::shared_ptr<Runtime> fresh = document != nullptr ? build(instance, *settings) : nullptr;
    std::shared_ptr<Runtime> replaced;
    {
      std::lock_guard lock(ctx_.mu);
      configs_.insert_or_assign(std::string(instance), *settings);
      if (fresh) {
        auto& slot = runtimes_[std::string(instance)];
        replaced = std::move(slot);
        slot = std::move(fresh);
      }
    }
    return {};
  }

  Result<SettingsJSON> defaultConfig(std::string_view instance) const override {
    return Mode::Encode(Mode::Defaults(instance));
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
    return Mode::Rows().Delete(*ctx_.store, deadline, instance);
  }

  Result<SettingsJSON> getConfig(const Deadline& deadline, std::string_view instance) override {
    auto name = resolve(deadline, instance);
    if (!name) return fail(std::string(kInstanceNotFound), ErrorKind::not_found);
    Settings settings;
    {
      std::lock_guard lock(ctx_.mu);
      settings = cachedOrStoredLocked(deadline, *name);
    }
    return Mode::Encode(settings);
  }

  Status updateConfig(const Deadline& deadline, std::string_view instance, const SettingsJSON& document) override {
    auto name = resolve(deadline, instance);
    if (!name) return fail(std::string(kInstanceNotFound), ErrorKind::not_found);
    auto settings = decodeAndNormalize(document);
    if (!settings) return fail(settings.error());

    auto snap = ctx_.sup->Get(Mode::kKey, *name);
    if (!snap) return fail(std::string(kInstanceNotFound), ErrorKind::not_found);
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
    if (auto st = write(deadline, *name, *settings); !st) return st;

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
    if constexpr (requires { Mode::AliasMatch(std::string_view{}, std::string_view{}); }) {
      src.alias = [](std::string_view stored, std::string_view request) { return Mode::AliasMatch(stored, request); };
    }
    src.exists = [this](const Deadline& d, std::string_view n) { return read(d, n).has_value(); };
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
    return aggregateStats(runtimes_);
  }

  // The copies are taken under the mutex; their JSON is made after it is released.
  std::vector<frame::ModeInstanceView> views() override {
    std::vector<View> views;
    {
      std::lock_guard lock(ctx_.mu);
      views = aggregateInstances<View>(runtimes_);
    }
    std::vector<frame::ModeInstanceView> out;
    out.reserve(views.size());
    for (View& v : views) out.push_back(frame::ToInstanceView(std::move(v)));
    return out;
  }

  std::vector<frame::ClientRecord> clients() override {
    std::vector<ClientSnapshot> clients;
    {
      std::lock_guard lock(ctx_.mu);
      clients = aggregateClients<ClientSnapshot>(runtimes_);
    }
    std::vector<frame::ClientRecord> out;
    out.reserve(clients.size());
    for (const ClientSnapshot& c : clients) out.push_back(frame::ToClientRecord(c));
    return out;
  }

  // The settings the instance would start with: the stored row, or the defaults written as
  // its row when there is none. Any other read error, or a failed write, is returned.
  Result<Settings> loadOrDefault(const Deadline& deadline, std::string_view instance) {
    auto stored = read(deadline, instance);
    if (stored) return stored;
    if (!stored.error().is(ErrorKind::not_found)) return fail(stored.error());
    Settings defaults = Mode::Defaults(instance);
    if (auto st = write(deadline, instance, defaults); !st) return fail(st.error());
    return defaults;
  }

 private:
  static Result<Settings> decodeAndNormalize(const SettingsJSON& document) {
    auto decoded = Mode::Decode(document);
    if (!decoded) return fail(decoded.error());
    return Mode::Normalize(*decoded);
  }

  // The stored row as settings; Error::not_found() bare when there is none.
  Result<Settings> read(const Deadline& deadline, std::string_view instance) const {
    auto record = Mode::Rows().Get(*ctx_.store, deadline, instance);
    if (!record) return fail(record.error());
    return Mode::FromRecord(*record);
  }

  Status write(const Deadline& deadline, std::string_view instance, const Settings& settings) const {
    return Mode::Rows().Upsert(*ctx_.store, deadline, Mode::ToRecord(instance, settings));
  }

  // The cached settings, else the stored row, else (any read error) the defaults, which are not
  // written. The result is cached. Caller holds the mutex.
  const Settings& cachedOrStoredLocked(const Deadline& deadline, std::string_view instance) {
    if (auto it = configs_.find(instance); it != configs_.end()) return it->second;
    auto stored = read(deadline, instance);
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
