/*
 * Exercises the UDP socket over loopback: binding, single sends and receives, and the batched
 * forms of both. Sockets bind to port 0 and are then addressed through local_endpoint, so tests
 * need no fixed ports. Receives end at the deadline given to bind, which turns a lost datagram
 * into a failed assertion instead of a hang. The batch tests go past one batch's capacity to cover
 * the seams between runs.
 */
#include "net/udp_socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanta::net {
namespace {

using namespace std::chrono_literals;

// The timeout is the deadline for receives on this socket. The socket is moved out of the result,
// so the caller owns it.
UdpSocket bound(std::chrono::milliseconds timeout = 1000ms) {
  auto s = UdpSocket::bind("127.0.0.1:0", timeout);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(UdpSocketTest, BindsToAnEphemeralPortAndExchangesDatagrams) {
  UdpSocket a = bound();
  UdpSocket b = bound();
  Endpoint a_addr = a.local_endpoint();
  ASSERT_EQ(a_addr.family(), AF_INET);
  // The kernel replaced port 0 with a real one, and local_endpoint must report that.
  EXPECT_NE(a_addr.port(), 0);

  auto msg = bytes("RPTPING");
  ASSERT_TRUE(b.send_to(msg, a_addr));
  std::array<std::uint8_t, 64> buf{};
  Endpoint from;
  auto n = a.receive(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "RPTPING");
  EXPECT_EQ(from, b.local_endpoint());
}

TEST(UdpSocketTest, ReceiveHonoursItsDeadlineAndCutsLongDatagrams) {
  UdpSocket a = bound(60ms);
  std::array<std::uint8_t, 4> small{};
  Endpoint from;
  auto t0 = std::chrono::steady_clock::now();
  auto r = a.receive(small, from);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::resource_unavailable_try_again);
  // The lower bound leaves 10 ms below the 60 ms deadline for timing tolerance, while the upper
  // one catches a wait that ignores it.
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 1000ms);

  UdpSocket b = bound();
  ASSERT_TRUE(b.send_to(bytes("0123456789"), a.local_endpoint()));
  auto n = a.receive(small, from);
  ASSERT_TRUE(n);
  // The count is what was stored, not the ten bytes sent; the rest of the datagram is lost.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(std::string(small.begin(), small.end()), "0123");
}

