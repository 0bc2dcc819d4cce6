// What a hostile sender can try against a QELB instance with a passphrase: hold the session cap
// with sessions that never give it (kept "alive" by pings), or guess it at full speed. Packets
// are handed to the runtime as its readers hand them, on a ManualClock.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modes/frame/session_table.hpp"
#include "modes/qelb/runtime.hpp"
#include "qelb_client.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::qelb {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::string_view kPass = "room-passphrase-7";

// Replies to UDP sessions, recorded.
class Replies : public net::DatagramWriter {
 public:
  std::vector<Wire> written;
  std::size_t send_each(std::span<net::OutDatagram> batch) override {
    for (auto& d : batch) {
      d.sent = true;
      written.emplace_back(d.data, d.data + d.size);
    }
    return batch.size();
  }
};

// A stream connection as its reader would hand it over: records what is written and whether
// the runtime ended it.
class RecordedConn : public Conn {
 public:
  std::vector<Wire> written;
  bool closed = false;
  bool send_packet(Bytes packet) override {
    written.emplace_back(packet.begin(), packet.end());
    return !closed;
  }
  void close() override { closed = true; }
};

std::vector<Wire> just(Wire w) { return {std::move(w)}; }

net::Endpoint host(std::uint32_t i, std::uint16_t port = 43000) { return net::Endpoint::ipv4(0x0A000000u + i, port); }

class QELBAdmissionTest : public ::testing::Test {
 protected:
  QELBAdmissionTest() : rt_(log_.logger(), config(), clock_) {}

  static Config config() {
    Config c;
    c.udp_listen_addr = "127.0.0.1:0";
    c.tcp_listen_addr = "127.0.0.1:0";
    c.name = "CORKA";
    c.shared_passphrase = std::string(kPass);
    return c;
  }

  // One UDP packet from `from`; what it was answered.
  std::vector<Wire> send(const Wire& p, const net::Endpoint& from) {
    out_.written.clear();
    rt_.handle_packet(Transport::udp, from, nullptr, Bytes(p.data(), p.size()), out_);
    return out_.written;
  }
  frame::Counters counters() const { return rt_.snapshot().stats.counters; }
  std::size_t clients() const { return rt_.snapshot().client_count; }

  ManualClock clock_;
  testing::CapturedLog log_;
  Runtime rt_;
  Replies out_;
};

TEST_F(QELBAdmissionTest, SessionsWithoutThePassphraseEndWithTheirWindowWhateverTheySend) {
  // A pending stream session first, over a connection of its own, then UDP ones to the cap.
  auto conn = std::make_shared<RecordedConn>();
  const Wire hello = connect();
  rt_.handle_packet(Transport::tcp, host(70000), conn, Bytes(hello.data(), hello.size()), out_);
  EXPECT_EQ(conn->written, just(ack()));
  for (std::uint32_t i = 1; i < frame::kMaxSessions; ++i) ASSERT_EQ(send(connect(), host(i)), just(ack()));
  ASSERT_EQ(clients(), frame::kMaxSessions);

  // Every kind of packet a pending session may send is answered as before, and none of them
  // keeps it: pings, pongs, a repeated Connect, voice and wrong guesses.
  for (int round = 0; round < 3; ++round) {
    clock_.advance(7s);
    for (std::uint32_t i = 1; i < frame::kMaxSessions; i += 256) {
      EXPECT_EQ(send(pkt(PacketType::Ping), host(i)), just(ping_answer()));
      EXPECT_TRUE(send(pkt(PacketType::Pong), host(i)).empty());
      EXPECT_EQ(send(connect(), host(i)), just(ack()));
      EXPECT_EQ(send(voice(), host(i)), just(auth_required()));
    }
    rt_.run_cleanup();
    if (round < 2) {
      ASSERT_EQ(clients(), frame::kMaxSessions) << "still inside the admission window";
    }
  }
  EXPECT_EQ(clients(), 0u);
  EXPECT_TRUE(conn->closed) << "the pending stream session's connection is ended";
  EXPECT_EQ(counters().session_timeouts, frame::kMaxSessions);
  EXPECT_EQ(counters().disconnects, 0u);
  EXPECT_EQ(send(connect(), host(99999)), just(ack())) << "a real client gets in again";
}

