#pragma once
// The peers a runtime knows, keyed by session key (the peer's address text; D-STAR and QELB
// prefix it). Not locked: the owning runtime guards the table with its own lock.
//
// Each session keeps the peer's resolved Endpoint beside its key, taken from the datagram that
// created it, so replies and relayed copies go out without parsing the key again.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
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

  Session* find(std::string_view key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const Session* find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  // The peer cap: false only for a key not in the table while it holds kMaxSessions.
  bool admits(std::string_view key) const { return map_.size() < kMaxSessions || map_.contains(key); }

  // Stores `s` under `key`, replacing whatever was there. The caller has checked admits().
  Session& put(std::string_view key, Session s) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second = std::move(s);
      return it->second;
    }
    return map_.emplace(std::string(key), std::move(s)).first->second;
  }

  bool erase(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    map_.erase(it);
    return true;
  }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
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
  Map map_;
};

}  // namespace corvanta::frame
