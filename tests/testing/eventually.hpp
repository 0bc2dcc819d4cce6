#pragma once
// Waiting for an effect that no answer announces: a counter bumped after the write that a peer
// already saw, a connection's reader ending, a session going after a close.

#include <chrono>
#include <thread>

namespace corvanta::testing {

// Whether `pred` holds within `limit`, asked every 2 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace corvanta::testing