// When every place is taken, a newcomer's Connect takes the place of the oldest session still
// waiting for the passphrase, on any transport (a stream session's connection is ended with
// it); a repeated Connect does not make a session younger, and admitted sessions keep their
// places.
TEST_F(QELBAdmissionTest, ANewcomerToAFullCapTakesThePlaceOfTheOldestPendingSession) {
  auto conn = std::make_shared<RecordedConn>();
  const Wire hello = connect();
  rt_.handle_packet(Transport::tcp, host(0), conn, Bytes(hello.data(), hello.size()), out_);
  ASSERT_EQ(conn->written, just(ack()));
  for (std::uint32_t i = 1; i < frame::kMaxSessions; ++i) {
    clock_.advance(1ms);
    ASSERT_EQ(send(connect(), host(i)), just(ack()));
  }
  ASSERT_EQ(send(auth(kPass), host(1)), just(ack()));
  ASSERT_EQ(send(connect(), host(2)), just(ack()));  // keeps its first window

  EXPECT_EQ(send(connect(), host(90000)), just(ack())) << "the newcomer is answered";
  EXPECT_TRUE(conn->closed) << "the oldest, a stream session, gave way and its connection ends";
  rt_.end_stream_connection(Transport::tcp, host(0), conn.get());
  EXPECT_EQ(send(connect(), host(90001)), just(ack()));
  EXPECT_TRUE(send(auth(kPass), host(2)).empty()) << "then the next oldest; the admitted one stays";
  EXPECT_EQ(send(pkt(PacketType::Ping), host(1)), just(ping_answer()));
  EXPECT_EQ(send(pkt(PacketType::Ping), host(3)), just(ping_answer()));
  EXPECT_EQ(clients(), frame::kMaxSessions);
  EXPECT_EQ(counters().session_timeouts, 2u);
  EXPECT_EQ(counters().disconnects, 0u) << "the ended connection had no session left";

  // The newcomer gives the passphrase while thousands more arrive; it is never displaced.
  ASSERT_EQ(send(auth(kPass), host(90000)), just(ack()));
  for (std::uint32_t i = 100000; i < 100000 + 2 * frame::kMaxSessions; ++i) {
    ASSERT_EQ(send(connect(), host(i)), just(ack()));
  }
  EXPECT_EQ(send(pkt(PacketType::Ping), host(90000)), just(ping_answer()));
  EXPECT_EQ(send(pkt(PacketType::Ping), host(1)), just(ping_answer()));
  EXPECT_EQ(clients(), frame::kMaxSessions);
}

// A cap whose every place is held by an admitted session turns a newcomer away silently, as it
// always did; its sessions are still served.
TEST_F(QELBAdmissionTest, AFullCapOfAdmittedSessionsDropsANewcomer) {
  for (std::uint32_t i = 0; i < frame::kMaxSessions; ++i) {
    ASSERT_EQ(send(connect(), host(i)), just(ack()));
    ASSERT_EQ(send(auth(kPass), host(i)), just(ack()));
  }
  const std::uint64_t connects = counters().connects;
  EXPECT_TRUE(send(connect(), host(90000)).empty());
  EXPECT_EQ(counters().connects, connects);
  EXPECT_EQ(clients(), frame::kMaxSessions);
  EXPECT_EQ(send(connect(), host(9)), just(ack())) << "a known session is answered";
}

TEST_F(QELBAdmissionTest, AdmittedSessionsAreKeptAliveByPings) {
  ASSERT_EQ(send(connect(), host(5)), just(ack()));
  ASSERT_EQ(send(auth(kPass), host(5)), just(ack()));
  for (int i = 0; i < 20; ++i) {
    clock_.advance(10s);
    ASSERT_EQ(send(pkt(PacketType::Ping), host(5)), just(ping_answer()));
    rt_.run_cleanup();
  }
  EXPECT_EQ(clients(), 1u);
  EXPECT_EQ(counters().session_timeouts, 0u);
}

TEST_F(QELBAdmissionTest, AWrongPassphraseBacksTheHostOff) {
  ASSERT_EQ(send(connect(), host(1, 1000)), just(ack()));
  ASSERT_EQ(send(connect(), host(1, 1001)), just(ack()));
  ASSERT_EQ(send(connect(), host(2)), just(ack()));
  EXPECT_EQ(send(auth("guess"), host(1, 1000)), just(auth_failed()));
  // The right passphrase from the same host, on this port or another, is refused until the
  // back-off is over; other hosts are not affected.
  EXPECT_EQ(send(auth(kPass), host(1, 1000)), just(auth_failed()));
  EXPECT_EQ(send(auth(kPass), host(1, 1001)), just(auth_failed()));
  EXPECT_EQ(send(auth(kPass), host(2)), just(ack()));

  // Guessing at full speed from many sockets of the host: not one guess is taken, the right
  // one included.
  std::size_t admitted = 0;
  for (std::uint16_t port = 2000; port < 4000; ++port) {
    send(connect(), host(1, port));
    admitted += send(auth(port == 3999 ? kPass : "guess"), host(1, port)) == just(ack());
  }
  EXPECT_EQ(admitted, 0u);
  EXPECT_EQ(counters().auth_rejects, 2003u);

  clock_.advance(1s);
  EXPECT_EQ(send(auth(kPass), host(1, 1000)), just(ack())) << "after the back-off the host may try again";
  // A client that knows the passphrase is never delayed.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(send(connect(), host(3, static_cast<std::uint16_t>(5000 + i))), just(ack()));
    ASSERT_EQ(send(auth(kPass), host(3, static_cast<std::uint16_t>(5000 + i))), just(ack()));
  }
}

}  // namespace
}  // namespace corvanta::qelb
