// The lifecycle actions and the audited settings update. Each action normalises its arguments
// (mode trimmed and lower-cased, name trimmed), takes the instance's lock for its whole run,
// and drives the supervisor, the mode's adapter and the store in a fixed order. Only
// successes are audited.

#include <string>

#include "app/app.hpp"
#include "app/config_diff.hpp"
#include "core/instance_name.hpp"
#include "core/text.hpp"

namespace corvanta::app {

namespace {

constexpr std::string_view kModeAndInstanceRequired = "mode and instance are required";

struct Normalized {
  std::string mode;
  std::string name;
};

Normalized normalize(std::string_view mode, std::string_view instance) {
  return {to_lower(trim(mode)), std::string(trim(instance))};
}

}  // namespace

Result<ModeAdapter*> App::adapterFor(std::string_view mode) {
  ModeAdapter* adapter = registered(mode);
  if (adapter == nullptr) return fail("unsupported mode " + quote(mode));
  return adapter;
}

template <class Body>
Result<InstanceSnapshot> App::audited(const Deadline& deadline, std::int64_t actor, std::string_view action,
                                      std::string_view mode, std::string_view instance, std::string_view source,
                                      Body&& body) {
  Result<InstanceSnapshot> result = body();
  ++changes_;  // also after a failure: a failed start leaves the instance "failed"
  if (result) audit(deadline, actor, action, mode, instance, source, "");
  return result;
}

void App::audit(const Deadline& deadline, std::int64_t actor, std::string_view action, std::string_view resource_type,
                std::string_view resource_id, std::string_view source, std::string_view details) {
  storage::AuditEventRecord event;
  event.actor_user_id = actor;
  event.action = std::string(action);
  event.resource_type = std::string(resource_type);
  event.resource_id = std::string(resource_id);
  event.result = "success";
  event.source_ip = std::string(source);
  event.details = std::string(details);
  if (auto st = ctx_.store->CreateAuditEvent(deadline, event); !st) {
    logger_.warn("audit event failed", {{"action", action}, logging::err(st.error())});
  }
}

Result<InstanceSnapshot> App::CreateInstance(const Deadline& deadline, std::string_view mode_in,
                                             std::string_view instance, bool enabled,
                                             const std::optional<web::SettingsJSON>& settings, std::int64_t actor,
                                             std::string_view source) {
  auto [mode, name] = normalize(mode_in, instance);
  if (mode.empty() || name.empty()) return fail(std::string(kModeAndInstanceRequired));
  auto adapter = adapterFor(mode);
  if (!adapter) return fail(adapter.error());
  auto guard = locks_.lock(mode, name);
  if (nameTaken(mode, name)) return fail("instance already exists");
  auto store_whole = [&]() -> Result<InstanceSnapshot> {
    const InstanceState initial = enabled ? InstanceState::stopped : InstanceState::disabled;
    // The row and its settings are one transaction, and the registry learns of the instance
    // only after it committed: a creation that answers an error has stored nothing that the
    // next process start could start, so there is nothing to take back.
    InstanceSnapshot snap;
    Status stored = (*adapter)->initConfig(
        deadline, name, settings ? &*settings : nullptr,
        [&](storage::Tx& tx) { return ctx_.store->CreateInstance(tx, mode, name, enabled, initial); },
        [&] { snap = sup_->Register(mode, name, initial); });
    if (!stored) return fail(stored.error());
    return snap;
  };
  auto created = audited(deadline, actor, "admin.instance.create", mode, name, source, store_whole);
  if (created && settings) {
    // The requested settings are audited as a settings update of the defaults would be.
    std::optional<web::SettingsJSON> defaults;
    if (auto d = (*adapter)->defaultConfig(name)) defaults = std::move(*d);
    audit(deadline, actor, "admin.instance.update_config", mode, name, source, diffConfigFields(defaults, *settings));
  }
  return created;
}

bool App::nameTaken(std::string_view mode, std::string_view name) const {
  // The instance lock is keyed by the name's form under the rule, so no other creation of the
  // same name can register between this look and the caller's.
  for (const InstanceSnapshot& s : sup_->List()) {
    if (iequals(trim(s.mode), mode) && SameInstanceName(s.instance, name)) return true;
  }
  return false;
}

Result<InstanceSnapshot> App::startInstance(const Deadline& deadline, const std::string& mode,
                                            const std::string& name) {
  auto adapter = adapterFor(mode);
  if (!adapter) return fail(adapter.error());
  auto snap = sup_->Start(mode, name);
  if (!snap) return fail(snap.error());
  if (auto st = (*adapter)->start(deadline, name); !st) {
    sup_->SetState(mode, name, InstanceState::failed, st.error().message());
    // The start error is the answer and the supervisor already shows "failed"; a stale stored
    // state misleads nobody, since a process start starts every enabled instance whatever it says.
    (void)ctx_.store->SetInstanceState(deadline, mode, name, InstanceState::failed);
    return fail(st.error());
  }
  if (auto st = ctx_.store->SetInstanceState(deadline, mode, name, snap->state); !st) return fail(st.error());
  return snap;
}

Result<InstanceSnapshot> App::stopInstance(const Deadline& deadline, const std::string& mode,
                                           const std::string& name) {
  auto adapter = adapterFor(mode);
  if (!adapter) return fail(adapter.error());
  // The runtime stops before the supervisor may refuse: a stop request for a disabled
  // instance still finds its runtime stopped.
  if (auto st = (*adapter)->stop(name); !st) return fail(st.error());
  auto snap = sup_->Stop(mode, name);
  if (!snap) return fail(snap.error());
  if (auto st = ctx_.store->SetInstanceState(deadline, mode, name, InstanceState::stopped); !st) {
    return fail(st.error());
  }
  return snap;
}

Result<InstanceSnapshot> App::StartInstance(const Deadline& deadline, std::string_view mode_in,
                                            std::string_view instance, std::int64_t actor, std::string_view source) {
  auto [mode, name] = normalize(mode_in, instance);
  if (auto adapter = adapterFor(mode); !adapter) return fail(adapter.error());
  auto guard = locks_.lock(mode, name);
  return audited(deadline, actor, "admin.instance.start", mode, name, source,
                 [&] { return startInstance(deadline, mode, name); });
}

Result<InstanceSnapshot> App::StopInstance(const Deadline& deadline, std::string_view mode_in,
                                           std::string_view instance, std::int64_t actor, std::string_view source) {
  auto [mode, name] = normalize(mode_in, instance);
  if (auto adapter = adapterFor(mode); !adapter) return fail(adapter.error());
  auto guard = locks_.lock(mode, name);
  return audited(deadline, actor, "admin.instance.stop", mode, name, source,
                 [&] { return stopInstance(deadline, mode, name); });
}

Result<InstanceSnapshot> App::RestartInstance(const Deadline& deadline, std::string_view mode_in,
                                              std::string_view instance, std::int64_t actor,
                                              std::string_view source) {
  auto [mode, name] = normalize(mode_in, instance);
  if (auto adapter = adapterFor(mode); !adapter) return fail(adapter.error());
  auto guard = locks_.lock(mode, name);
  return audited(deadline, actor, "admin.instance.restart", mode, name, source, [&]() -> Result<InstanceSnapshot> {
    if (auto stopped = stopInstance(deadline, mode, name); !stopped) return fail(stopped.error());
    return startInstance(deadline, mode, name);
  });
}

Result<InstanceSnapshot> App::EnableInstance(const Deadline& deadline, std::string_view mode_in,
                                             std::string_view instance, std::int64_t actor, std::string_view source) {
  auto [mode, name] = normalize(mode_in, instance);
  auto guard = locks_.lock(mode, name);
  return audited(deadline, actor, "admin.instance.enable", mode, name, source, [&]() -> Result<InstanceSnapshot> {
    auto snap = sup_->Enable(mode, name);
    if (!snap) return fail(snap.error());
    if (auto st = ctx_.store->SetInstanceState(deadline, mode, name, snap->state); !st) return fail(st.error());
    if (auto st = ctx_.store->SetInstanceEnabled(deadline, mode, name, true); !st) return fail(st.error());
    return snap;
  });
}

Result<InstanceSnapshot> App::DisableInstance(const Deadline& deadline, std::string_view mode_in,
                                              std::string_view instance, std::int64_t actor,
                                              std::string_view source) {
  auto [mode, name] = normalize(mode_in, instance);
  auto adapter = adapterFor(mode);
  if (!adapter) return fail(adapter.error());
  auto guard = locks_.lock(mode, name);
  return audited(deadline, actor, "admin.instance.disable", mode, name, source, [&]() -> Result<InstanceSnapshot> {
    if (auto st = (*adapter)->stop(name); !st) return fail(st.error());
    auto snap = sup_->Disable(mode, name);
    if (!snap) return fail(snap.error());
    if (auto st = ctx_.store->SetInstanceState(deadline, mode, name, InstanceState::disabled); !st) {
      return fail(st.error());
    }
    if (auto st = ctx_.store->SetInstanceEnabled(deadline, mode, name, false); !st) return fail(st.error());
    return snap;
  });
}

Result<InstanceSnapshot> App::DeleteInstance(const Deadline& deadline, std::string_view mode_in,
                                             std::string_view instance, std::int64_t actor, std::string_view source) {
  auto [mode, name] = normalize(mode_in, instance);
  if (mode.empty() || name.empty()) return fail(std::string(kModeAndInstanceRequired));
  auto adapter = adapterFor(mode);
  if (!adapter) return fail(adapter.error());
  auto guard = locks_.lock(mode, name);
  return audited(deadline, actor, "admin.instance.delete", mode, name, source, [&]() -> Result<InstanceSnapshot> {
    if (auto st = (*adapter)->stop(name); !st) return fail(st.error());
    auto removed = sup_->Unregister(mode, name);
    if (!removed) return fail(removed.error());
    // When the stored instance outlives a failed step, it goes back into the registry so that
    // it can be deleted again (its runtime is stopped by now, so a running one comes back as
    // stopped). A row that is already gone is not brought back.
    auto restore = [&](const Error& cause) {
      if (cause.is(ErrorKind::not_found)) return;
      if (removed->state == InstanceState::running) {
        sup_->SetState(mode, name, InstanceState::stopped, "stopped");
      } else {
        sup_->SetState(mode, name, removed->state, removed->reason);
      }
    };
    if (auto st = (*adapter)->del(deadline, name); !st) {
      restore(st.error());
      return fail(st.error());
    }
    if (auto st = ctx_.store->DeleteInstance(deadline, mode, name); !st) {
      restore(st.error());
      return fail(st.error());
    }
    return removed;
  });
}

Status App::UpdateInstanceConfig(const Deadline& deadline, std::string_view mode, std::string_view instance,
                                 const web::SettingsJSON& settings, std::int64_t actor, std::string_view source) {
  std::string_view name = trim(instance);
  if (name.empty()) return fail(std::string(kInstanceRequired));
  const std::string key = to_lower(trim(mode));
  auto adapter = adapterFor(mode);
  if (!adapter) return fail(adapter.error());
  // The lock is taken under the name the instance is known by, the one the lifecycle actions
  // use, so that no start can come between the update's check and its replacement.
  auto resolved = (*adapter)->resolve(deadline, name);
  if (!resolved) return fail(std::string(kInstanceNotFound), ErrorKind::not_found);
  auto guard = locks_.lock(key, *resolved);

  std::optional<web::SettingsJSON> previous;
  if (auto read = (*adapter)->getConfig(deadline, *resolved)) previous = std::move(*read);
  Status updated = (*adapter)->updateConfig(deadline, *resolved, settings);
  ++changes_;  // counted whatever the outcome, as the lifecycle actions are
  if (!updated) return updated;
  audit(deadline, actor, "admin.instance.update_config", key, name, source, diffConfigFields(previous, settings));
  return {};
}

}  // namespace corvanta::app
