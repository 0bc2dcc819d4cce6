#pragma once
// A UDP socket bound to a "host:port" text, with a receive deadline, and the batched send that
// the relay path uses. Owns its descriptor (closed by close() or the destructor); movable, not
// copyable. One thread reads at a time; sends may come from any thread (the kernel serialises
// them).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "net/endpoint.hpp"

namespace corvanta::net {

// One datagram to write. `to` and `data` are borrowed: they must stay valid until send_each
// returns. The writer sets `sent` for each datagram that the kernel accepted.
struct OutDatagram {
  const Endpoint* to = nullptr;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool sent = false;
};

// Where a runtime's replies and relayed copies go. The socket is the real one; tests and
// fuzzers hand a runtime a writer of their own to drive it without a network.
class DatagramWriter {
 public:
  virtual ~DatagramWriter() = default;
  // Writes the datagrams in order and marks each one written. A datagram that cannot be
  // written is skipped (left unmarked) and the rest still go out. Returns how many were written.
  virtual std::size_t send_each(std::span<OutDatagram> batch) = 0;
};

// Datagrams handed to the kernel per sendmmsg call: the most one call takes (UIO_MAXIOV).
inline constexpr std::size_t kSendBatch = 1024;

// Datagrams taken from the kernel per recvmmsg call.
inline constexpr std::size_t kReceiveBatch = 32;

// The receive buffer a runtime socket asks for: a burst of thousands of peers logging in or out
// at once must fit, or the kernel drops what does not.
inline constexpr int kRuntimeReceiveBuffer = 8 * 1024 * 1024;

// Buffers and sender addresses for one batched read, reused from read to read. Slot i holds the
// i-th datagram of the last read: its bytes (cut to the slot size) and its sender.
class ReceiveBatch {
 public:
  // `count` slots of `slot_size` bytes each.
  ReceiveBatch(std::size_t slot_size, std::size_t count = kReceiveBatch);
  std::size_t capacity() const { return from_.size(); }
  std::span<const std::uint8_t> datagram(std::size_t i) const { return {slot(i), sizes_[i]}; }
  const Endpoint& from(std::size_t i) const { return from_[i]; }

 private:
  friend class UdpSocket;
  std::uint8_t* slot(std::size_t i) { return storage_.data() + i * slot_size_; }
  const std::uint8_t* slot(std::size_t i) const { return storage_.data() + i * slot_size_; }

  std::size_t slot_size_;
  std::vector<std::uint8_t> storage_;
  std::vector<Endpoint> from_;
  std::vector<std::size_t> sizes_;
};

class UdpSocket final : public DatagramWriter {
 public:
  UdpSocket() = default;
  ~UdpSocket() override { close(); }
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Opens a socket bound to `address` whose receive() waits at most `receive_timeout`.
  // A host of "0.0.0.0" listens on every IPv4 address; an empty host or "::" on every address
  // of both families (IPv4 peers then appear in their IPv4 form, see AddressText). Failure:
  // "listen udp <address>: <cause>", e.g. "listen udp 127.0.0.1:9: bind: address already in use".
  static Result<UdpSocket> bind(std::string_view address,
                                std::chrono::milliseconds receive_timeout = std::chrono::milliseconds(500));

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // The address the socket is bound to (with the port the kernel chose for port 0).
  Endpoint local_endpoint() const;

  // Reads one datagram into `buffer` (a longer one is cut to the buffer's size), waiting at
  // most the receive timeout. Errors: resource_unavailable_try_again on the deadline, or the
  // socket's error. Interrupted reads are retried.
  std::expected<std::size_t, std::errc> receive(std::span<std::uint8_t> buffer, Endpoint& from);

  // Reads the datagrams that are queued, at most the batch's capacity, waiting at most the
  // receive timeout for the first one only; returns how many were read. Errors as receive().
  std::expected<std::size_t, std::errc> receive_batch(ReceiveBatch& batch);

  // Asks the kernel for a receive buffer of `bytes` (beyond the system's limit where the
  // process may, else up to it) and returns the size granted, as the kernel reports it (Linux
  // reports twice the usable size it books). Failure: the socket's error.
  std::expected<int, std::errc> request_receive_buffer(int bytes);

  // Writes one datagram; true when the kernel accepted it.
  bool send_to(std::span<const std::uint8_t> data, const Endpoint& to);

  // sendmmsg in runs of kSendBatch; see DatagramWriter.
  std::size_t send_each(std::span<OutDatagram> batch) override;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvanta::net
