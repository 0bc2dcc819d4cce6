/*
 * Creates a mutex per key on demand and erases it with its last user, counting waiters too.
 */
#include "app/instance_locks.hpp"

#include "core/instance_name.hpp"
#include "core/text.hpp"

namespace corvanta::app {

InstanceLocks::Guard::~Guard() {
  if (owner_ != nullptr) owner_->release(key_, entry_);
}

InstanceLocks::Guard InstanceLocks::lock(std::string_view mode, std::string_view instance) {
  std::string key = to_lower(trim(mode));
  key.push_back('\0');
  key += InstanceNameKey(instance);
  Entry* entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    // Counted before mu_ is released, so the entry outlives the wait below.
    ++slot->users;
    entry = slot.get();
  }
  // Waiting outside mu_ keeps other instances' locks available.
  entry->mu.lock();
  return Guard(this, std::move(key), entry);
}

void InstanceLocks::release(const std::string& key, Entry* entry) {
  // Unlocked first, because the erase below may destroy this mutex.
  entry->mu.unlock();
  std::lock_guard lock(mu_);
  if (--entry->users == 0) entries_.erase(key);
}

std::size_t InstanceLocks::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace corvanta::app
