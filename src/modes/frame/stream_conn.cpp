/*
 * Lets one reader and several writers share a TCP descriptor without its number being closed under
 * any of them. Writers and wakers register through enter() and leave(), and close() turns
 * newcomers away, shuts the socket down and waits for the count to reach zero. Reads and writes
 * track their own deadlines with poll(), and a message cut short shuts the connection down.
 */
#include "modes/frame/stream_conn.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace corvanta::frame {

StreamFd::~StreamFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool StreamFd::enter() {
  std::lock_guard l(mu_);
  // Tested under the same lock as the count, so close() either waits for this user or has already
  // turned it away.
  if (closing_ || fd_ < 0) return false;
  ++users_;
  return true;
}

void StreamFd::leave() {
  std::lock_guard l(mu_);
  if (--users_ == 0) users_cv_.notify_all();
}

void StreamFd::shut_down() {
  // Registering as a user keeps the descriptor from being closed, and its number reused, during
  // the shutdown call.
  if (!enter()) return;
  ::shutdown(fd_, SHUT_RDWR);
  leave();
}

void StreamFd::close() {
  int fd;
  {
    std::unique_lock l(mu_);
    // Set before the wait, or new users could keep the count above zero.
    closing_ = true;
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    // Waiting releases mu_, which leave() needs to lower the count.
    users_cv_.wait(l, [&] { return users_ == 0; });
    fd = fd_;
    fd_ = -1;
  }
  ::close(fd);
}

StreamConn::StreamConn(int fd, net::Endpoint peer) : peer_(peer), fd_(fd) {}

StreamConn::~StreamConn() = default;

std::expected<std::size_t, std::errc> StreamConn::read(std::span<std::uint8_t> buffer,
                                                       std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (until != std::chrono::steady_clock::time_point::max()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::unexpected(std::errc::timed_out);
      pollfd p{fd_.get(), POLLIN, 0};
      // The cast truncates, so 0.4 ms left would become 0 and poll would spin; adding 1 makes it
      // wait 1 ms. The 60000 cap keeps the value within int, and the loop checks the deadline
      // again.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (r == 0) continue;
      if (r < 0 && errno != EINTR) return std::unexpected(static_cast<std::errc>(errno));
      if (r < 0) continue;
    }
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(static_cast<std::errc>(errno));
  }
}

void StreamConn::close() {
  woken_ = true;
  fd_.close();
}

void StreamConn::wake() {
  woken_ = true;
  fd_.shut_down();
}

bool StreamConn::write_all(std::span<const iovec> parts, std::chrono::nanoseconds deadline) {
  // Taken before the send lock, so time spent queuing behind another message counts against the
  // deadline.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::lock_guard send(send_mu_);
  if (!fd_.enter()) return false;
  std::size_t total = 0;
  for (const iovec& v : parts) total += v.iov_len;

  // A private copy of the vector, advanced as bytes go out. Small messages fit on the stack.
  iovec local[8];
  std::vector<iovec> heap;
  iovec* iov = local;
  if (parts.size() > std::size(local)) {
    heap.assign(parts.begin(), parts.end());
    iov = heap.data();
  } else {
    std::copy(parts.begin(), parts.end(), local);
  }
  std::size_t count = parts.size();
  std::size_t sent = 0;
  bool ok = true;
  while (sent < total) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // The descriptor is blocking, so MSG_DONTWAIT is what keeps a full buffer from holding the
    // call past the deadline; MSG_NOSIGNAL turns a broken pipe into an error instead of a signal.
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      std::size_t left = static_cast<std::size_t>(n);
      // With parts of 4 and 10 bytes and n = 6, the first part is skipped, left becomes 2, and the
      // second resumes at offset 2 with 8 bytes to go.
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0 && left > 0) {
        iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        ok = false;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      pollfd p{fd_.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (r < 0 && errno != EINTR) {
        ok = false;
        break;
      }
      continue;
    }
    ok = false;  // a socket error: the connection is gone
    break;
  }
  // This thread is still registered, so the descriptor is open for the shutdown; leave() must come
  // after it.
  if (!ok && sent > 0) {
    woken_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
  fd_.leave();
  return ok;
}

}  // namespace corvanta::frame
