/*
 * Keeps one snapshot per mode and instance name in an ordered map and applies state changes to it.
 * Register and SetState write through put and so create a missing entry, while the lifecycle
 * actions look the entry up first and fail when it is absent. Each operation holds the lock from
 * the lookup until its result is copied. A transition changes the record only; nothing is started
 * or stopped here.
 */
#include "core/supervisor.hpp"

#include <mutex>

namespace corvanta {

Supervisor::Supervisor(const Clock& clock) : clock_(&clock) {}

// Replaces the whole snapshot, so the old reason and time go with the old state. The reference
// points into the map and is good only while the caller holds the lock; Register copies it before
// its lock is released.
const InstanceSnapshot& Supervisor::put(std::string_view mode, std::string_view instance, InstanceState state,
                                        std::string_view reason) {
  InstanceSnapshot snap{std::string(mode), std::string(instance), state, std::string(reason),
                        clock_->wall_now()};
  auto it = entries_.find(KeyView{mode, instance});
  if (it != entries_.end()) {
    it->second = std::move(snap);
    return it->second;
  }
  return entries_.emplace(Key{std::string(mode), std::string(instance)}, std::move(snap)).first->second;
}

InstanceSnapshot Supervisor::Register(std::string_view mode, std::string_view instance, InstanceState state) {
  std::unique_lock lock(mu_);
  return put(mode, instance, state, "");
}

// Applies none of the transition refusals: it can move a disabled entry straight to running, and
// it can set starting, stopping or failed, which no lifecycle action does.
void Supervisor::SetState(std::string_view mode, std::string_view instance, InstanceState state,
                          std::string_view reason) {
  std::unique_lock lock(mu_);
  put(mode, instance, state, reason);
}

std::optional<InstanceSnapshot> Supervisor::Get(std::string_view mode, std::string_view instance) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(KeyView{mode, instance});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Leaves mode and instance alone, so the snapshot keeps agreeing with its map key. The caller
// holds the lock exclusively.
void stamp(InstanceSnapshot& s, InstanceState state, std::string_view reason, const Clock& clock) {
  s.state = state;
  s.reason = std::string(reason);
  s.changed_at = clock.wall_now();
}

}  // namespace

Result<InstanceSnapshot> Supervisor::Start(std::string_view mode, std::string_view instance) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(KeyView{mode, instance});
  if (it == entries_.end()) return fail(std::string(kInstanceNotFound), ErrorKind::not_found);
  // Disabled is the only state refused; starting an entry that is already running succeeds and
  // stamps it again.
  if (it->second.state == InstanceState::disabled) return fail(std::string(kCannotStartDisabled));
  stamp(it->second, InstanceState::running, "started", *clock_);
  return it->second;
}

Result<InstanceSnapshot> Supervisor::Stop(std::string_view mode, std::string_view instance) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(KeyView{mode, instance});
  if (it == entries_.end()) return fail(std::string(kInstanceNotFound), ErrorKind::not_found);
  if (it->second.state == InstanceState::disabled) return fail(std::string(kInstanceDisabled));
  stamp(it->second, InstanceState::stopped, "stopped", *clock_);
  return it->second;
}

Result<InstanceSnapshot> Supervisor::Restart(std::string_view mode, std::string_view instance) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(KeyView{mode, instance});
  if (it == entries_.end()) return fail(std::string(kInstanceNotFound), ErrorKind::not_found);
  if (it->second.state == InstanceState::disabled) return fail(std::string(kInstanceDisabled));
  // The previous state isn't required to be running: a stopped or failed entry becomes running
  // too.
  stamp(it->second, InstanceState::running, "restarted", *clock_);
  return it->second;
}

Result<InstanceSnapshot> Supervisor::Enable(std::string_view mode, std::string_view instance) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(KeyView{mode, instance});
  if (it == entries_.end()) return fail(std::string(kInstanceNotFound), ErrorKind::not_found);
  // Enabling leads to stopped, so a disabled instance needs Enable and then Start to be running
  // again.
  if (it->second.state == InstanceState::disabled) {
    stamp(it->second, InstanceState::stopped, "enabled", *clock_);
  }
  return it->second;
}

Result<InstanceSnapshot> Supervisor::Disable(std::string_view mode, std::string_view instance) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(KeyView{mode, instance});
  if (it == entries_.end()) return fail(std::string(kInstanceNotFound), ErrorKind::not_found);
  stamp(it->second, InstanceState::disabled, "disabled", *clock_);
  return it->second;
}

Result<InstanceSnapshot> Supervisor::Unregister(std::string_view mode, std::string_view instance) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(KeyView{mode, instance});
  if (it == entries_.end()) return fail(std::string(kInstanceNotFound), ErrorKind::not_found);
  // Taken out before the erase destroys it. The key has its own strings, so emptying the snapshot
  // doesn't disturb the map's order.
  InstanceSnapshot last = std::move(it->second);
  entries_.erase(it);
  return last;
}

std::vector<InstanceSnapshot> Supervisor::List() const {
  // Held over the whole copy, so the list shows all entries as of one moment.
  std::shared_lock lock(mu_);
  std::vector<InstanceSnapshot> out;
  out.reserve(entries_.size());
  // The map is ordered by (mode, instance) in byte order already.
  for (const auto& [key, snap] : entries_) out.push_back(snap);
  return out;
}

}  // namespace corvanta
