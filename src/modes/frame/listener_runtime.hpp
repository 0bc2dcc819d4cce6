#pragma once
// The engine of a runtime that serves several listeners at once, each on a thread of its own,
// and stream connections with a reader thread each (QELB): Start with its ordered opening and
// rollback, Stop, the run thread with its cleanup timer, the bound on open connections, and the
// shared state the mode's handlers work on. One-socket runtimes use UdpRuntime instead; both
// rest on the same Lifecycle, Ticker, tables, counters and read models.
//
// A mode derives its state from ListenerRuntime and supplies:
//   open_listeners(opened)  opens its listeners in its order, appending each to `opened`; on a
//                           failure it returns the error and the frame closes what was opened,
//                           the last opened first;
//   on_started()            its start record, once everything is open;
//   on_cleanup(now)         the periodic cleanup, on the run thread;
//   on_run_end()            after cancellation, on the run thread (close what the run left).
// Its listeners serve on their own threads; a listener that accepts connections hands each one
// to spawn_connection(), which lets it through the connection gate (connection_gate.hpp: the
// bound, the per-address share of connections whose peer is not admitted yet, the admission
// window) and runs its reader on a thread of its own. The reader reports its peer's admission
// with connection_admitted(); until then the run thread ends the connection when its window
// has passed, reading the window on the runtime's Clock. Each reader counts its end to the
// process's MemoryReturn (core/memory_return.hpp), which gives back what the burst freed.
//
// The run: every thread of it (the run thread, each listener thread, each connection reader)
// holds a copy of the run's Lifecycle::Run, so the run is over, and stop() returns, only when
// all of them have ended. Cancellation wakes every listener (Listener::wake) and, through the
// stop callbacks that connection readers register, every connection; nothing waits out a read
// deadline.
//
// Ownership: the derived state is held by std::shared_ptr; each of its threads holds a
// reference for as long as it runs, so the mode's handle may be dropped while a stopped run is
// still finishing. The Clock must outlive the run.
//
// Locks: `mu_` guards the mode's sessions, streams and counters_, as in UdpRuntime. The frame's
// own small locks (the lifecycle's, the connection gate's) nest inside nothing and are never
// held while calling the mode.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/memory_return.hpp"
#include "logging/logger.hpp"
#include "modes/frame/connection_gate.hpp"
#include "modes/frame/counters.hpp"
#include "modes/frame/instant.hpp"
#include "modes/frame/lifecycle.hpp"
#include "modes/frame/session_table.hpp"
#include "net/endpoint.hpp"

namespace corvanta::frame {

// One opened transport endpoint (a UDP socket, a TCP acceptor, ...), served by one thread.
class Listener {
 public:
  virtual ~Listener() = default;  // closes what it holds
  // The thread's body: serves until the run is cancelled (or the endpoint fails for good).
  virtual void serve(Lifecycle::Run run) = 0;
  // From any thread, also before serve() began: makes serve() return soon. Never closes a
  // descriptor (see StreamConn for why).
  virtual void wake() = 0;
  // Thread name (15 bytes at most).
  virtual std::string thread_name() const = 0;
};

class ListenerRuntime : public std::enable_shared_from_this<ListenerRuntime> {
 public:
  struct Values {
    std::string mode_key;  // in the texts and thread names
    std::chrono::nanoseconds cleanup_every;
    // Stream connections open at once; beyond it a newcomer takes the place of the oldest
    // connection whose peer is not admitted yet, or is closed at once when there is none. Each
    // costs a thread, so the bound is what keeps idle peers from exhausting the process.
    std::size_t max_connections = kMaxSessions;
    // Connections one client address may hold before its peers are admitted; beyond, closed at
    // once.
    std::size_t max_pending_per_address = kMaxPendingPerAddress;
    // From accept to admission; a connection still not admitted then is ended.
    std::chrono::nanoseconds admission_window = kConnectionAdmissionWindow;
    // Where each ended connection is counted, so that what it freed is given back; must outlive
    // every reader thread.
    MemoryReturn* memory_return = &ProcessMemoryReturn();
  };

  ListenerRuntime(logging::Logger logger, const Clock& clock, Values values);
  virtual ~ListenerRuntime();
  ListenerRuntime(const ListenerRuntime&) = delete;
  ListenerRuntime& operator=(const ListenerRuntime&) = delete;

  // No error when running. Otherwise marks running, opens the listeners (a failure closes what
  // was opened, last first, leaves the runtime stopped and is returned), calls on_started(),
  // then starts the run thread and one thread per listener.
  Status start();
  // Cancels the run and waits at most 5 s for every thread of it ("timeout waiting for <mode>
  // runtime shutdown"). No error when stopped.
  Status stop();
  void request_stop() { lifecycle_.request_stop(); }
  bool running() const { return lifecycle_.running(); }

  // The cleanup the run thread runs every cleanup_every.
  void run_cleanup() { on_cleanup(Instant::now(clock_)); }

  // Stream connections whose readers are running.
  std::size_t open_connections() const { return open_connections_.load(); }
  // Of the connections in the gate, those whose peers are not admitted yet.
  std::size_t pending_connections() const { return gate_.pending(); }

  const Values& values() const { return values_; }

 protected:
  virtual Status open_listeners(std::vector<std::shared_ptr<Listener>>& opened) = 0;
  virtual void on_started() {}
  virtual void on_cleanup(const Instant& now) = 0;
  virtual void on_run_end() {}

  // Runs `reader` on a thread of its own with a copy of `run` and the connection's id in the
  // gate, counted as one open connection until it returns; `wake` (any thread, any time) makes
  // the reader end the connection. False, with nothing started, when the gate refuses the
  // connection from `peer` or no thread can be made: the caller then closes it at once.
  bool spawn_connection(const Lifecycle::Run& run, std::string_view thread_name, const net::Endpoint& peer,
                        ConnectionGate::Wake wake,
                        std::function<void(const Lifecycle::Run&, ConnectionGate::Id)> reader);
  // The reader's peer is admitted: its connection is no longer ended by the admission window,
  // counted against its address or displaced by newcomers.
  void connection_admitted(ConnectionGate::Id id) { gate_.admit(id); }

  logging::Logger log_;
  const Clock& clock_;
  const Values values_;
  mutable std::shared_mutex mu_;
  Counters counters_;  // guarded by mu_

 private:
  void run_thread(Lifecycle::Run run);
  // Ends the connections whose admission window has passed.
  void end_overdue_connections();

  Lifecycle lifecycle_;
  std::atomic<std::size_t> open_connections_{0};  // reader threads, ending ones included
  ConnectionGate gate_;
};

}  // namespace corvanta::frame
