#pragma once
// Giving back to the system the memory that a burst of work leaves behind. Every listener
// serves on threads: a stream connection or an HTTP connection has a thread of its own, and
// each request, event stream or connection allocates its buffers, its TLS state, its answer and
// the allocator's cache for that thread. All of it is freed when the work ends, but the
// allocator keeps freed memory in its arenas instead of returning it. Left alone, one burst
// (a flood of connections that never authenticate, thousands of event streams, large request
// bodies) would leave the process hundreds of MiB larger for good.
//
// So whatever ends a piece of work only counts it (ended(): no lock, no call into the
// allocator, so packet and request paths pay one atomic increment), and one thread of the
// process, between its timer checks, makes a pass (ReturnFreedMemory, core/allocator.hpp) for
// the endings counted at least `settle` before it: by then the threads that ended them have
// also finished their own teardown (their allocator cache and stack go after their last line
// of code). Passes come at most once per `pause`, so a flood of endings costs one pass per
// pause, never one per connection; and every ending brings a pass that covers it, so the last
// pass comes after the last ending of a burst has settled, also when that ending was counted
// just before an earlier pass.
//
// Where an ending can be counted only after the thread is gone (a joined connection thread),
// it is; a detached thread counts its end just before its teardown, which `settle` covers.
//
// The listeners report to the process's one MemoryReturn (ProcessMemoryReturn) unless given
// another; the allocator's free memory is the process's, so one pass serves them all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/allocator.hpp"
#include "core/clock.hpp"

namespace corvanta {

struct MemoryReturnTiming {
  // How long after it was counted an ending is given back at the earliest.
  std::chrono::nanoseconds settle = std::chrono::seconds(1);
  // The least time between two passes.
  std::chrono::nanoseconds pause = std::chrono::seconds(5);
};

class MemoryReturn {
 public:
  using Pass = std::function<void()>;

  explicit MemoryReturn(Pass pass = ReturnFreedMemory, MemoryReturnTiming timing = {})
      : pass_(std::move(pass)), timing_(timing) {}
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // A piece of work (a connection, a request, an event stream) has ended and freed what it
  // held. Any thread; never blocks.
  void ended() { ended_.fetch_add(1, std::memory_order_relaxed); }

  // Makes a pass when endings not given back yet were counted at least `settle` before `now`
  // (as the polls saw them) and the last pass is `pause` ago. True when it made one. Any
  // thread (one at a time); never from a packet or request path.
  bool poll(SteadyTime now);

  // Passes made so far, and endings counted so far.
  std::uint64_t passes() const;
  std::uint64_t ended_count() const { return ended_.load(std::memory_order_relaxed); }

 private:
  Pass pass_;
  const MemoryReturnTiming timing_;
  std::atomic<std::uint64_t> ended_{0};

  struct Seen {
    SteadyTime at;  // the poll that first saw `count`
    std::uint64_t count;
  };
  mutable std::mutex mu_;  // guards the rest; held through a pass
  // What the polls saw of ended_ within the last `settle`, and the newest sighting before it.
  std::deque<Seen> seen_;
  std::uint64_t given_ = 0;  // endings that a pass has covered
  std::optional<SteadyTime> last_pass_;
  std::uint64_t passes_ = 0;
};

// The process's own, to which every listener reports unless given another. Lives as long as the
// process: detached connection threads may count their end at any time.
MemoryReturn& ProcessMemoryReturn();

// How often a MemoryReturnThread looks at its clock.
inline constexpr std::chrono::milliseconds kMemoryReturnSlice{250};

// The thread that polls a MemoryReturn on a Clock every kMemoryReturnSlice until it is
// destroyed (which wakes and joins it). `memory` and `clock` must outlive it.
class MemoryReturnThread {
 public:
  MemoryReturnThread(MemoryReturn& memory, const Clock& clock);
  ~MemoryReturnThread();
  MemoryReturnThread(const MemoryReturnThread&) = delete;
  MemoryReturnThread& operator=(const MemoryReturnThread&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace corvanta
