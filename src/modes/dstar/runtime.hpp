#pragma once
// The D-STAR reflector engine of one instance.
//
// What it does: on one UDP socket, stations link with DExtra (11-byte link requests, 9-byte
// keepalives, unlink requests) or with our own "DEX" framing (polls, unlinks, data frames);
// each remote address is one session ("dextra:<address>") on one module. A "DSVT" header or
// voice frame, or a "DEXD" data frame, moves its sender to the module it names and is relayed
// byte for byte ("DEXD" re-framed with the module) to every other session on that module, when
// no other session holds a live transmission there (one live stream per module, keyed by its
// sender). The reflector sends a keepalive to every session every 3 s from a timer thread of
// its own, which also expires sessions silent for 30 s and streams silent for 3 s every 10 s.
//
// How the application object uses it:
//   dstar::Runtime rt(logger.with({{"component","dstar"},{"instance",name}}), cfg);
//   rt.start();   // "listen dstar dextra udp \"<addr>\": <cause>" when the socket fails
//   rt.snapshot(); rt.clients(); rt.streams();   // any time, any thread
//   rt.stop();    // waits at most 5 s; "timeout waiting for dstar runtime shutdown"
// Sessions, streams and counters survive a stop; only a new Runtime starts afresh.
//
// Ownership and threads: a movable handle to a shared state that the run's two threads (the
// timer thread and the reader) hold too; dropping a running handle cancels without waiting.
// Every method may be called from any thread. The Clock must outlive the run.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "modes/dstar/proto.hpp"
#include "modes/frame/read_models.hpp"
#include "modes/frame/runtime_handle.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace corvanta::dstar {

// The settings a runtime is built with, fixed for its life.
struct ListenerConfig {
  std::string dextra_listen;  // UDP "host:port"
  std::string name;           // reflector callsign ("COR" + designator); becomes the 10-byte field
};

struct ClientSnapshot {
  std::string callsign;
  std::string protocol;  // "dextra"
  std::string module;    // one character
  std::string remote_addr;
  WallTime connected_at{};
  WallTime last_seen_at{};

  nlohmann::ordered_json to_json() const;
};

struct StreamSnapshot {
  std::uint64_t id = 0;
  std::string protocol;
  std::string module;
  std::uint32_t header_sig = 0;
  std::string sender_addr;
  std::string callsign;
  WallTime started_at{};
  WallTime last_frame_at{};
  std::uint64_t frames = 0;

  nlohmann::ordered_json to_json() const;
};

using StatsSnapshot = frame::StatsSnapshot;      // the thirteen common keys
using RuntimeSnapshot = frame::RuntimeSnapshot;  // running, dextra_listen, client_count, stats
using InstanceView = frame::InstanceView<ClientSnapshot, StreamSnapshot>;

inline constexpr std::string_view kListenKey = "dextra_listen";

class RuntimeState;  // in runtime.cpp

// start, stop, snapshot, clients, streams, local_endpoint, handle_datagram and run_cleanup
// (every 10 s) as every handle has them (frame/runtime_handle.hpp). Clients are sorted by
// protocol, then remote address; streams by id.
class Runtime : public frame::UdpRuntimeHandle<RuntimeState, ClientSnapshot, StreamSnapshot> {
 public:
  // A stopped runtime with no sessions or streams, zero counters and stream ids from 1.
  Runtime(logging::Logger logger, ListenerConfig config, const Clock& clock = Clock::real());

  const ListenerConfig& config() const;
  const Callsign& name() const;

  // What the timer thread sends every 3 s.
  using UdpRuntimeHandle::send_keepalives;
};

}  // namespace corvanta::dstar
