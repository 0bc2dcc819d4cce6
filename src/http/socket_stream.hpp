#pragma once
// Blocking I/O with deadlines on a non-blocking TCP socket. Beast's synchronous parser and
// serializer run on top of `SocketStream` (it models SyncReadStream and SyncWriteStream); every
// read and write waits in poll() for the socket, the deadline that applies and the server's two
// wake signals, so a silent or slow peer is cut off at its deadline however it trickles bytes,
// and the server can end waits without touching the socket from another thread.

#include <poll.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "core/clock.hpp"

namespace corvanta::http {

// A wake-up that can be given again and again: ring() from any thread makes fd() readable
// until the waiting thread takes the rings with take(). An eventfd.
class Doorbell {
 public:
  Doorbell();
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring();
  void take();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A one-way signal that many threads can wait on in poll(): a doorbell rung once and never
// taken, so it stays readable once raised. Owned by the HTTP server; outlives every connection
// that waits on it.
class WakeSignal {
 public:
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  int fd() const { return bell_.fd(); }

 private:
  Doorbell bell_;
  std::atomic<bool> raised_{false};
};

enum class WaitResult {
  ready,     // the socket can be read (data, end of stream or an error to collect)
  timeout,   // the deadline passed
  shutdown,  // the graceful signal was raised and the wait asked to stop for it
  aborted,   // the abort signal was raised: every wait ends
};

// Not thread-safe: one connection thread uses it. Does not own the descriptor.
class SocketStream {
 public:
  // `graceful` ends only waits that ask for it (idle keep-alive waits, event streams);
  // `abort` ends every wait (the server is being destroyed).
  SocketStream(int fd, const WakeSignal& graceful, const WakeSignal& abort)
      : fd_(fd), graceful_(graceful), abort_(abort) {}

  int fd() const { return fd_; }
  void set_read_deadline(SteadyTime t) { read_deadline_ = t; }
  void set_write_deadline(SteadyTime t) { write_deadline_ = t; }
  SteadyTime read_deadline() const { return read_deadline_; }

  // Waits for something to read until `deadline`; a raised graceful signal ends the wait only
  // when `stop_on_graceful`.
  WaitResult wait_readable(SteadyTime deadline, bool stop_on_graceful) const;

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    iovec iov[kMaxIov];
    int n = to_iov(buffers, iov);
    return read_iov(iov, n, ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    iovec iov[kMaxIov];
    int n = to_iov(buffers, iov);
    return write_iov(iov, n, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes all of `data` before the write deadline; false on any failure.
  bool write_all(const void* data, std::size_t size);

 private:
  static constexpr int kMaxIov = 16;

  template <class BufferSequence>
  static int to_iov(const BufferSequence& buffers, iovec* iov) {
    int n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < kMaxIov; ++it) {
      auto b = boost::asio::buffer(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }

  std::size_t read_iov(iovec* iov, int n, boost::system::error_code& ec);
  std::size_t write_iov(iovec* iov, int n, boost::system::error_code& ec);
  WaitResult wait(short events, SteadyTime deadline, bool stop_on_graceful) const;

  int fd_;
  const WakeSignal& graceful_;
  const WakeSignal& abort_;
  SteadyTime read_deadline_ = SteadyTime::max();
  SteadyTime write_deadline_ = SteadyTime::max();
};

}  // namespace corvanta::http
