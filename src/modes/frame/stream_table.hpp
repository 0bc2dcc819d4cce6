#pragma once
// Active voice streams, at most one per stream key (the module letter in DMR and M17, "room"
// in the single-room modes), with the admission rule every mode shares: a stream is stale 3
// seconds after its last frame, a fresh stream belongs to its sender, and a stale one is taken
// over by the next frame. Not locked: the owning runtime guards it with its own lock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "modes/frame/counters.hpp"
#include "modes/frame/instant.hpp"

namespace corvanta::frame {

inline constexpr std::chrono::seconds kStreamStaleAfter{3};

// What every mode's stream holds; a mode's stream type derives from it.
struct StreamCore {
  std::uint64_t id = 0;
  std::string sender;  // session key of the sender
  std::string callsign;
  Instant started_at;
  Instant last_frame_at;
  std::uint64_t frames = 0;  // frames accepted into the stream
};

template <class Stream>
class StreamTable {
 public:
  using Map = std::map<std::string, Stream, std::less<>>;

  static bool stale(const Stream& s, SteadyTime now) { return s.last_frame_at.at_least_before(now, kStreamStaleAfter); }

  // Admits a frame of `sender` for `key`: a stale stream there ends (stream_ends + 1) and is
  // treated as absent; a fresh stream of another sender refuses the frame (nullptr); a fresh
  // one of the same sender continues; none starts a new one (next id, stream_starts + 1,
  // started_at = now). The admitted stream gets sender, last_frame_at = now and frames + 1;
  // the caller fills in the rest (callsign, mode fields).
  Stream* admit(std::string_view key, std::string_view sender, const Instant& now, Counters& counters) {
    auto it = streams_.find(key);
    if (it != streams_.end() && stale(it->second, now.steady)) {
      streams_.erase(it);
      ++counters.stream_ends;
      it = streams_.end();
    }
    if (it != streams_.end() && it->second.sender != sender) return nullptr;
    Stream& s = it == streams_.end() ? open(key, now, counters) : it->second;
    if (s.sender != sender) s.sender.assign(sender);
    s.last_frame_at = now;
    ++s.frames;
    return &s;
  }

  // Starts a stream under `key`, where the caller found none: the next id, started_at = now,
  // frames 0, stream_starts + 1. For modes with an admission rule of their own (D-STAR admits
  // one live stream per module while keying streams by sender).
  Stream& open(std::string_view key, const Instant& now, Counters& counters) {
    Stream& s = streams_.emplace(std::string(key), Stream{}).first->second;
    s.id = next_id_++;
    s.started_at = now;
    ++counters.stream_starts;
    return s;
  }

  Stream* find(std::string_view key) {
    auto it = streams_.find(key);
    return it == streams_.end() ? nullptr : &it->second;
  }

  // Ends the stream under `key` if there is one (stream_ends + 1).
  bool end(std::string_view key, Counters& counters) {
    auto it = streams_.find(key);
    if (it == streams_.end()) return false;
    streams_.erase(it);
    ++counters.stream_ends;
    return true;
  }

  // Ends every stream sent by `sender` (stream_ends + 1 each): the sender left or expired.
  std::size_t end_for_sender(std::string_view sender, Counters& counters) {
    return end_where([&](const Stream& s) { return s.sender == sender; }, counters);
  }

  // Ends every stale stream (stream_ends + 1 each): the cleanup's second step.
  std::size_t end_stale(SteadyTime now, Counters& counters) {
    return end_where([&](const Stream& s) { return stale(s, now); }, counters);
  }

  std::size_t size() const { return streams_.size(); }
  Map& entries() { return streams_; }
  const Map& entries() const { return streams_; }
  std::uint64_t next_id() const { return next_id_; }

  // The streams sorted by id ascending, for the Streams read model.
  std::vector<const Stream*> sorted_by_id() const {
    std::vector<const Stream*> out;
    out.reserve(streams_.size());
    for (const auto& [k, s] : streams_) out.push_back(&s);
    std::sort(out.begin(), out.end(), [](const Stream* a, const Stream* b) { return a->id < b->id; });
    return out;
  }

 private:
  // Ends every stream for which pred(stream) holds (stream_ends + 1 each).
  template <class Pred>
  std::size_t end_where(Pred pred, Counters& counters) {
    const std::size_t n = std::erase_if(streams_, [&](const auto& kv) { return pred(kv.second); });
    counters.stream_ends += n;
    return n;
  }

  Map streams_;
  std::uint64_t next_id_ = 1;
};

}  // namespace corvanta::frame
