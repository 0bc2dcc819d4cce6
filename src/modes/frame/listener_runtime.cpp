#include "modes/frame/listener_runtime.hpp"

#include <condition_variable>
#include <stop_token>

#include "modes/frame/threads.hpp"
#include "modes/frame/ticker.hpp"

namespace corvanta::frame {

namespace {

// How often the run thread looks at its timer; cancellation wakes it at once.
constexpr std::chrono::milliseconds kTimerSlice{500};

}  // namespace

ListenerRuntime::ListenerRuntime(logging::Logger logger, const Clock& clock, Values values)
    : log_(std::move(logger)), clock_(clock), values_(std::move(values)), lifecycle_(values_.mode_key) {}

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
                                       std::function<void(const Lifecycle::Run&)> reader) {
  std::size_t open = open_connections_.load();
  do {
    if (open >= values_.max_connections) return false;
  } while (!open_connections_.compare_exchange_weak(open, open + 1));
  std::shared_ptr<ListenerRuntime> self = shared_from_this();
  auto body = [self, run, reader = std::move(reader)]() mutable {
    Lifecycle::Run mine = std::move(run);
    reader(mine);
    reader = nullptr;  // whatever the reader held goes before the connection stops counting
    --self->open_connections_;
    // `mine` goes last: a stop that returns has seen every connection counted out.
  };
  if (!SpawnDetached(thread_name, std::move(body))) {
    --open_connections_;
    return false;
  }
  return true;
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
