/*
 * Socket reads and writes with deadlines, which another thread can interrupt through an eventfd.
 * Each transfer tries the system call first and waits only when the kernel says it would block, so
 * the descriptor must be non-blocking or neither deadlines nor wake-ups take effect. The wait
 * polls the socket together with the signals' eventfds, and then the call is tried again.
 */
#include "http/socket_stream.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

namespace corvanta::http {

Doorbell::Doorbell() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Doorbell::~Doorbell() {
  if (fd_ >= 0) ::close(fd_);
}

void Doorbell::ring() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

// One read clears the counter however many rings came before, so several rings merge into one
// wake-up; without a ring it returns at once, as the eventfd is non-blocking.
void Doorbell::take() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);  // resets the counter
}

void WakeSignal::raise() {
  // The exchange lets only the first caller ring; later raises change nothing.
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  // Never taken, so the doorbell stays readable for every waiter.
  bell_.ring();
}

WaitResult SocketStream::wait_readable(SteadyTime deadline, bool stop_on_graceful) const {
  return wait(POLLIN, deadline, stop_on_graceful);
}

WaitResult SocketStream::wait(short events, SteadyTime deadline, bool stop_on_graceful) const {
  for (;;) {
    if (abort_.raised()) return WaitResult::aborted;
    if (stop_on_graceful && graceful_.raised()) return WaitResult::shutdown;
    int timeout_ms = -1;
    if (deadline != SteadyTime::max()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return WaitResult::timeout;
      // The cast truncates, so 0.4 ms left would become 0 and make the loop spin without sleeping;
      // adding 1 gives poll 1 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      timeout_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd fds[3] = {{fd_, events, 0}, {abort_.fd(), POLLIN, 0}, {graceful_.fd(), POLLIN, 0}};
    int r = ::poll(fds, stop_on_graceful ? 3 : 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::ready;  // let the following read or write report the error
    }
    // The signals are looked at before the socket, so an abort wins even when data is ready too.
    if (fds[1].revents != 0) return WaitResult::aborted;
    if (stop_on_graceful && fds[2].revents != 0) return WaitResult::shutdown;
    if (fds[0].revents != 0) return WaitResult::ready;
  }
}

std::size_t SocketStream::read_iov(iovec* iov, int n, boost::system::error_code& ec) {
  ec = {};
  // An empty read must not reach the end-of-stream case below, which also sees 0.
  if (n == 0) return 0;
  for (;;) {
    ssize_t got = ::readv(fd_, iov, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    // Passing false keeps a graceful shutdown from cutting off a read under way; only abort or the
    // deadline ends it.
    switch (wait(POLLIN, read_deadline_, false)) {
      case WaitResult::ready: break;
      case WaitResult::timeout: ec = boost::asio::error::timed_out; return 0;
      case WaitResult::shutdown:
      case WaitResult::aborted: ec = boost::asio::error::operation_aborted; return 0;
    }
  }
}

// May send only part of the buffers and returns how much; the caller continues from there.
std::size_t SocketStream::write_iov(iovec* iov, int n, boost::system::error_code& ec) {
  ec = {};
  if (n == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(n);
  for (;;) {
    // MSG_NOSIGNAL: a peer that left must give EPIPE here, not kill the process.
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    switch (wait(POLLOUT, write_deadline_, false)) {
      case WaitResult::ready: break;
      case WaitResult::timeout: ec = boost::asio::error::timed_out; return 0;
      case WaitResult::shutdown:
      case WaitResult::aborted: ec = boost::asio::error::operation_aborted; return 0;
    }
  }
}

// After false, some bytes may already have been sent, so the same data can't simply be sent again.
bool SocketStream::write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    boost::system::error_code ec;
    std::size_t n = write_some(boost::asio::const_buffer(p, size), ec);
    if (ec) return false;
    p += n;
    size -= n;
  }
  return true;
}

}  // namespace corvanta::http
