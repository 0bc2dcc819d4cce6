#pragma once
// Detached threads with a small stack, for runtimes that keep a thread per listener and per
// stream connection. A few thousand idle connections must cost little memory: their readers
// hold one small buffer and never recurse deeply, so the default 8 MiB of address space (and
// its guard pages) per thread is waste.

#include <cstddef>
#include <functional>
#include <string_view>

namespace corvanta::frame {

// Stack size of such threads (larger under the sanitizers, whose frames are bigger).
std::size_t SmallThreadStack();

// Starts `body` on a new detached thread named `name` (cut to 15 bytes). False when the system
// cannot make another thread; `body` is then destroyed on the calling thread without running.
bool SpawnDetached(std::string_view name, std::function<void()> body);

}  // namespace corvanta::frame
