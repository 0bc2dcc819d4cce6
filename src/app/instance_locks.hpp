#pragma once
// One lock per instance, so that the lifecycle actions and the settings update of the same
// instance run one after the other: a start cannot slip in between an update's "not running"
// check and its replacement of the runtime object, and a create cannot race a delete.
//
// Lock order: an instance lock is taken first, before the application mutex, a runtime's lock,
// the supervisor's lock or any store connection, and only one instance lock is ever held by a
// thread. The key is the mode and the instance name trimmed and lower-cased, so names that
// resolve to one another always share a lock (names differing only in letter case share one
// too, which costs nothing but a little concurrency).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvanta::app {

class InstanceLocks {
  struct Entry {
    std::mutex mu;
    int users = 0;  // guarded by InstanceLocks::mu_
  };

 public:
  // Holds one instance's lock until destroyed. Movable, not copyable.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)), entry_(o.entry_) { o.owner_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class InstanceLocks;
    Guard(InstanceLocks* owner, std::string key, Entry* entry) : owner_(owner), key_(std::move(key)), entry_(entry) {}
    InstanceLocks* owner_;
    std::string key_;
    Entry* entry_;
  };

  InstanceLocks() = default;
  InstanceLocks(const InstanceLocks&) = delete;
  InstanceLocks& operator=(const InstanceLocks&) = delete;

  // Blocks until the instance's lock is free.
  Guard lock(std::string_view mode, std::string_view instance);

  // Entries currently held or waited for (tests check that nothing is left behind).
  std::size_t size() const;

 private:
  void release(const std::string& key, Entry* entry);

  mutable std::mutex mu_;                                      // guards entries_ and Entry::users
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;  // only while in use
};

}  // namespace corvanta::app
