/*
 * Keeps the table of linked stations and the one room stream, and turns each voice frame into
 * copies for the other stations. A poll creates or refreshes a session; voice needs that session
 * to exist, since a frame from an unknown sender is counted and dropped. Unlinking and the cleanup
 * remove sessions and end the stream their station held. Sessions, stream and counters share one
 * lock, mu_: the read models copy under it shared, and whatever changes state holds it
 * exclusively.
 */
#include "modes/frame/room_runtime.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/text.hpp"
#include "modes/frame/runtime_handle_impl.hpp"

namespace corvanta::frame {

nlohmann::ordered_json RoomClientSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["callsign"] = callsign;
  j["remote_addr"] = remote_addr;
  PutSessionTimes(j, connected_at, last_seen_at);
  return j;
}

nlohmann::ordered_json RoomStreamSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["sender_addr"] = sender_addr;
  j["callsign"] = callsign;
  PutStreamProgress(j, started_at, last_frame_at, frames);
  return j;
}

RoomRuntime::RoomRuntime(logging::Logger logger, const Clock& clock, Values values, RoomRules rules)
    : TableRuntime(std::move(logger), clock, std::move(values)), rules_(rules) {}

std::vector<RoomClientSnapshot> RoomRuntime::clients() const {
  std::shared_lock l(mu_);
  std::vector<RoomClientSnapshot> out;
  out.reserve(sessions_.size());
  for (const auto& [key, s] : sessions_.sorted_by_key()) {
    out.push_back(RoomClientSnapshot{s->callsign, *key, s->connected_at.wall, s->last_seen_at.wall});
  }
  return out;
}

std::vector<RoomStreamSnapshot> RoomRuntime::streams() const {
  std::shared_lock l(mu_);
  std::vector<RoomStreamSnapshot> out;
  out.reserve(streams_.size());
  for (const Stream* s : streams_.sorted_by_id()) {
    out.push_back(RoomStreamSnapshot{s->id, s->sender, s->callsign, s->started_at.wall, s->last_frame_at.wall, s->frames});
  }
  return out;
}

bool RoomRuntime::link(const Sender& s, std::string_view callsign) {
  std::unique_lock l(mu_);
  ++counters_.control_in;
  if (Session* known = sessions_.find(s.key)) {
    known->last_seen_at = s.now;
    // With the rule on, a poll with an empty callsign leaves "ABC" as it is; with it off, the same
    // poll clears it to "".
    const bool keep = rules_.empty_poll_keeps_callsign && callsign.empty();
    // Compared first: a station polls every few seconds with the same callsign.
    if (!keep && known->callsign != callsign) known->callsign.assign(callsign);
    return true;
  }
  // Known stations have returned by now, so a full table refuses newcomers only, before connects
  // counts them.
  if (!sessions_.admits(s.key)) return false;
  ++counters_.connects;
  Session fresh;
  fresh.endpoint = s.endpoint;
  fresh.callsign.assign(callsign);
  fresh.connected_at = s.now;
  fresh.last_seen_at = s.now;
  sessions_.put(s.key, std::move(fresh));
  return true;
}

void RoomRuntime::unlink(const Sender& s) {
  std::unique_lock l(mu_);
  ++counters_.control_in;
  // A repeated unlink, or one from an unknown station, stops here, so disconnects counts a session
  // once.
  if (!sessions_.erase(s.key)) return;
  ++counters_.disconnects;
  streams_.end_for_sender(s.key, counters_);
}

void RoomRuntime::relay(const Sender& s, std::span<const std::uint8_t> frame, bool relayable, bool ends_stream) {
  {
    std::unique_lock l(mu_);
    ++counters_.voice_in;
    Session* sender = sessions_.find(s.key);
    if (sender == nullptr) return;
    sender->last_seen_at = s.now;
    if (!relayable) return;
    Stream* stream = streams_.admit(kRoomStreamKey, s.key, s.now, counters_);
    if (stream == nullptr) return;
    // The callsign a stream shows is the one its sender had when it began.
    if (stream->frames == 1) stream->callsign = sender->callsign;
    for (const auto& [key, peer] : sessions_.entries()) {
      // The sender is recognised by the address of its map entry, which saves comparing keys; this
      // works because find() returned a pointer into the same map.
      if (&peer != sender) s.outbox.add_copy(peer.endpoint, frame, Traffic::voice);
    }
  }
  if (ends_stream) {
    std::unique_lock l(mu_);
    // The lock was released in between, so another station may hold the room by now; checking the
    // holder again keeps this end mark from ending that station's stream.
    if (const Stream* room = streams_.find(kRoomStreamKey); room != nullptr && room->sender == s.key) {
      streams_.end(kRoomStreamKey, counters_);
    }
  }
}

std::size_t RoomRuntime::session_count() const {
  std::shared_lock l(mu_);
  return sessions_.size();
}

void RoomRuntime::on_cleanup(const Instant& now) {
  std::unique_lock l(mu_);
  // The callback runs before the entry is erased, so the key it views is still alive when the
  // stream lookup uses it.
  sessions_.expire_silent(now.steady, rules_.session_expiry, [&](std::string_view key, const Session&) {
    streams_.end_for_sender(key, counters_);
    ++counters_.session_timeouts;
    if (rules_.expiry_counts_disconnect) ++counters_.disconnects;
  });
  // An expired station's stream has already ended above; this catches one whose sender is still
  // linked but has stopped sending frames.
  streams_.end_stale(now.steady, counters_);
}

template class RuntimeHandle<RoomRuntime, RoomClientSnapshot, RoomStreamSnapshot>;
template class UdpRuntimeHandle<RoomRuntime, RoomClientSnapshot, RoomStreamSnapshot>;

}  // namespace corvanta::frame
