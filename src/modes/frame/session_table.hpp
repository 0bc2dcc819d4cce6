#pragma once
// The peers a runtime knows, keyed by session key (the peer's address text; D-STAR and QELB
// prefix it). Not locked: the owning runtime guards the table with its own lock.
//
// Each session keeps the peer's resolved Endpoint beside its key, taken from the datagram that
// created it, so replies and relayed copies go out without parsing the key again.
//
// Pending places: a mode whose peers authenticate marks a session pending while it has not
// (begin_pending) and admitted once it has (mark_admitted). When every place is taken, a
// newcomer takes the place of the oldest pending session (make_room), so peers that never
// authenticate cannot keep out one that does, whatever addresses they send from; admitted
// sessions are never displaced. The pending sessions are kept in the order their windows began,
// so displacing the oldest and expiring those past their window cost O(log n) each, never a
// walk over the table.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "modes/frame/instant.hpp"
#include "net/endpoint.hpp"

namespace corvanta::frame {

// New peers beyond this many sessions are dropped without reply; known peers are still served.
inline constexpr std::size_t kMaxSessions = 4096;

// What every mode's session holds; a mode's session type derives from it.
struct PeerCore {
  net::Endpoint endpoint;  // where replies and relayed copies go
  std::string callsign;
  Instant connected_at;
  Instant last_seen_at;  // what expiry measures
  // Receives what its module relays but is never admitted to send (M17 "LSTN" peers).
  bool listen_only = false;
  // The session's place in the table's pending order; 0 while it is not pending. Kept by the
  // SessionTable alone.
  std::uint64_t pending_place = 0;
};

// Hash for string keys that also takes string_view, so a lookup with the text of the datagram's
// sender allocates nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class Session>
class SessionTable {
 public:
  using Map = std::unordered_map<std::string, Session, TextHash, std::equal_to<>>;

  SessionTable() = default;
  // The pending order points at the keys of this table's own entries.
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  Session* find(std::string_view key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const Session* find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  // The peer cap: false only for a key not in the table while every one of its kMaxSessions
  // places is held by an admitted session. A newcomer it admits needs make_room() before put().
  bool admits(std::string_view key) const {
    return map_.size() < kMaxSessions || !pending_.empty() || map_.contains(key);
  }

  // Makes a place for `key` when the table is full and `key` is not in it: the oldest pending
  // session goes, on_displaced(key, session) being called just before. False when there is no
  // place to be had (every place admitted).
  template <class OnDisplaced>
  bool make_room(std::string_view key, OnDisplaced&& on_displaced) {
    if (map_.size() < kMaxSessions || map_.contains(key)) return true;
    if (pending_.empty()) return false;
    auto it = map_.find(*pending_.begin()->second);
    on_displaced(std::string_view(it->first), it->second);
    erase_entry(it);
    return true;
  }

  // Stores `s` under `key`, replacing whatever was there; a replaced session's pending place
  // stays as it was, a new one starts admitted (not pending). The caller has checked admits()
  // and made room.
  Session& put(std::string_view key, Session s) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      s.pending_place = it->second.pending_place;
      it->second = std::move(s);
      return it->second;
    }
    s.pending_place = 0;
    return map_.emplace(std::string(key), std::move(s)).first->second;
  }

  bool erase(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    erase_entry(it);
    return true;
  }

  // The session under `key` begins a pending window: it becomes the newest pending session (moved
  // there if it was pending already). Nothing when there is no such session.
  void begin_pending(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    leave_pending(it->second);
    it->second.pending_place = next_place_++;
    pending_.emplace(it->second.pending_place, &it->first);
  }

  // The session under `key` has authenticated: it is no longer pending and never displaced.
  void mark_admitted(std::string_view key) {
    if (Session* s = find(key)) leave_pending(*s);
  }

  static bool is_pending(const Session& s) { return s.pending_place != 0; }
  std::size_t pending_count() const { return pending_.size(); }

  // Removes pending sessions from the oldest on for as long as expired(session) holds, calling
  // on_expired(key, session) for each just before it goes; the first that has not expired ends
  // the walk (its window and every later one began later). Returns how many went.
  template <class Pred, class OnExpired>
  std::size_t expire_pending(Pred&& expired, OnExpired&& on_expired) {
    std::size_t n = 0;
    while (!pending_.empty()) {
      auto it = map_.find(*pending_.begin()->second);
      if (!expired(std::as_const(it->second))) break;
      on_expired(std::string_view(it->first), it->second);
      erase_entry(it);
      ++n;
    }
    return n;
  }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // For walking the sessions and changing them in place; sessions go only through this table's
  // own operations, which keep the pending order.
  Map& entries() { return map_; }
  const Map& entries() const { return map_; }

  // Removes every session whose last_seen_at is `ttl` or more before `now`, calling
  // on_expired(key, session) for each just before it goes. Returns how many went.
  template <class OnExpired>
  std::size_t expire_silent(SteadyTime now, std::chrono::nanoseconds ttl, OnExpired&& on_expired) {
    return expire_where([&](const Session& s) { return s.last_seen_at.at_least_before(now, ttl); },
                        std::forward<OnExpired>(on_expired));
  }

  // Removes every session for which expired(session) holds, calling on_expired(key, session)
  // for each just before it goes. Returns how many went.
  template <class Pred, class OnExpired>
  std::size_t expire_where(Pred&& expired, OnExpired&& on_expired) {
    std::size_t n = 0;
    for (auto it = map_.begin(); it != map_.end();) {
      if (expired(std::as_const(it->second))) {
        on_expired(std::string_view(it->first), it->second);
        leave_pending(it->second);
        it = map_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // (key, session) pairs sorted by key in byte order, for the Clients read model.
  std::vector<std::pair<const std::string*, const Session*>> sorted_by_key() const {
    std::vector<std::pair<const std::string*, const Session*>> out;
    out.reserve(map_.size());
    for (const auto& [k, s] : map_) out.emplace_back(&k, &s);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    return out;
  }

 private:
  void leave_pending(Session& s) {
    if (s.pending_place == 0) return;
    pending_.erase(s.pending_place);
    s.pending_place = 0;
  }
  void erase_entry(typename Map::iterator it) {
    leave_pending(it->second);
    map_.erase(it);
  }

  Map map_;
  // The pending sessions, oldest first: place number to the key in map_ (whose nodes never
  // move while they exist).
  std::map<std::uint64_t, const std::string*> pending_;
  std::uint64_t next_place_ = 1;
};

}  // namespace corvanta::frame
