/*
 * Tracks one run at a time through a completion object shared by all copies of its Run. start()
 * marks the run and passes launch the first copy; destroying the last one calls finish(), which
 * clears the state and closes the Signal that stop() waits on. Each run gets its own Signal, which
 * also serves as its identity.
 */
#include "modes/frame/lifecycle.hpp"

namespace corvanta::frame {

// The completion signal of one run: set once, when its last worker lets go.
struct Lifecycle::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void close() {
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_all();
  }
};

struct Lifecycle::Completion {
  Completion(Lifecycle* o, std::shared_ptr<Signal> s) : owner(o), signal(std::move(s)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { owner->finish(signal); }
  Lifecycle* owner;
  std::shared_ptr<Signal> signal;
};

Lifecycle::Lifecycle(std::string mode_key) : mode_key_(std::move(mode_key)) {}

Lifecycle::~Lifecycle() = default;

Status Lifecycle::start(const std::function<Status()>& open, const std::function<Status(Run)>& launch) {
  std::shared_ptr<Signal> signal;
  std::stop_source cancel;
  {
    std::lock_guard l(mu_);
    if (running_) return {};
    signal = std::make_shared<Signal>();
    running_ = true;
    // The copy shares its stop state with the local source, so a stop() during open() already
    // cancels the token launch receives.
    cancel_ = cancel;
    done_ = signal;
  }
  if (auto st = open(); !st) {
    {
      std::lock_guard l(mu_);
      running_ = false;
      cancel_ = std::stop_source(std::nostopstate);
      done_.reset();
    }
    // A stop() that arrived during open() may be waiting on this signal and would otherwise sit
    // out its full timeout.
    signal->close();
    return st;
  }
  Run run;
  run.completion_ = std::make_shared<Completion>(this, signal);
  run.token_ = cancel.get_token();
  return launch(std::move(run));
}

Status Lifecycle::stop(std::chrono::nanoseconds wait) {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard l(mu_);
    if (!running_) return {};
    signal = done_;
    cancel_.request_stop();
  }
  if (!signal) return {};
  std::unique_lock l(signal->mu);
  // Testing done under the signal's mutex catches a run that finished before this wait began.
  if (!signal->cv.wait_for(l, wait, [&] { return signal->done; })) {
    return fail("timeout waiting for " + mode_key_ + " runtime shutdown");
  }
  return {};
}

void Lifecycle::request_stop() {
  std::lock_guard l(mu_);
  if (running_) cancel_.request_stop();
}

bool Lifecycle::running() const {
  std::lock_guard l(mu_);
  return running_;
}

void Lifecycle::finish(const std::shared_ptr<Signal>& signal) {
  {
    std::lock_guard l(mu_);
    if (done_ == signal) {
      running_ = false;
      cancel_ = std::stop_source(std::nostopstate);
      done_.reset();
    }
  }
  // Closing comes after the state is cleared, so a caller released from stop() can start a new run
  // at once.
  signal->close();
}

}  // namespace corvanta::frame
