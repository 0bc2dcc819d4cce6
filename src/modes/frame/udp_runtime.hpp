#pragma once
// The engine of a runtime that serves one UDP socket (DMR, D-STAR, M17, NXDN, P25, YSF):
// Start, Stop, the read loop, the timers and the shared state that the mode's handlers work on.
// A mode derives its state from UdpRuntime, states its values (mode key, listen address, read
// buffer size, cleanup period, optional keepalive period, whether its timers have a thread of
// their own) and supplies its handlers: one datagram, one cleanup tick, and (D-STAR, M17) one
// keepalive tick. Runtimes with more sockets (QELB) build on the same parts directly:
// Lifecycle, Ticker, SessionTable, StreamTable, Outbox/Transmit and the read models.
//
// Threads of a run: by default one worker reads the socket and serves the timers between reads
// (a tick is seen at most one read deadline late). With `timer_thread` set, the worker serves
// only the timers and runs a reader thread beside it; both send on the one socket, which the
// worker closes after the reader has ended. A mode whose keepalive must go out on time however
// busy the socket is (D-STAR) asks for that.
//
// Ownership and lifetime: a derived state is always held by std::shared_ptr (UdpRuntime is
// enable_shared_from_this). The worker thread holds its own reference for the whole run, so
// the mode's public handle may be dropped, or replaced, while a stopped worker is still
// finishing; the state is freed by whoever lets go last. A stop() that returns no error has
// also joined the worker thread. The Clock must outlive the worker.
//
// Locks: `mu_` guards everything the mode keeps (sessions, streams, counters_). Handlers take
// it for writing around each change; snapshots take it for reading. Nothing is written to the
// network while it is held.
//
// Sending: a mode's handlers only decide what goes where: they add their replies and relayed
// copies to the Outbox they are given, and the frame writes it. The reader hands every
// datagram of one read to the mode, in arrival order, into one outbox, and writes the outbox
// after the last of them, outside the lock: the replies and copies of the whole read go out in
// the order they were produced, in sendmmsg runs as long as the kernel takes, instead of one
// system call per datagram. (An outbox that has grown to a full run is written before the next
// datagram, which keeps its storage bounded whatever the number of peers.) What the timers send
// (keepalives) is written at each tick.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "modes/frame/counters.hpp"
#include "modes/frame/instant.hpp"
#include "modes/frame/lifecycle.hpp"
#include "modes/frame/outbox.hpp"
#include "modes/frame/read_models.hpp"
#include "modes/frame/record_limiter.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace corvanta::frame {

inline constexpr std::chrono::milliseconds kReadDeadline{500};

class UdpRuntime : public std::enable_shared_from_this<UdpRuntime> {
 public:
  struct Values {
    std::string mode_key;     // "dmr": in the texts and thread name
    std::string listen_addr;  // the configured address, reported also while stopped
    std::size_t read_buffer;  // bytes; a longer datagram is cut to this size
    std::chrono::nanoseconds cleanup_every;
    StatsKeys stats_keys = StatsKeys::common;
    std::chrono::nanoseconds keepalive_every{0};  // 0: the runtime sends no keepalive of its own
    std::string listen_key = "listen_addr";       // the snapshot's key for listen_addr
    // The listen failure reads "listen <mode_key> <listen_what> \"<listen_addr>\": <cause>"
    // (the address through `quote`).
    std::string listen_what = "udp";
    // The attribute of "<mode> runtime started" that carries the configured address.
    std::string log_listen_key = "listen";
    // Timers on a thread of their own, the socket read by a second thread.
    bool timer_thread = false;
  };

  UdpRuntime(logging::Logger logger, const Clock& clock, Values values);
  virtual ~UdpRuntime();
  UdpRuntime(const UdpRuntime&) = delete;
  UdpRuntime& operator=(const UdpRuntime&) = delete;

  // Opens the socket (failure: "listen <mode> udp \"<addr>\": <cause>", the runtime stays stopped), logs
  // "<mode> runtime started" with `listen`, and starts the worker. No error when running.
  Status start();
  // Cancels the worker and waits for it at most 5 s ("timeout waiting for <mode> runtime
  // shutdown"). No error when stopped.
  Status stop();
  // Cancels without waiting.
  void request_stop() { lifecycle_.request_stop(); }
  bool running() const { return lifecycle_.running(); }

