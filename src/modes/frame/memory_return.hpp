#pragma once
// Giving back to the system the memory that ended stream connections leave behind. Each stream
// connection is read on a thread of its own; what it allocates (its TLS state, its buffers, the
// allocator's cache for that thread) is freed when it ends, but the allocator keeps freed memory
// in its arenas instead of returning it, spread over many of them when thousands of threads came
// and went. Left alone, one burst of short connections (a flood that opens connections and never
// authenticates) would leave the process hundreds of MiB larger for good.
//
// So the run thread, between its timer checks, asks the allocator to return its free pages
// (core/allocator.hpp: one arena, so that nearly all of it can be returned) once connections
// have ended, at most once per pause: a flood of endings costs one pass per pause, never one per
// connection, and the last pass comes within a pause after the last of the burst has ended. The
// packet paths never make a pass; a reader only counts its end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/allocator.hpp"
#include "core/clock.hpp"

namespace corvanta::frame {

// The least time between two passes.
inline constexpr std::chrono::seconds kMemoryReturnPause{5};

class MemoryReturn {
 public:
  using Pass = std::function<void()>;

  explicit MemoryReturn(Pass pass = ReturnFreedMemory, std::chrono::nanoseconds pause = kMemoryReturnPause)
      : pass_(std::move(pass)), pause_(pause) {}

  // A stream connection has ended and its reader's memory is freed. Any thread, never blocks.
  void connection_ended() { ended_.fetch_add(1, std::memory_order_relaxed); }

  // From one thread (the run thread): makes a pass when connections have ended since the last
  // one and `pause` has passed since it. True when it made one.
  bool poll(SteadyTime now);

 private:
  Pass pass_;
  const std::chrono::nanoseconds pause_;
  std::atomic<std::uint64_t> ended_{0};
  std::uint64_t seen_ = 0;  // ended_ at the last pass
  std::optional<SteadyTime> last_;
};

}  // namespace corvanta::frame
