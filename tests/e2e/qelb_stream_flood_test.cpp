// The server binary under floods of QELB stream connections that never authenticate: silent TCP
// connections from several addresses (more than an address may hold), and TLS, WebSocket and
// secure WebSocket connections through their handshake and upgrade and then silent. All the
// while a real client on another address links on each transport in turn and must be admitted
// within 3 s every time; the flood is closed by the server when its 20 s are over, and the
// server's threads go with it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stream_flood.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPerAddress = 32;  // connections one address may hold before it links

TEST(QELBStreamFloodTest, ConnectionsThatNeverLinkKeepNoRealClientOut) {
  testing::TempDir dir;
  testing::FloodServer server(CORVANTA_BINARY, dir.path());
  ASSERT_EQ(server.error(), "");
  const pid_t pid = server.pid();
  const auto before = FiguresOf(pid);
  ASSERT_TRUE(before);
  ClientTls tls;

  // The real client, from 127.0.0.9, over each transport in turn for as long as the flood lasts.
  Prober prober(server, LoopbackHost(9), tls, 100ms);

  // Silent TCP connections, 40 from each of six addresses taken in turn: the first 32 of each
  // are kept, each later one is closed at once.
  constexpr std::uint32_t kTcpHosts = 6;
  constexpr std::size_t kTcpEach = 40;
  std::vector<int> tcp =
      OpenSilentFlood(StreamKind::tcp, StreamPort(server, StreamKind::tcp), 2, kTcpHosts, kTcpHosts * kTcpEach, tls);
  const auto over_cap = [&](std::size_t i) { return i / kTcpHosts >= kPerAddress; };
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (std::size_t i = 0; i < tcp.size(); ++i) {
          if (over_cap(i) && !ClosedByServer(tcp[i])) return false;
        }
        return true;
      },
      5000ms))
      << "connections over an address's share are closed at once";
  for (std::size_t i = 0; i < tcp.size(); ++i) {
    if (!over_cap(i)) {
      EXPECT_FALSE(ClosedByServer(tcp[i])) << "kept, inside its window: " << i;
    }
  }

  // Handshakes and upgrades that are then left silent, 32 from each of three more addresses per
  // transport.
  std::vector<int> flood = tcp;
  std::uint32_t host = 20;
  for (StreamKind k : {StreamKind::tls, StreamKind::ws, StreamKind::wss}) {
    std::vector<int> fds = OpenSilentFlood(k, StreamPort(server, k), host, 3, 3 * kPerAddress, tls);
    host += 3;
    for (int fd : fds) EXPECT_GE(fd, 0) << KindName(k) << ": through its handshake";
    flood.insert(flood.end(), fds.begin(), fds.end());
  }

  // Each is closed when its 20 s are over, whatever it completed.
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (int fd : flood) {
          if (fd >= 0 && !ClosedByServer(fd)) return false;
        }
        return true;
      },
      40000ms))
      << "the flood outlived its window";
  prober.stop();
  for (int fd : flood) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_GE(prober.tried(), 8u);
  EXPECT_TRUE(prober.refused().empty()) << prober.refused().size() << " of " << prober.tried()
                                        << " tries, first " << prober.refused().front();

  // The readers of the flood have ended: the server is back to its threads before it.
  EXPECT_TRUE(testing::eventually([&] { return FiguresOf(pid)->threads <= before->threads; }, 10000ms))
      << FiguresOf(pid)->threads << " threads, " << before->threads << " before the flood";
  // And it still serves.
  const std::uint16_t tcp_port = StreamPort(server, StreamKind::tcp);
  EXPECT_TRUE(LinkAndAuthenticate(StreamKind::tcp, tcp_port, LoopbackHost(2), tls, testing::FloodServer::kQELBPassphrase, 3000ms));
  EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace corvanta::e2e
