#pragma once
// The process allocator's settings and the call that gives its free memory back to the system.
//
// Threads keep the allocator's own arenas (up to eight per core, as many as threads contend
// for): the answers that build large JSON or HTML trees allocate thousands of blocks each, and
// bounding the arenas made those threads queue on the arenas' locks (one arena made such an
// answer ten times slower at 16 clients, four arenas still about half as fast). What a burst
// of short threads leaves in those arenas is given back instead (core/memory_return.hpp for
// when), and two settings let all of it go:
//   - no fast bins: a freed small block is merged with its free neighbours at once, so when a
//     thread that ends empties its cache, what it held runs together into the free space at the
//     top of its arena, and an arena other than the main one gives that space back on the free
//     itself (ReturnFreedMemory returns the unused top of the main arena only; in the others
//     only the free pages inside);
//   - a fixed trim threshold of kAllocatorTrimThreshold: glibc would raise it after each large
//     block that was mapped and freed (a 1 MiB request body raises it to 2 MiB), and each arena
//     would then keep that much unused space at its top for good. It also fixes the size from
//     which blocks are mapped on their own at 128 KiB, so large request bodies go straight back
//     to the system when freed;
//   - no top pad: an arena grows by what it needs and keeps nothing beyond it when it trims, where
//     glibc's 128 KiB per arena added up to several MiB over many arenas after every burst.

#include <cstddef>

namespace corvanta {

// The unused space that an arena keeps at its top before it gives it back.
inline constexpr std::size_t kAllocatorTrimThreshold = 128 * 1024;

// Sets the process allocator as above (glibc's mallopt); nothing where the allocator has no
// such settings. Call first thing in main, before any other thread exists; the benchmarks that
// run the server's code in their own process call it too.
void ArrangeAllocator();

// Returns the process allocator's free pages to the system (glibc's malloc_trim); nothing where
// the allocator has no such call. It walks every arena under its lock: not for packet paths.
void ReturnFreedMemory();

}  // namespace corvanta