TEST(UdpSocketTest, BindFailureNamesTheAddressAndCause) {
  // This socket must stay alive through the second bind, or its port would be free again.
  UdpSocket taken = bound();
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto r = UdpSocket::bind(addr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen udp " + addr + ": bind: address already in use");

  auto bad = UdpSocket::bind("127.0.0.1");
  ASSERT_FALSE(bad);
  // The outer part names the address asked for and the inner part the cause. A syntax error quotes
  // the whole address, while a bad port below quotes just the port.
  EXPECT_EQ(bad.error().message(), "listen udp 127.0.0.1: address 127.0.0.1: missing port in address");

  // Never another port than the one asked for.
  auto wide = UdpSocket::bind("127.0.0.1:99999");
  ASSERT_FALSE(wide) << "bound to port " << wide->local_endpoint().port();
  EXPECT_EQ(wide.error().message(), "listen udp 127.0.0.1:99999: address 99999: invalid port");
  auto wide_any = UdpSocket::bind(":65536");
  ASSERT_FALSE(wide_any) << "bound to port " << wide_any->local_endpoint().port();
  EXPECT_EQ(wide_any.error().message(), "listen udp :65536: address 65536: invalid port");
}

TEST(UdpSocketTest, WildcardHostsListenOnEveryAddress) {
  for (const char* addr : {":0", "0.0.0.0:0", "[::]:0"}) {
    auto s = UdpSocket::bind(addr);
    ASSERT_TRUE(s) << addr << ": " << s.error().message();
    UdpSocket peer = bound();
    // Sending to an IPv4 address also reaches the [::] listener only if that socket is dual-stack.
    ASSERT_TRUE(peer.send_to(bytes("x"), Endpoint::loopback_v4(s->local_endpoint().port())));
    std::array<std::uint8_t, 8> buf{};
    Endpoint from;
    ASSERT_TRUE(s->receive(buf, from)) << addr;
    // The peer is known by its IPv4 key whichever family the listener has.
    EXPECT_EQ(to_text(from), to_text(peer.local_endpoint())) << addr;
  }
}

TEST(UdpSocketTest, SendEachWritesEveryTargetAndSkipsTheOnesItCannot) {
  UdpSocket sender = bound();
  // Enough receivers that none of their queues overflows at the system's default size.
  constexpr std::size_t kReceivers = 32;
  std::vector<UdpSocket> receivers;
  for (std::size_t i = 0; i < kReceivers; ++i) receivers.push_back(bound());

  // More than one sendmmsg run, with targets that cannot be written in the middle.
  const std::size_t total = kSendBatch * 2 + 5;
  std::vector<Endpoint> targets;
  // Targets go round the receivers: with 32 of them, datagrams 0, 32 and 64 reach the first.
  for (std::size_t i = 0; i < total; ++i) targets.push_back(receivers[i % kReceivers].local_endpoint());
  Endpoint nowhere;  // empty: never handed to the kernel
  std::vector<std::uint8_t> payload(total);
  std::vector<OutDatagram> batch;
  for (std::size_t i = 0; i < total; ++i) {
    payload[i] = static_cast<std::uint8_t>(i);
    // One bad target lies inside the first run and the other opens the second, so skipping is
    // tested in mid-run and at a boundary.
    bool broken = i == 3 || i == kSendBatch;
    // Each entry points into targets and payload. Both have their final size by now, so no
    // reallocation can leave these pointers dangling.
    batch.push_back(OutDatagram{broken ? &nowhere : &targets[i], &payload[i], 1, false});
  }
  EXPECT_EQ(sender.send_each(batch), total - 2);
  for (std::size_t i = 0; i < total; ++i) {
    bool broken = i == 3 || i == kSendBatch;
    EXPECT_EQ(batch[i].sent, !broken) << i;
  }

  std::vector<int> got;
  for (auto& r : receivers) {
    std::array<std::uint8_t, 4> buf{};
    Endpoint from;
    for (std::size_t k = 0; k < total; ++k) {
      // The pointer difference is this receiver's index, which selects the datagrams that were
      // addressed to it.
      if (k % kReceivers != static_cast<std::size_t>(&r - receivers.data())) continue;
      if (k == 3 || k == kSendBatch) continue;
      auto n = r.receive(buf, from);
      ASSERT_TRUE(n);
      EXPECT_EQ(buf[0], static_cast<std::uint8_t>(k)) << "in order";
      got.push_back(buf[0]);
    }
  }
  EXPECT_EQ(got.size(), total - 2);

  // A default-constructed socket has nothing bound; sending reports zero and leaves the entry
  // unsent.
  UdpSocket closed;
  OutDatagram one{&targets[0], payload.data(), 1, false};
  EXPECT_EQ(closed.send_each(std::span<OutDatagram>(&one, 1)), 0u);
  EXPECT_FALSE(one.sent);
}

TEST(UdpSocketTest, ReceiveBatchTakesWhatIsQueuedInOrderAndWaitsOnlyForTheFirst) {
  UdpSocket r = bound(200ms);
  UdpSocket a = bound();
  UdpSocket b = bound();
  // Nothing is read until all datagrams are sent, so the queue has to hold them at once.
  ASSERT_TRUE(r.request_receive_buffer(kRuntimeReceiveBuffer));
  const Endpoint to = r.local_endpoint();
  // More than one batch holds, from two senders, each cut to the slot size when longer.
  const std::size_t total = kReceiveBatch + 5;
  for (std::size_t i = 0; i < total; ++i) {
    std::string text = "datagram-" + std::to_string(i);
    ASSERT_TRUE((i % 2 ? b : a).send_to(bytes(text), to));
  }
  // The prefix takes nine bytes, so a 12-byte slot has room for three digits. The expected text
  // below gets the same cut.
  ReceiveBatch batch(12);
  std::vector<std::string> got;
  std::vector<Endpoint> senders;
  // A call may return fewer datagrams than are queued, so the loop counts what has arrived. At
  // least one per call guarantees progress.
  while (got.size() < total) {
    auto n = r.receive_batch(batch);
    ASSERT_TRUE(n) << "every datagram sent is queued";
    ASSERT_GE(*n, 1u);
    for (std::size_t i = 0; i < *n; ++i) {
      auto d = batch.datagram(i);
      // Text and sender are copied out because the next receive_batch call fills the same slots
      // again.
      got.emplace_back(d.begin(), d.end());
      senders.push_back(batch.from(i));
    }
  }
  for (std::size_t i = 0; i < total; ++i) {
    EXPECT_EQ(got[i], ("datagram-" + std::to_string(i)).substr(0, 12));
    EXPECT_EQ(senders[i], (i % 2 ? b : a).local_endpoint());
  }
  // Nothing queued: the deadline ends the wait.
  auto n = r.receive_batch(batch);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), std::errc::resource_unavailable_try_again);
}

}  // namespace
}  // namespace corvanta::net
