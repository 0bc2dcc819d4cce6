#pragma once
// The DMR reflector engine of one instance.
//
// What it does: on one UDP socket, hotspots and repeaters ("peers") log in with a salted
// SHA-256 challenge (RPTL, RPTK), send their configuration (RPTC) and options (RPTO), keep
// alive (RPTPING), report talker aliases (DMRA) and positions (DMRG), and close (RPTCL). A group
// call to the instance's talk group on slot 2 is relayed to every other configured peer on the
// sender's module, with the destination and repeater id rewritten per recipient; one stream
// runs per module. Private calls are module commands when user control is on. Peers silent for
// 120 s and streams silent for 3 s are removed by a cleanup every 10 s. A login has 20 s from its
// first RPTL to its key (repeated RPTLs get fresh salts, not more time); when all 4096 places
// are taken, a newcomer's RPTL takes the place of the oldest login still waiting for its key,
// never that of an authenticated peer.
//
// How the application object uses it:
//   dmr::Runtime rt(logger.with({{"component","dmr"},{"instance",name}}), config);
//   rt.start();            // error "listen dmr udp \"<addr>\": <cause>" when the socket fails
//   rt.snapshot(); rt.clients(); rt.streams();   // any time, any thread, running or not
//   rt.stop();             // waits at most 5 s; "timeout waiting for dmr runtime shutdown"
// start() and stop() may be repeated; sessions, streams and counters survive a stop and carry
// on at the next start. Only a new Runtime starts afresh.
//
// Ownership and threads: Runtime is a movable handle to a shared state. The worker thread holds
// the state too, so the handle may be dropped or replaced while a stopped worker is still
// finishing; dropping a handle whose runtime is running cancels the worker without waiting.
// Every method may be called from any thread. The Clock must outlive the worker
// (Clock::real() does). The logger is used as given: the caller adds `component` and
// `instance`.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "modes/dmr/config.hpp"
#include "modes/dmr/proto.hpp"
#include "modes/frame/read_models.hpp"
#include "modes/frame/runtime_handle.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace corvanta::dmr {

// One peer, as `Clients` reports it: the twelve texts of its last configuration (RPTCMetadata)
// and what the session knows besides. to_json() writes repeater_id, then the texts.
struct ClientSnapshot : RPTCMetadata {
  std::string callsign;
  std::string module;  // the peer's module letter; empty when it has none (it then uses the default)
  std::string remote_addr;
  std::uint32_t repeater_id = 0;
  std::uint8_t talker_alias_type = 0;
  std::string talker_alias;
  std::string radio_position;
  WallTime connected_at{};
  WallTime last_seen_at{};

  nlohmann::ordered_json to_json() const;
};

// One active stream, as `Streams` reports it.
using StreamSnapshot = frame::ModuleStreamSnapshot;

using StatsSnapshot = frame::StatsSnapshot;      // the thirteen common keys
using RuntimeSnapshot = frame::RuntimeSnapshot;  // running, listen_addr, client_count, stats
using InstanceView = frame::InstanceView<ClientSnapshot, StreamSnapshot>;

class RuntimeState;  // in runtime.cpp

// start (on config().listen_addr), stop, snapshot, clients, streams, local_endpoint,
// handle_datagram and run_cleanup (every 10 s) as every handle has them
// (frame/runtime_handle.hpp). `snapshot().listen_addr` is the configured address; client_count
// counts peers still logging in too. Clients are sorted by remote_addr, streams by id.
class Runtime : public frame::UdpRuntimeHandle<RuntimeState, ClientSnapshot, StreamSnapshot> {
 public:
  // A stopped runtime with no sessions or streams, zero counters and stream ids from 1.
  Runtime(logging::Logger logger, Config config, const Clock& clock = Clock::real());

  const Config& config() const;
  // The reflector's 10-byte name field (the configured name, upper-cased, blank-padded).
  const std::array<std::uint8_t, 10>& name() const;
};

}  // namespace corvanta::dmr
