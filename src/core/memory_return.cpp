#include "core/memory_return.hpp"

#include <condition_variable>

#include <pthread.h>

namespace corvanta {

bool MemoryReturn::poll(SteadyTime now) {
  std::lock_guard lock(mu_);
  const std::uint64_t ended = ended_.load(std::memory_order_relaxed);
  if (seen_.empty() || seen_.back().count != ended) seen_.push_back({now, ended});
  // Keep one sighting at least `settle` old: the endings it counted are the ones a pass covers.
  while (seen_.size() >= 2 && now - seen_[1].at >= timing_.settle) seen_.pop_front();
  if (now - seen_.front().at < timing_.settle) return false;
  const std::uint64_t covered = seen_.front().count;
  if (covered == given_) return false;
  if (last_pass_ && now - *last_pass_ < timing_.pause) return false;
  given_ = covered;
  last_pass_ = now;
  ++passes_;
  if (pass_) pass_();
  return true;
}

std::uint64_t MemoryReturn::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

MemoryReturn& ProcessMemoryReturn() {
  // Never destroyed: a detached thread may still count its end while the process exits.
  static MemoryReturn* const process = new MemoryReturn();
  return *process;
}

MemoryReturnThread::MemoryReturnThread(MemoryReturn& memory, const Clock& clock)
    : thread_([&memory, &clock](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "memory-return");
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        while (!stop.stop_requested()) {
          cv.wait_for(l, stop, kMemoryReturnSlice, [] { return false; });
          if (stop.stop_requested()) break;
          memory.poll(clock.steady_now());
        }
      }) {}

MemoryReturnThread::~MemoryReturnThread() = default;  // the jthread asks its stop and joins

}  // namespace corvanta
