#pragma once
// The datagram handler of a single-room runtime (NXDN, P25, YSF) on arbitrary traffic from four
// stations, without a socket. Each mode's target describes how to build its poll and its voice
// frame and calls RunRoomRuntime.
//
// The input is a list of records: one op byte, one length byte, then that many bytes. The low
// two bits of the op pick the sender; the next two what happens:
//   0: the bytes as one datagram;
//   1: a poll carrying the bytes as its callsign, so the relay paths are reachable;
//   2: the clock moves on by length x 100 ms and the cleanup runs;
//   3: the bytes laid over a voice frame of the mode (which the mode may mark relayable).
// After every record the read models must agree with the counters.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "modes/frame/room_runtime.hpp"
#include "records.hpp"

namespace corvanta::fuzzing {

struct RoomTarget {
  std::function<frame::RoomRuntimeHandle(const Clock&)> make;
  std::function<std::vector<std::uint8_t>(Body)> poll;
  std::function<std::vector<std::uint8_t>(Body)> voice;
  bool expiry_counts_disconnect = true;
};

inline int RunRoomRuntime(const RoomTarget& t, const std::uint8_t* data, std::size_t size) {
  ManualClock clock;
  frame::RoomRuntimeHandle rt = t.make(clock);
  SizeCheckedWriter out(1, 1024);
  auto poll = [&](std::uint8_t, Body body, const net::Endpoint& from) { rt.handle_datagram(t.poll(body), from, out); };
  auto voice = [&](std::uint8_t, Body body, const net::Endpoint& from) { rt.handle_datagram(t.voice(body), from, out); };
  RunRecords(data, size, 42000, clock, rt, out, poll, voice, [&] {
    const auto [snap, clients, streams] = ReadChecked(rt, 1);
    const auto& c = snap.stats.counters;
    check(c.packets_out == c.control_out + c.voice_out);
    check(c.stream_starts == c.stream_ends + streams.size());
    // Every session that went was counted as it went.
    const std::uint64_t gone = c.disconnects + (t.expiry_counts_disconnect ? 0 : c.session_timeouts);
    check(c.connects == gone + clients.size());
    check(c.packets_in >= c.control_in + c.voice_in + c.parse_errors);
    std::set<std::string> keys;
    for (const auto& cl : clients) keys.insert(cl.remote_addr);
    for (const auto& s : streams) check(keys.contains(s.sender_addr) && s.frames >= 1);
  });
  return 0;
}

}  // namespace corvanta::fuzzing
