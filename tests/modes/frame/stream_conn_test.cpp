// StreamConn over a real socket pair: whole messages, and what a write that cannot finish does.

#include "modes/frame/stream_conn.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace corvanta::frame {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    conn = std::make_unique<StreamConn>(fds[0], net::Endpoint());
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
  // Reads what is there until the writer's end shows (0) or nothing comes for `wait`.
  std::size_t drain_until_end(std::chrono::milliseconds wait) {
    std::size_t total = 0;
    std::uint8_t buf[65536];
    pollfd p{peer, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
    return SIZE_MAX;  // no end of stream seen
  }
  std::unique_ptr<StreamConn> conn;
  int peer = -1;
};

iovec part(std::vector<std::uint8_t>& b) { return iovec{b.data(), b.size()}; }

TEST(StreamConnTest, WholeMessageFromSeveralParts) {
  Pair p;
  std::vector<std::uint8_t> a{0x00, 0x03}, b{'a', 'b', 'c'};
  const iovec parts[] = {part(a), part(b)};
  ASSERT_TRUE(p.conn->write_all(parts));
  std::uint8_t got[5];
  ASSERT_EQ(::recv(p.peer, got, sizeof got, MSG_WAITALL), 5);
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 5), (std::vector<std::uint8_t>{0, 3, 'a', 'b', 'c'}));
  EXPECT_FALSE(p.conn->woken());
}

TEST(StreamConnTest, WriteThatStopsPartWayEndsTheConnection) {
  Pair p;
  // Far more than both socket buffers hold, to a peer that does not read: part goes out, the
  // rest runs into the deadline.
  std::vector<std::uint8_t> big(1 << 20, 0x5a);
  const iovec parts[] = {part(big)};
  EXPECT_FALSE(p.conn->write_all(parts, 100ms));
  EXPECT_TRUE(p.conn->woken());
  // The peer gets what was written, then the end of the stream: never a later message glued
  // onto the half-written one.
  const std::size_t got = p.drain_until_end(1000ms);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, big.size());
  std::vector<std::uint8_t> next{1, 2};
  const iovec more[] = {part(next)};
  EXPECT_FALSE(p.conn->write_all(more, 100ms));
}

TEST(StreamConnTest, WriteThatSendsNothingKeepsTheConnection) {
  Pair p;
  std::vector<std::uint8_t> chunk(512, 1);
  std::size_t filled = 0;
  // Fill the buffers to the brim at a message boundary.
  while (true) {
    const iovec one[] = {part(chunk)};
    if (!p.conn->write_all(one, 20ms)) break;
    filled += chunk.size();
  }
  // The last failed write may have sent part of its chunk; if it did, the connection is gone,
  // and that is the other test. Here only the case that sent nothing matters.
  if (p.conn->woken()) GTEST_SKIP() << "the buffers filled mid-message";
  std::vector<std::uint8_t> small{7};
  const iovec parts[] = {part(small)};
  EXPECT_FALSE(p.conn->write_all(parts, 50ms));
  EXPECT_FALSE(p.conn->woken());
  EXPECT_GT(filled, 0u);
}

TEST(StreamConnTest, WakeEndsTheReaderWithoutClosingTheDescriptor) {
  Pair p;
  std::size_t read_result = 99;
  std::thread reader([&] {
    std::uint8_t buf[16];
    auto n = p.conn->read(buf);
    read_result = n ? *n : 98;
    p.conn->close();  // the reader closes its own descriptor
  });
  std::this_thread::sleep_for(20ms);
  p.conn->wake();
  reader.join();
  EXPECT_EQ(read_result, 0u);
  EXPECT_TRUE(p.conn->woken());
  p.conn->wake();  // after close: does nothing
  std::vector<std::uint8_t> b{1};
  const iovec parts[] = {part(b)};
  EXPECT_FALSE(p.conn->write_all(parts, 10ms));
}

}  // namespace
}  // namespace corvanta::frame
