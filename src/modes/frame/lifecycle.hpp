#pragma once
// Running or stopped: the part of Start and Stop that every runtime shares.
//
// A run begins in start(): running is set before the sockets are opened (so a snapshot taken
// meanwhile already says running) and cleared again when they cannot be. The mode's worker
// threads each hold a copy of the run's Run token; when the last copy is gone the run has
// finished: running is cleared and a waiting stop() returns. stop() cancels and waits at most
// the given time (5 s); after a timeout the runtime stays running until its workers end, a
// later stop() waits again and start() meanwhile returns no error.
//
// Threads: any thread may call any operation. The lifecycle has its own small mutex, which is
// never held while calling out (open/launch run without it) and under which nothing else is
// locked, so a runtime may read running() while holding its own lock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/error.hpp"

namespace corvanta::frame {

inline constexpr std::chrono::seconds kStopWait{5};

class Lifecycle {
  struct Signal;
  struct Completion;

 public:
  // `mode_key` names the runtime in the stop timeout text ("dmr", "dstar", ...).
  explicit Lifecycle(std::string mode_key);
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Held by each worker thread of one run. The Lifecycle must outlive every copy (a runtime
  // keeps it inside the state that its workers hold alive).
  class Run {
   public:
    std::stop_token stop_token() const { return token_; }
    bool stop_requested() const { return token_.stop_requested(); }

   private:
    friend class Lifecycle;
    std::shared_ptr<Completion> completion_;
    std::stop_token token_;
  };

  // Start: no error at once when running. Otherwise marks running, calls `open` (which opens
  // the sockets and returns the mode's listen error on failure: the run is then undone and the
  // error returned), then `launch` with the run's token (which starts the worker threads, each
  // keeping a copy of the token). A launch that fails drops its token, which ends the run, and
  // its error is returned: a runtime without its worker must not report a successful start.
  Status start(const std::function<Status()>& open, const std::function<Status(Run)>& launch);

  // Stop: no error at once when not running; otherwise cancels the run and waits until its
  // workers have finished or `wait` has passed ("timeout waiting for <mode> runtime shutdown").
  Status stop(std::chrono::nanoseconds wait = kStopWait);

  // Cancels the current run without waiting (a runtime dropped while running).
  void request_stop();

  bool running() const;

 private:
  void finish(const std::shared_ptr<Signal>& signal);

  const std::string mode_key_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::stop_source cancel_{std::nostopstate};
  std::shared_ptr<Signal> done_;
};

}  // namespace corvanta::frame
