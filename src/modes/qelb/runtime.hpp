#pragma once
// The QELB reflector engine of one instance: one room shared by the clients of every transport.
//
// What it does: clients open a session with Connect (answered by Ack), are admitted to voice
// at once when the instance has no passphrase and otherwise by an Auth carrying it (a wrong
// one is answered "auth_failed", and that host's next guess waits a second; voice before
// admission "auth_required"), keep alive with Ping (answered) and Pong, and leave with
// Disconnect or by closing their stream connection. A session not admitted within 20 s is
// removed, whatever it sends meanwhile, and when all 4096 places are taken a newcomer's Connect
// takes the place of the oldest session not yet admitted (admitted ones are never displaced), so
// unadmitted sessions cannot keep anyone out. One
// voice stream holds the room at a time and is relayed, byte for byte, to every other admitted
// client on every transport; another sender is refused until the holder ends (end of
// transmission, leaving, expiry) or a cleanup finds the room silent for 3 s. There is no
// takeover at the next frame. A cleanup every 30 s expires sessions silent for 120 s (closing
// their connections) and the silent room stream.
//
// Transports: UDP (one datagram per packet), TCP (a 2-byte length before each packet), TLS
// (the same framing inside TLS, with the certificate and key loaded at each start), WebSocket
// and secure WebSocket (one binary message per packet, on the configured path), each listener
// on a thread of its own, a reader thread per stream connection, at most 4096 open connections
// per instance; DTLS 1.2 (one packet per record) after a cookie exchange that keeps no state
// for clients that have not returned their cookie. TLS and DTLS handshakes and WebSocket
// upgrades are bounded by a deadline. A stream connection whose session is not admitted within
// 20 s of its accept is closed, whatever it sent meanwhile; one client address may hold 32 such
// connections at once, and when the bound is full a newcomer takes the place of the oldest of
// them (frame/connection_gate.hpp). Admitted connections are bound only by the total.
//
// Usage, as for every mode:
//   qelb::Runtime rt(logger.with({{"component","qelb"},{"instance",name}}), config);
//   rt.start();   // the refusals and listen errors of the settings (e.g. "listen qelb tcp ...")
//   rt.snapshot(); rt.clients(); rt.streams();   // any time, any thread
//   rt.stop();    // closes every listener and stream connection; waits at most 5 s
// Sessions, the stream and the counters survive a stop, except the sessions of stream
// connections, which end with their connections: after stop() only UDP sessions remain.
//
// Ownership and threads: Runtime is a movable handle to a shared state that every thread of a
// run also holds. Every method may be called from any thread. The Clock must outlive the run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/memory_return.hpp"
#include "logging/logger.hpp"
#include "modes/frame/read_models.hpp"
#include "modes/frame/runtime_handle.hpp"
#include "modes/qelb/config.hpp"
#include "modes/qelb/proto.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace corvanta::qelb {

enum class Transport : std::uint8_t { udp, tcp, tls, dtls, ws, wss };
// "udp", "tcp", "tls", "dtls", "ws", "wss": in session keys and client records.
std::string_view TransportName(Transport t);

// A stream session's connection as the sessions see it: something that carries whole packets
// and can be ended from any thread. Each transport implements it over its connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Writes one packet, framed as the transport frames it, serialised with every other write to
  // this connection and bounded by 2 s; true when it went out completely. A write that fails
  // part-way ends the connection.
  virtual bool send_packet(Bytes packet) = 0;
  // Writes several packets in order as one write where the transport can (the relay gathers
  // what one reader queued for a connection); true when all of them went out. The default
  // writes them one by one and stops at the first failure.
  virtual bool send_packets(std::span<const Bytes> packets) {
    for (Bytes p : packets) {
      if (!send_packet(p)) return false;
    }
    return true;
  }
  // Ends the connection; its reader then removes its session. Safe from any thread, any time.
  virtual void close() = 0;
};

struct ClientSnapshot {
  std::string callsign;
  std::string transport;
  std::string remote_addr;
  WallTime connected_at{};
  WallTime last_seen_at{};
  bool authed = false;

  nlohmann::ordered_json to_json() const;
};

struct StreamSnapshot {
  std::uint64_t id = 0;
  std::string sender_key;  // "<transport>|<address>"
  std::string callsign;
  WallTime started_at{};
  WallTime last_frame_at{};
  std::uint64_t frames = 0;

  nlohmann::ordered_json to_json() const;
};

using StatsSnapshot = frame::StatsSnapshot;      // the thirteen common keys and auth_rejects
using RuntimeSnapshot = frame::RuntimeSnapshot;  // running, udp_listen .. wss_listen, client_count, stats
using InstanceView = frame::InstanceView<ClientSnapshot, StreamSnapshot>;

// Stream connections open at once per instance, the same figure as the session cap: each holds
// a reader thread, so a peer that connects and says nothing must not be able to hold more.
inline constexpr std::size_t kMaxConnections = 4096;

// The bounds a runtime keeps; the defaults outside tests.
struct Limits {
  std::size_t max_connections = kMaxConnections;
  // How long a TLS handshake may take (see tls.hpp).
  std::chrono::nanoseconds handshake_deadline = std::chrono::seconds(10);
  // Where ended stream connections are counted, so that what they freed is given back
  // (core/memory_return.hpp); must outlive every connection's reader.
  MemoryReturn* memory_return = &ProcessMemoryReturn();
};

class RuntimeState;  // in runtime.cpp

// stop, snapshot, clients, streams and run_cleanup (every 30 s) as every handle has them
// (frame/runtime_handle.hpp). stop() closes every listener and stream connection and waits for
// every thread of the run. Clients are sorted by transport, then remote address; streams by id
// (there is at most one).
class Runtime : public frame::RuntimeHandle<RuntimeState, ClientSnapshot, StreamSnapshot> {
 public:
  Runtime(logging::Logger logger, Config config, const Clock& clock = Clock::real(), Limits limits = {});

  // Checks the settings, opens UDP then TCP (then the optional transports) and starts the
  // threads; a failure closes what was opened, last first. No error when running.
  Status start();

  const Config& config() const;

  // Where the UDP socket and the TCP listener are bound while running (the kernel's ports for
  // port 0); empty while stopped. For tests and tools.
  net::Endpoint udp_endpoint() const;
  net::Endpoint tcp_endpoint() const;
  net::Endpoint tls_endpoint() const;
  net::Endpoint ws_endpoint() const;
  net::Endpoint dtls_endpoint() const;
  net::Endpoint wss_endpoint() const;
  // Stream connections whose readers are running.
  std::size_t open_connections() const;
  // Of those, the ones whose session is not admitted yet (each ended 20 s after its accept).
  std::size_t pending_connections() const;

  // Handles one packet exactly as a reader does: from `from` over `transport`, through `conn`
  // for a stream transport (null for UDP). Replies and relayed copies to UDP sessions go
  // through `udp`. For tests, fuzzers and benchmarks; safe from any thread at any time.
  void handle_packet(Transport transport, const net::Endpoint& from, const std::shared_ptr<Conn>& conn,
                     Bytes packet, net::DatagramWriter& udp);
  // What a stream reader does when its connection ends: the session of that connection goes.
  void end_stream_connection(Transport transport, const net::Endpoint& from, const Conn* conn);
};

}  // namespace corvanta::qelb
