#pragma once
// The M17 reflector engine of one instance.
//
// What it does: on one UDP socket, peers connect to a module with "CONN" (talk and listen) or
// "LSTN" (listen only), answer the reflector's "PING" (sent to every peer every 5 s), and leave
// with "DISC". A stream frame ("M17 ") from a peer that may talk is admitted when its module is
// free (one stream per module, taken over 3 s after its last frame) and relayed byte for byte
// to every other peer of that module, listen-only ones included; a packet-mode frame ("M17P")
// is relayed the same way without touching streams. Peers silent for 60 s and streams silent
// for 3 s are removed every 30 s.
//
// How the application object uses it:
//   m17::Runtime rt(logger.with({{"component","m17"},{"instance",name}}), cfg);
//   rt.start();   // "listen m17 udp \"<addr>\": <cause>" when the socket fails
//   rt.snapshot(); rt.clients(); rt.streams();   // any time, any thread; lists unsorted
//   rt.stop();    // waits at most 5 s; "timeout waiting for m17 runtime shutdown"
// Sessions, streams and counters survive a stop; only a new Runtime starts afresh.
//
// Ownership and threads: a movable handle to a shared state that the worker holds too;
// dropping a running handle cancels without waiting. Every method may be called from any
// thread. The Clock must outlive the worker.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "modes/frame/read_models.hpp"
#include "modes/frame/runtime_handle.hpp"
#include "modes/m17/proto.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace corvanta::m17 {

// The settings a runtime is built with, fixed for its life.
struct Config {
  std::string listen_addr;           // UDP "host:port"
  std::string callsign;              // the reflector's callsign; trimmed, upper-cased, base-40 encoded
  std::vector<std::string> modules;  // each trimmed and upper-cased, kept when one letter A-Z; none kept: all 26
};

struct ClientSnapshot {
  std::string callsign;
  std::string remote_addr;
  std::string module;  // one letter
  bool listen_only = false;
  WallTime connected_at{};
  WallTime last_seen_at{};

  nlohmann::ordered_json to_json() const;
};

using StreamSnapshot = frame::ModuleStreamSnapshot;

using StatsSnapshot = frame::StatsSnapshot;      // with packet_data_in/out after voice_out
using RuntimeSnapshot = frame::RuntimeSnapshot;  // running, listen_addr, client_count, stats
using InstanceView = frame::InstanceView<ClientSnapshot, StreamSnapshot>;

// The enabled module letters of a module list, as the runtime takes them (sorted).
std::string EnabledModules(const std::vector<std::string>& modules);

class RuntimeState;  // in runtime.cpp

// start, stop, snapshot, clients, streams, local_endpoint, handle_datagram and run_cleanup
// (every 30 s) as every handle has them (frame/runtime_handle.hpp); the lists come in no
// defined order.
class Runtime : public frame::UdpRuntimeHandle<RuntimeState, ClientSnapshot, StreamSnapshot> {
 public:
  Runtime(logging::Logger logger, Config config, const Clock& clock = Clock::real());

  const Config& config() const;
  const CallsignBytes& callsign() const;
  // The enabled letters, sorted.
  const std::string& modules() const;

  // What the worker sends every 5 s.
  using UdpRuntimeHandle::send_keepalives;
};

}  // namespace corvanta::m17
