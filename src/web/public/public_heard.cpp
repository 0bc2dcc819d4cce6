/*
 * Compares each reported batch of streams with the seen keys held per instance and lists the
 * streams that are new. A capture prepares keys and entries first, then under the mutex refreshes
 * key times, records unseen streams, drops the oldest beyond the limit and ages out old keys.
 * Changed entries are copied into a new shared list, which capture and get hand out. The two
 * private helpers do not lock, so their caller must hold the mutex.
 */
#include "web/public/public_heard.hpp"

#include "core/text.hpp"
#include "web/public/public_naming.hpp"

namespace corvanta::web {

nlohmann::ordered_json PublicHeardEntry::to_json() const {
  nlohmann::ordered_json j;
  j["timestamp"] = timestamp;
  if (!protocol.empty()) j["protocol"] = protocol;
  if (!module.empty()) j["module"] = module;
  j["callsign"] = callsign;
  return j;
}

std::string publicHeardSeenKey(std::string_view mode_key, const PublicHeardStream& s) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.started_at.time_since_epoch()).count();
  std::string key(mode_key);
  key += ':';
  key += std::to_string(s.id);
  key += ':';
  key += std::to_string(ns);
  key += ':';
  key += trim(s.callsign);
  return key;
}

std::string publicHeardTimestamp(WallTime last_frame_at, WallTime started_at, WallTime now) {
  WallTime t = last_frame_at;
  // A time equal to WallTime{} counts as not set.
  if (t == WallTime{}) t = started_at;
  if (t == WallTime{}) t = now;
  return publicHeardTimeText(t);
}

void PublicHeardStore::publish(State& s) {
  // A new vector is built instead of refilling the published one, because readers may still hold
  // that one without the lock.
  auto list = std::make_shared<std::vector<PublicHeardEntry>>();
  list->reserve(s.entries.size());
  for (const auto& r : s.entries) list->push_back(r.entry);
  s.published = std::move(list);
}

void PublicHeardStore::forget_stale(State& s, SteadyTime now) {
  std::erase_if(s.current, [&](const auto& kv) { return now - kv.second > kCurrentKeyTTL; });
}

PublicHeardList PublicHeardStore::capture(std::string_view mode, std::string_view instance, std::string_view mode_key,
                                          const std::vector<PublicHeardStream>& streams) {
  // get takes the mutex itself, so this return must come before the lock below. It also creates no
  // state for an unknown instance.
  if (streams.empty()) return get(mode, instance);
  // Keys and entries are built before the lock, which then covers only the lookups.
  WallTime wall_now = clock_.wall_now();
  struct Candidate {
    std::string key;
    PublicHeardEntry entry;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(streams.size());
  for (const auto& s : streams) {
    Candidate c;
    c.key = publicHeardSeenKey(mode_key, s);
    c.entry.timestamp = publicHeardTimestamp(s.last_frame_at, s.started_at, wall_now);
    c.entry.protocol = s.protocol;
    c.entry.module = s.module;
    c.entry.callsign = std::string(trim(s.callsign));
    c.entry.captured_at = s.started_at;
    candidates.push_back(std::move(c));
  }

  SteadyTime now = clock_.steady_now();
  std::string key = publicInstanceKey(mode, instance);
  std::lock_guard lock(mu_);
  State& st = by_instance_[key];
  bool changed = false;
  for (auto& c : candidates) {
    // Must be read before the next line stores the key, or every stream would look seen. A key
    // repeated within one batch is skipped because its first occurrence stored it.
    bool seen = st.listed.contains(c.key) || st.current.contains(c.key);
    st.current[c.key] = now;
    if (seen) continue;
    st.listed.insert(c.key);
    st.entries.push_front(Recorded{std::move(c.entry), std::move(c.key)});
    if (st.entries.size() > kPublicHeardLimit) {
      // With 200 listed, a new entry makes 201 and the oldest goes. Its key can remain in current,
      // which stops a long stream from being recorded again.
      st.listed.erase(st.entries.back().seen_key);
      st.entries.pop_back();
    }
    changed = true;
  }
  // Keys refreshed in the loop above have age zero here; a key exactly 60 seconds old still stays.
  forget_stale(st, now);
  if (changed || !st.published) publish(st);
  return st.published;
}

PublicHeardList PublicHeardStore::get(std::string_view mode, std::string_view instance) const {
  std::string key = publicInstanceKey(mode, instance);
  std::lock_guard lock(mu_);
  auto it = by_instance_.find(key);
  if (it == by_instance_.end()) return nullptr;
  return it->second.published;
}

std::size_t PublicHeardStore::seen_keys(std::string_view mode, std::string_view instance) const {
  std::string key = publicInstanceKey(mode, instance);
  std::lock_guard lock(mu_);
  auto it = by_instance_.find(key);
  if (it == by_instance_.end()) return 0;
  // The views point into the stored keys, so the set must not outlive the lock. A key held in both
  // containers counts once.
  std::unordered_set<std::string_view> all;
  for (const auto& k : it->second.listed) all.insert(k);
  for (const auto& [k, _] : it->second.current) all.insert(k);
  return all.size();
}

}  // namespace corvanta::web
