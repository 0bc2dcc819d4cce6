/*
 * Reads and writes UDP datagrams, singly or in batches, over one owned descriptor. bind() takes a
 * bound descriptor from BindLocal and sets the receive deadline on it, which both receive() and
 * receive_batch() then depend on. Batched reads let the kernel write directly into a
 * ReceiveBatch's slots and sender addresses; batched writes gather runs of sendable datagrams into
 * per-thread headers. Calls interrupted by a signal are repeated, and a closed socket is refused
 * before any system call.
 */
#include "net/udp_socket.hpp"

#include <algorithm>

#include "net/bind_local.hpp"
#include "net/errno_text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace corvanta::net {

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<UdpSocket> UdpSocket::bind(std::string_view address, std::chrono::milliseconds receive_timeout) {
  auto fd = BindLocal("udp", address, BindOptions{SOCK_DGRAM});
  if (!fd) return fail(fd.error());
  // Ownership passes to `sock` here, so the failure return below closes the descriptor.
  UdpSocket sock(*fd);
  // A timeval holds whole seconds and the remaining microseconds: 1500 ms becomes 1 and 500000. A
  // zero timeout would make the kernel wait without limit.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(receive_timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    return fail(ListenError("udp", address, "setsockopt: " + errno_text(errno)));
  }
  return sock;
}

Endpoint UdpSocket::local_endpoint() const { return LocalEndpoint(fd_); }

std::expected<std::size_t, std::errc> UdpSocket::receive(std::span<std::uint8_t> buffer, Endpoint& from) {
  if (fd_ < 0) return std::unexpected(std::errc::bad_file_descriptor);
  for (;;) {
    socklen_t len = Endpoint::capacity();
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, from.mutable_data(), &len);
    if (n >= 0) {
      // An empty datagram also gets here, so a result of 0 is a successful read with a valid
      // sender.
      from.set_size(len);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // Both names mean that the deadline passed; callers get a single code for it.
    int e = errno == EWOULDBLOCK ? EAGAIN : errno;
    return std::unexpected(static_cast<std::errc>(e));
  }
}

ReceiveBatch::ReceiveBatch(std::size_t slot_size, std::size_t count)
    : slot_size_(slot_size), storage_(slot_size * count), from_(count), sizes_(count, 0) {}

std::expected<std::size_t, std::errc> UdpSocket::receive_batch(ReceiveBatch& batch) {
  if (fd_ < 0) return std::unexpected(std::errc::bad_file_descriptor);
  // The header arrays hold kReceiveBatch entries, so a larger batch has just its first 32 slots
  // filled.
  const std::size_t n = std::min(batch.capacity(), kReceiveBatch);
  mmsghdr msgs[kReceiveBatch];
  iovec iov[kReceiveBatch];
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = iovec{batch.slot(i), batch.slot_size_};
    msgs[i] = mmsghdr{};
    // The kernel writes the sender directly into the batch; the address counts as filled once
    // set_size has run below.
    msgs[i].msg_hdr.msg_name = batch.from_[i].mutable_data();
    msgs[i].msg_hdr.msg_namelen = Endpoint::capacity();
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    // MSG_WAITFORONE: block (up to SO_RCVTIMEO) for the first datagram only, then take what is
    // already queued without waiting.
    int got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    if (got >= 0) {
      for (int i = 0; i < got; ++i) {
        batch.from_[i].set_size(msgs[i].msg_hdr.msg_namelen);
        // msg_len counts the bytes stored, at most the slot size, so datagram(i) stays inside its
        // slot.
        batch.sizes_[i] = msgs[i].msg_len;
      }
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    int e = errno == EWOULDBLOCK ? EAGAIN : errno;
    return std::unexpected(static_cast<std::errc>(e));
  }
}

std::expected<int, std::errc> UdpSocket::request_receive_buffer(int bytes) {
  if (fd_ < 0) return std::unexpected(std::errc::bad_file_descriptor);
  // SO_RCVBUFFORCE passes the system's cap only with CAP_NET_ADMIN; without it the plain
  // option books as much as the cap allows.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
    return std::unexpected(static_cast<std::errc>(errno));
  }
  int granted = 0;
  socklen_t len = sizeof(granted);
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) {
    return std::unexpected(static_cast<std::errc>(errno));
  }
  return granted;
}

bool UdpSocket::send_to(std::span<const std::uint8_t> data, const Endpoint& to) {
  if (fd_ < 0 || to.empty()) return false;
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, to.data(), to.size());
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

std::size_t UdpSocket::send_each(std::span<OutDatagram> batch) {
  std::size_t written = 0;
  std::size_t i = 0;
  // A full run's headers take 80 KiB, too much for the small stacks of some threads; each
  // sending thread keeps its own, sized to the longest run it has sent.
  struct Headers {
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
  };
  thread_local Headers h;
  const std::size_t longest = std::min(kSendBatch, batch.size());
  // The headers only grow and are shared by all sockets that this thread sends on.
  if (h.msgs.size() < longest) {
    h.msgs.resize(longest);
    h.iov.resize(longest);
  }
  mmsghdr* msgs = h.msgs.data();
  iovec* iov = h.iov.data();
  // With five datagrams of which the third has no target, this sends a run of two, skips one and
  // sends a run of two.
  while (i < batch.size()) {
    // Skip what can never be sent, so the kernel only sees real targets.
    if (fd_ < 0 || batch[i].to == nullptr || batch[i].to->empty()) {
      batch[i].sent = false;
      ++i;
      continue;
    }
    std::size_t n = 0;
    // The check above has passed batch[i], so a run holds at least one datagram.
    while (n < kSendBatch && i + n < batch.size() && batch[i + n].to != nullptr && !batch[i + n].to->empty()) {
      OutDatagram& d = batch[i + n];
      iov[n].iov_base = const_cast<std::uint8_t*>(d.data);
      iov[n].iov_len = d.size;
      // The headers still hold values from earlier runs, so each is cleared before it is filled.
      std::memset(&msgs[n], 0, sizeof(mmsghdr));
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(d.to->data());
      msgs[n].msg_hdr.msg_namelen = d.to->size();
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    int r = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), 0);
    if (r > 0) {
      // The kernel may stop early. If it takes 3 of 10, the next run starts at the fourth, and an
      // error of that datagram shows up then as a failed call.
      for (int k = 0; k < r; ++k) batch[i + static_cast<std::size_t>(k)].sent = true;
      written += static_cast<std::size_t>(r);
      i += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // The first datagram of the run failed: skip it alone, the next call sends the rest.
    batch[i].sent = false;
    ++i;
  }
  return written;
}

}  // namespace corvanta::net
