#pragma once
// The YSF reflector engine of one instance: one room shared by every linked station.
//
// What it does: on one UDP socket, stations poll to link and stay linked (each poll is
// answered with the room name), unlink to leave, and send data frames: a frame from a linked
// station is relayed unchanged to every other linked station, one transmission at a time; a
// frame with the end-of-transmission mark ends it. A status request, from anyone, linked or
// not (the protocol's directories ask without linking), is answered with the 42-byte status
// reply: designator, room name, description and the number of linked stations. Information
// messages are only counted. Stations silent for 120 s (counted as timeouts, not disconnects)
// and a room stream silent for 3 s are removed by a cleanup every 30 s
// (frame/room_runtime.hpp has the shared shape).
//
// Use, threads and lifetime: as nxdn::Runtime; the texts name "ysf".

#include <string>

#include "core/clock.hpp"
#include "logging/logger.hpp"
#include "modes/frame/room_runtime.hpp"

namespace corvanta::ysf {

using ClientSnapshot = frame::RoomClientSnapshot;
using StreamSnapshot = frame::RoomStreamSnapshot;
using StatsSnapshot = frame::StatsSnapshot;
using RuntimeSnapshot = frame::RuntimeSnapshot;
using InstanceView = frame::RoomInstanceView;

class Runtime : public frame::RoomRuntimeHandle {
 public:
  // A stopped runtime with no sessions or streams, zero counters and stream ids from 1. The
  // texts are the instance's settings as normalised; a designator that is not five digits is
  // answered as the hash of the room name.
  Runtime(logging::Logger logger, std::string listen_addr, std::string designator, std::string room_name,
          std::string description, const Clock& clock = Clock::real());
};

}  // namespace corvanta::ysf