  // The address the socket is bound to while running (the real port for port 0); empty when
  // stopped.
  net::Endpoint local_endpoint() const;

  // One datagram handled as the worker handles each one of a read, its replies and copies
  // written to `writer` before returning. For tests, fuzzers and benchmarks that drive a runtime
  // with a writer of their own.
  void dispatch(std::span<const std::uint8_t> datagram, const net::Endpoint& from, net::DatagramWriter& writer);

  // The cleanup the worker's timer runs.
  void run_cleanup() { on_cleanup(Instant::now(clock_)); }
  // The keepalive the timer runs, its datagrams through `writer` (tests, benchmarks).
  void run_keepalive(net::DatagramWriter& writer);

  const Values& values() const { return values_; }

 protected:
  // The mode's protocol: called on the worker for every datagram (packets_in already counted),
  // without any lock held; its replies and copies go into `outbox`, which may already hold those
  // of earlier datagrams of the same read (add only). `datagram` is the worker's buffer:
  // nothing may keep a reference to it after returning.
  virtual void on_datagram(std::span<const std::uint8_t> datagram, const net::Endpoint& from,
                           const Instant& now, Outbox& outbox) = 0;
  // The mode's cleanup: called on the worker at every tick, without any lock held.
  virtual void on_cleanup(const Instant& now) = 0;
  // The mode's own keepalive, when keepalive_every is set: called on the worker at every tick,
  // without any lock held; its datagrams go into `outbox` like a datagram handler's.
  virtual void on_keepalive(const Instant& now, Outbox& outbox) {}

  // The sender of the datagram being handled and where its answers go.
  struct Sender {
    std::string_view key;  // the session key: the sender's address text (D-STAR prefixes it)
    const net::Endpoint& endpoint;
    const Instant& now;
    Outbox& outbox;
  };

  // Queues `bytes` for the sender, counted as control traffic once written.
  static void reply(const Sender& s, std::span<const std::uint8_t> bytes);

  // One datagram counted under mu_ (taken here). Call without holding it.
  void count_control_in();
  void count_parse_error();

  // For a log record that outside traffic triggers per datagram (a malformed packet): whether to
  // write it. Records beyond a few per second are left out; the line "<mode> log records left
  // out" (count) is written before the next one that is written, or at the next timer tick.
  // Call without holding mu_.
  bool admit_traffic_record(const Instant& now);

  // The frame part of Snapshot; call with mu_ held (shared or exclusive).
  RuntimeSnapshot snapshot_locked(std::size_t client_count, std::size_t active_streams) const;

  logging::Logger log_;
  const Clock& clock_;
  const Values values_;
  mutable std::shared_mutex mu_;
  Counters counters_;  // guarded by mu_

 private:
  void work(Lifecycle::Run run, net::UdpSocket socket);
  // One datagram: packets_in + 1, then the mode's handler, its datagrams left in `outbox`.
  void handle(std::span<const std::uint8_t> datagram, const net::Endpoint& from, Outbox& outbox);
  // Writes the outbox and counts what went out (see Transmit). Call without holding mu_.
  void transmit(Outbox& outbox, net::DatagramWriter& writer) { Transmit(outbox, writer, mu_, counters_); }
  // One keepalive tick, written at once.
  void keepalive_tick(net::DatagramWriter& writer, Outbox& outbox);
  // Asks for a receive buffer that holds a burst from every peer at once; logs when the system
  // grants less.
  void ensure_receive_buffer(net::UdpSocket& socket) const;
  // The reader of a run: reads and dispatches until cancelled.
  void read_loop(const Lifecycle::Run& run, net::UdpSocket& socket);
  // The worker of a run with a timer thread: starts the reader, serves the timers until
  // cancelled, waits for the reader.
  void serve_timers(const Lifecycle::Run& run, net::UdpSocket& socket);
  // One cleanup tick of the timer: the mode's cleanup, then the count of log records left out.
  void run_cleanup_tick();
  // Joins a finished worker thread, or detaches it when called on that thread itself.
  static void reap(std::thread t);

  void report_left_out(std::uint64_t count) const;

  RecordLimiter traffic_records_;
  Lifecycle lifecycle_;
  std::mutex worker_mu_;
  std::thread worker_;  // the current or last worker; guarded by worker_mu_
  mutable std::mutex bound_mu_;
  net::Endpoint bound_;  // guarded by bound_mu_
};

}  // namespace corvanta::frame
