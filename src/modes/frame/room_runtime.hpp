#pragma once
// The single-room reflector shape that NXDN, P25 and YSF share, on top of UdpRuntime: stations
// link and stay linked by polling, leave by unlinking or by falling silent, and every voice
// frame of the station that holds the one "room" stream goes to every other linked station.
// A mode derives its state from RoomRuntime, states its values (Values, RoomRules) and writes
// only its protocol: parse a datagram, then call link / unlink / relay / reply.
//
// What is the same in all three, and lives here once:
//   - sessions keyed by the sender's address text, each keeping its resolved Endpoint (so the
//     relay path never parses text), the peer cap of 4096 for new stations;
//   - one stream under the key "room": a fresh stream belongs to its sender, a stale one (3 s
//     after its last frame) is taken over by the next frame; the end mark, the sender's unlink
//     and the sender's expiry end it;
//   - the cleanup: stations silent for the session expiry go (session_timeouts, and
//     disconnects where the mode counts them), then a stale room stream goes;
//   - the read models (RoomClientSnapshot, RoomStreamSnapshot), sorted by remote_addr and id.
//
// Threads and locks: as UdpRuntime. link/unlink/relay take mu_ themselves and are called
// without it; relay builds its datagrams under it and writes them after releasing it.
//
// A mode's public handle derives from RoomRuntimeHandle, which forwards every operation to the
// shared state (the worker keeps the state alive).

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "modes/frame/read_models.hpp"
#include "modes/frame/runtime_handle.hpp"
#include "modes/frame/table_runtime.hpp"

namespace corvanta::frame {

inline constexpr std::string_view kRoomStreamKey = "room";

// One linked station, as Clients reports it.
struct RoomClientSnapshot {
  std::string callsign;
  std::string remote_addr;
  WallTime connected_at{};
  WallTime last_seen_at{};

  // callsign, remote_addr, connected_at, last_seen_at
  nlohmann::ordered_json to_json() const;
  bool operator==(const RoomClientSnapshot&) const = default;
};

// The room stream, as Streams reports it.
struct RoomStreamSnapshot {
  std::uint64_t id = 0;
  std::string sender_addr;
  std::string callsign;
  WallTime started_at{};
  WallTime last_frame_at{};
  std::uint64_t frames = 0;

  // id, sender_addr, callsign, started_at, last_frame_at, frames
  nlohmann::ordered_json to_json() const;
  bool operator==(const RoomStreamSnapshot&) const = default;
};

using RoomInstanceView = InstanceView<RoomClientSnapshot, RoomStreamSnapshot>;

// A room's station needs nothing beyond what every session and stream holds.
class RoomRuntime : public TableRuntime<PeerCore, StreamCore> {
 public:
  // Where the modes differ in the shared shape.
  struct RoomRules {
    std::chrono::nanoseconds session_expiry;
    bool expiry_counts_disconnect = true;   // false: an expired station counts session_timeouts alone
    bool empty_poll_keeps_callsign = false;  // true: a known station's callsign changes only to a non-empty one
  };

  RoomRuntime(logging::Logger logger, const Clock& clock, Values values, RoomRules rules);

  std::vector<RoomClientSnapshot> clients() const;
  std::vector<RoomStreamSnapshot> streams() const;

 protected:
  // A poll: control_in + 1; a known station is refreshed (last seen, callsign as the rules
  // say), a new one gets a session (connects + 1) unless the peer cap refuses it. False when
  // refused: the poll gets no answer.
  bool link(const Sender& s, std::string_view callsign);
  // An unlink: control_in + 1; a known station's session goes (disconnects + 1) with the room
  // stream if it holds it. Never answered.
  void unlink(const Sender& s);
  // A voice frame: voice_in + 1. From a station without a session, nothing more. Otherwise the
  // station is refreshed and, when `relayable`, the frame is admitted to the room and sent
  // unchanged to every other linked station; after it has gone out, `ends_stream` ends the
  // room stream if the sender still holds it.
  void relay(const Sender& s, std::span<const std::uint8_t> frame, bool relayable, bool ends_stream);

  std::size_t session_count() const;

  void on_cleanup(const Instant& now) final;

 private:
  using Session = PeerCore;
  using Stream = StreamCore;

  const RoomRules rules_;
};

// The public handle of a single-room runtime (runtime_handle.hpp); a mode's Runtime derives
// from it and adds its constructor.
using RoomRuntimeHandle = UdpRuntimeHandle<RoomRuntime, RoomClientSnapshot, RoomStreamSnapshot>;
extern template class RuntimeHandle<RoomRuntime, RoomClientSnapshot, RoomStreamSnapshot>;
extern template class UdpRuntimeHandle<RoomRuntime, RoomClientSnapshot, RoomStreamSnapshot>;

}  // namespace corvanta::frame
