#include "modes/frame/listener_runtime.hpp"

#include <condition_variable>
#include <stop_token>

#include "modes/frame/threads.hpp"
#include "modes/frame/ticker.hpp"
#include "net/tcp_listener.hpp"

namespace corvanta::frame {

namespace {

// How often the run thread looks at its timer and the admission windows; cancellation wakes it
// at once.
constexpr std::chrono::milliseconds kTimerSlice{500};
// Reader threads that may still be finishing beyond the bound: a connection that the gate ends
// for a newcomer leaves the bound at once, its thread a moment later. Past this many, newcomers
// are refused until they have finished, so a flood of newcomers cannot pile up threads.
constexpr std::size_t kEndingThreads = 64;

}  // namespace

ListenerRuntime::ListenerRuntime(logging::Logger logger, const Clock& clock, Values values)
    : log_(std::move(logger)),
      clock_(clock),
      values_(std::move(values)),
      lifecycle_(values_.mode_key),
      gate_(ConnectionGate::Limits{values_.max_connections, values_.max_pending_per_address,
                                   values_.admission_window}) {}

ListenerRuntime::~ListenerRuntime() = default;

Status ListenerRuntime::start() {
  std::vector<std::shared_ptr<Listener>> opened;
  auto open = [&]() -> Status {
    auto st = open_listeners(opened);
    if (!st) {
      while (!opened.empty()) opened.pop_back();  // the last opened is closed first
      return st;
    }
    return {};
  };
  auto launch = [&](Lifecycle::Run run) -> Status {
    on_started();
    std::shared_ptr<ListenerRuntime> self = shared_from_this();
    const std::string run_name = values_.mode_key + "-run";
    if (!SpawnDetached(run_name, [self, run]() mutable { self->run_thread(std::move(run)); })) {
      return fail("start " + values_.mode_key + " runtime: cannot start thread");
    }
    for (std::shared_ptr<Listener>& l : opened) {
      auto body = [self, l, run]() mutable {
        Lifecycle::Run mine = std::move(run);
        {
          std::stop_callback wake(mine.stop_token(), [&l] { l->wake(); });
          l->serve(mine);
        }
        l.reset();  // closes the listener before the run can count as over
      };
      if (!SpawnDetached(l->thread_name(), std::move(body))) {
        // Without every listener the run must not stand: end what was started.
        lifecycle_.request_stop();
        return fail("start " + values_.mode_key + " runtime: cannot start thread");
      }
    }
    return {};
  };
  return lifecycle_.start(open, launch);
}

Status ListenerRuntime::stop() { return lifecycle_.stop(kStopWait); }

bool ListenerRuntime::spawn_connection(const Lifecycle::Run& run, std::string_view thread_name,
                                       const net::Endpoint& peer, ConnectionGate::Wake wake,
                                       std::function<void(const Lifecycle::Run&, ConnectionGate::Id)> reader) {
  std::size_t open = open_connections_.load();
  do {
    if (open >= values_.max_connections + kEndingThreads) return false;
  } while (!open_connections_.compare_exchange_weak(open, open + 1));
  ConnectionGate::Entry entry = gate_.enter(net::ip_text(peer), clock_.steady_now(), std::move(wake));
  if (!entry.accepted) {
    --open_connections_;
    return false;
  }
  if (entry.displaced) entry.displaced();
  std::shared_ptr<ListenerRuntime> self = shared_from_this();
  const ConnectionGate::Id id = entry.id;
  auto body = [self, run, id, reader = std::move(reader)]() mutable {
    Lifecycle::Run mine = std::move(run);
    reader(mine, id);
    reader = nullptr;  // whatever the reader held goes before the connection stops counting
    self->gate_.leave(id);
    // The thread's own teardown (its allocator cache, its stack) follows; the pass waits for the
    // burst to settle, so it comes after that too.
    if (self->values_.memory_return != nullptr) self->values_.memory_return->ended();
    --self->open_connections_;
    // `mine` goes last: a stop that returns has seen every connection counted out.
  };
  if (!SpawnDetached(thread_name, std::move(body))) {
    gate_.leave(id);
    --open_connections_;
    return false;
  }
  return true;
}

void ListenerRuntime::end_overdue_connections() {
  for (ConnectionGate::Wake& wake : gate_.take_overdue(clock_.steady_now())) wake();
}

void ListenerRuntime::run_thread(Lifecycle::Run run) {
  Ticker cleanup(clock_, values_.cleanup_every);
  std::mutex m;
  std::condition_variable_any cv;
  std::stop_token token = run.stop_token();
  {
    std::unique_lock l(m);
    while (!token.stop_requested()) {
      cv.wait_for(l, token, kTimerSlice, [] { return false; });
      if (token.stop_requested()) break;
      l.unlock();
      end_overdue_connections();
      l.lock();
      if (cleanup.due()) {
        l.unlock();
        on_cleanup(Instant::now(clock_));
        l.lock();
      }
    }
  }
  log_.info(values_.mode_key + " runtime stopping");
  on_run_end();
  // `run` goes with this frame; the run is over once the listeners and readers have let go too.
}

}  // namespace corvanta::frame
