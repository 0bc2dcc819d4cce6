#pragma once
// One accepted stream connection (TCP) shared by its reader thread and every thread that
// writes to it.
//
// Who closes what: only the reader closes the descriptor, when it is done with the
// connection. Every other thread that wants the connection gone calls wake(), which shuts the
// socket down: the reader's read returns, the reader ends the connection and closes it.
// Closing from another thread would let the number be reused by a new socket while the reader
// is still blocked on it (or about to read it). close() waits for writes in progress, so no
// write ever reaches a reused number either.
//
// Writes: write_all() holds the connection's send lock around one whole message (all of its
// parts), so two threads never interleave bytes of two messages, and bounds it by a deadline.
// A write that fails or runs out of time after part of the message went out has left the peer
// mid-message, unable to find the next boundary: the connection is woken (and so ended by its
// reader) instead of being kept. A write that sent nothing keeps the connection.

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <system_error>

#include "net/endpoint.hpp"

namespace corvanta::frame {

inline constexpr std::chrono::seconds kStreamWriteDeadline{2};

// The descriptor of one stream connection under the rules above, for StreamConn and for the
// connections that wrap one (TLS): only close() closes it, and any other thread uses it only
// between enter() and leave(), which close() waits for.
class StreamFd {
 public:
  // Takes ownership of `fd`.
  explicit StreamFd(int fd) : fd_(fd) {}
  ~StreamFd();
  StreamFd(const StreamFd&) = delete;
  StreamFd& operator=(const StreamFd&) = delete;

  // The descriptor: for the reader any time, for another thread between enter() and leave().
  int get() const { return fd_; }

  // Holds the descriptor open for one user (a write or a wake); false once it is closing.
  bool enter();
  void leave();
  // Any thread: shuts the socket down (both directions) unless it is closing already.
  void shut_down();
  // Reader only: lets nobody enter any more, shuts the socket down (a writer blocked on a full
  // socket buffer is released by it; every write is also bounded by its deadline), waits for
  // the users inside, then closes.
  void close();

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable users_cv_;
  int users_ = 0;         // writes and wakes using fd_ right now
  bool closing_ = false;  // close() has begun: nobody may start using fd_
};

class StreamConn {
 public:
  // Takes ownership of a connected, blocking descriptor.
  StreamConn(int fd, net::Endpoint peer);
  ~StreamConn();
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;

  const net::Endpoint& peer() const { return peer_; }

  // Reader only: blocks for up to `buffer.size()` bytes, until `until` at the latest
  // (timed_out). 0 is the end of the stream (also after wake()); an error is the socket's.
  // Interrupted reads are retried.
  std::expected<std::size_t, std::errc> read(
      std::span<std::uint8_t> buffer,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // Reader only, when it has ended the connection: waits for writes in progress, then closes.
  void close();

  // Any thread: shuts the connection down (both directions) so its reader ends it.
  void wake();
  // Any thread: writes `parts` in order as one message; true when every byte went out within
  // `deadline`. See the header comment for what a partial write does.
  bool write_all(std::span<const iovec> parts, std::chrono::nanoseconds deadline = kStreamWriteDeadline);
  // True once wake() or close() has been called.
  bool woken() const { return woken_; }

 private:
  const net::Endpoint peer_;
  StreamFd fd_;
  std::mutex send_mu_;  // one message at a time
  std::atomic<bool> woken_{false};
};

}  // namespace corvanta::frame
