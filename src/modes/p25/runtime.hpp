#pragma once
// The P25 reflector engine of one instance: one room shared by every linked station.
//
// What it does: on one UDP socket, stations poll to link and stay linked (each poll is
// answered with its own callsign bytes), unlink to leave, and send voice records, which the
// reflector does not look into: a record from a linked station is relayed byte for byte to
// every other linked station, one transmission at a time; a record whose first byte is 0x80
// ends the transmission. Stations silent for 120 s and a room stream silent for 3 s are removed
// by a cleanup every 30 s (frame/room_runtime.hpp has the shared shape). The instance's talk
// group setting plays no part here.
//
// Use, threads and lifetime: as nxdn::Runtime; the texts name "p25".

#include <string>

#include "core/clock.hpp"
#include "logging/logger.hpp"
#include "modes/frame/room_runtime.hpp"

namespace corvanta::p25 {

using ClientSnapshot = frame::RoomClientSnapshot;
using StreamSnapshot = frame::RoomStreamSnapshot;
using StatsSnapshot = frame::StatsSnapshot;
using RuntimeSnapshot = frame::RuntimeSnapshot;
using InstanceView = frame::RoomInstanceView;

class Runtime : public frame::RoomRuntimeHandle {
 public:
  // A stopped runtime with no sessions or streams, zero counters and stream ids from 1.
  Runtime(logging::Logger logger, std::string listen_addr, const Clock& clock = Clock::real());
};

}  // namespace corvanta::p25
