#pragma once
// The NXDN reflector engine of one instance, bound to one talk group.
//
// What it does: on one UDP socket, stations poll on the instance's talk group to link and stay
// linked (each poll is answered), unlink to leave, and send voice frames; a group call to the
// talk group from a linked station is relayed unchanged to every other linked station, one
// transmission at a time for the whole instance; its end flag ends the transmission. Polls,
// unlinks and voice for any other talk group are not served. Stations silent for 120 s and a
// room stream silent for 3 s are removed by a cleanup every 30 s (frame/room_runtime.hpp has
// the shared shape).
//
// How the application object uses it:
//   nxdn::Runtime rt(logger.with({{"component","nxdn"},{"instance",name}}), "0.0.0.0:41400", 61000);
//   rt.start();   // error "listen nxdn udp \"<addr>\": <cause>" when the socket fails
//   rt.snapshot(); rt.clients(); rt.streams();   // any time, any thread
//   rt.stop();    // waits at most 5 s; "timeout waiting for nxdn runtime shutdown"
// Sessions, the room stream and the counters survive a stop; only a new Runtime starts afresh.

#include <cstdint>
#include <string>

#include "core/clock.hpp"
#include "logging/logger.hpp"
#include "modes/frame/room_runtime.hpp"

namespace corvanta::nxdn {

using ClientSnapshot = frame::RoomClientSnapshot;
using StreamSnapshot = frame::RoomStreamSnapshot;
using StatsSnapshot = frame::StatsSnapshot;
using RuntimeSnapshot = frame::RuntimeSnapshot;
using InstanceView = frame::RoomInstanceView;

class Runtime : public frame::RoomRuntimeHandle {
 public:
  // A stopped runtime with no sessions or streams, zero counters and stream ids from 1. The
  // Clock must outlive the worker (Clock::real() does).
  Runtime(logging::Logger logger, std::string listen_addr, std::uint16_t talkgroup, const Clock& clock = Clock::real());
};

}  // namespace corvanta::nxdn
