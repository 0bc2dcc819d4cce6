#pragma once
// The process allocator's settings and the call that gives its free memory back to the system.
//
// Every thread allocates from one arena, the main one, instead of up to eight arenas per core
// that the allocator would open as threads contend. A server that serves stream connections on
// a thread each sees thousands of short threads in a flood; what they free is then given back
// by ReturnFreedMemory (see modes/frame/memory_return.hpp for when), which returns the free
// pages inside every arena but the unused space at the top of the main arena only: with more
// arenas, what lay at the top of the others stayed, more or less from flood to flood. Threads
// still take most small blocks from their own cache without the arena's lock, and the packet
// paths reuse their buffers.

namespace corvanta {

// Arenas of the process allocator: the main one only.
inline constexpr int kAllocatorArenas = 1;

// Bounds the process allocator to kAllocatorArenas arenas (glibc's M_ARENA_MAX); nothing where
// the allocator has no such setting. Call first thing in main, before any other thread exists.
void BoundAllocatorArenas();

// Returns the process allocator's free pages to the system (glibc's malloc_trim); nothing where
// the allocator has no such call. It walks every arena under its lock: not for packet paths.
void ReturnFreedMemory();

}  // namespace corvanta
