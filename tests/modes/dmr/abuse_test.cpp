// What a hostile sender on the internet can try against a DMR instance: hold the peer cap with
// logins it never finishes, guess the password, flood the log, or send a burst larger than a
// default socket buffer.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dmr_peer.hpp"
#include "modes/dmr/runtime.hpp"
#include "modes/frame/session_table.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::dmr {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "s3cret-reflector";
using Replies = std::vector<Packet>;

net::Endpoint host(std::uint32_t i, std::uint16_t port = 62031) { return net::Endpoint::ipv4(0x0A000000u + i, port); }

bool starts_with(const Packet& p, std::string_view tag) {
  return p.size() >= tag.size() && std::string_view(reinterpret_cast<const char*>(p.data()), tag.size()) == tag;
}

class DMRAbuseTest : public ::testing::Test {
 protected:
  DMRAbuseTest() : rt_(log_.logger(), reflector_config("127.0.0.1:0", "CORKA", 7, kPassword), clock_) {}

  // Handles one datagram and returns what it answered.
  std::vector<Packet> send(const Packet& p, const net::Endpoint& from) {
    out_.written.clear();
    rt_.handle_datagram(p, from, out_);
    return out_.written;
  }
  std::optional<Salt> challenge(std::uint32_t id, const net::Endpoint& from) {
    auto r = send(rptl(id), from);
    if (r.size() != 1 || !starts_with(r[0], "RPTACK") || r[0].size() != 10) return std::nullopt;
    Salt s;
    std::copy(r[0].begin() + 6, r[0].end(), s.begin());
    return s;
  }
  std::size_t records(std::string_view msg) const {
    std::size_t n = 0;
    for (const std::string& line : log_.lines()) n += nlohmann::json::parse(line)["msg"] == msg;
    return n;
  }

  ManualClock clock_;
  testing::CapturedLog log_;
  Runtime rt_;
  MemoryWriter out_;
};

TEST_F(DMRAbuseTest, UnfinishedLoginsEndWithTheirKeyWindowAndCannotHoldTheCap) {
  for (std::uint32_t i = 0; i < frame::kMaxSessions; ++i) ASSERT_TRUE(challenge(i, host(i)));
  ASSERT_EQ(rt_.snapshot().client_count, frame::kMaxSessions);
  EXPECT_TRUE(send(rptl(99999), host(99999)).empty()) << "the cap is full";

  // They keep pinging: every ping is answered, none keeps a login that never sent its key.
  for (int round = 0; round < 3; ++round) {
    clock_.advance(7s);
    for (std::uint32_t i = 0; i < frame::kMaxSessions; i += 512) EXPECT_EQ(send(ping(i), host(i)), (Replies{pong(i)}));
    rt_.run_cleanup();
    if (round < 2) {
      ASSERT_EQ(rt_.snapshot().client_count, frame::kMaxSessions) << "still inside the key window";
    }
  }
  auto snap = rt_.snapshot();
  EXPECT_EQ(snap.client_count, 0u);
  EXPECT_EQ(snap.stats.counters.session_timeouts, frame::kMaxSessions);
  EXPECT_TRUE(challenge(99999, host(99999))) << "a real hotspot gets in again";
}

TEST_F(DMRAbuseTest, AuthenticatedPeersAreKeptAliveByPings) {
  auto salt = challenge(5, host(5));
  ASSERT_TRUE(salt);
  ASSERT_EQ(send(rptk(5, *AuthDigest(kPassword, *salt)), host(5)), (Replies{ack(5)}));
  for (int i = 0; i < 20; ++i) {
    clock_.advance(10s);
    ASSERT_EQ(send(ping(5), host(5)), (Replies{pong(5)}));
    rt_.run_cleanup();
  }
  EXPECT_EQ(rt_.snapshot().client_count, 1u);
}

TEST_F(DMRAbuseTest, AWrongKeySpendsTheChallengeAndBacksTheHostOff) {
  auto salt = challenge(1, host(1, 1000));
  ASSERT_TRUE(salt);
  EXPECT_EQ(send(rptk(1, *AuthDigest("guess", *salt)), host(1, 1000)), (Replies{nak()}));
  EXPECT_EQ(rt_.snapshot().client_count, 0u) << "the unfinished login is over";
  // The right key on the spent challenge, then fresh challenges from the same host (any port):
  // all refused until the back-off is over.
  EXPECT_EQ(send(rptk(1, *AuthDigest(kPassword, *salt)), host(1, 1000)), (Replies{nak()}));
  EXPECT_EQ(send(rptl(1), host(1, 1000)), (Replies{nak()}));
  EXPECT_EQ(send(rptl(1), host(1, 1001)), (Replies{nak()}));
  EXPECT_TRUE(challenge(2, host(2))) << "other hosts are not affected";

  // Guessing at full speed without waiting gets no further challenge at all.
  std::size_t challenges = 0;
  for (int i = 0; i < 2000; ++i) challenges += challenge(1, host(1, static_cast<std::uint16_t>(2000 + i))).has_value();
  EXPECT_EQ(challenges, 0u);

  clock_.advance(1s);
  salt = challenge(1, host(1, 1000));
  ASSERT_TRUE(salt) << "after the back-off the host may try again";
  EXPECT_EQ(send(rptk(1, *AuthDigest(kPassword, *salt)), host(1, 1000)), (Replies{ack(1)}));
}

TEST_F(DMRAbuseTest, JunkIsCountedWhollyButLoggedOnlyAFewTimesASecond) {
  for (int i = 0; i < 1000; ++i) send(bytes("JUNK-DATAGRAM"), host(3));
  EXPECT_EQ(rt_.snapshot().stats.counters.parse_errors, 1000u);
  const std::size_t first = records("dmr parse error");
  EXPECT_GE(first, 1u);
  EXPECT_LE(first, 10u);
  EXPECT_EQ(records("dmr log records left out"), 0u);

  clock_.advance(1s);
  send(bytes("JUNK-DATAGRAM"), host(3));
  // The next window starts with one line saying how many were left out, then the record.
  const auto lines = log_.lines();
  ASSERT_GE(lines.size(), 2u);
  auto summary = nlohmann::json::parse(lines[lines.size() - 2]);
  EXPECT_EQ(summary["msg"], "dmr log records left out");
  EXPECT_EQ(summary["count"], 1000u - first);
  EXPECT_EQ(nlohmann::json::parse(lines.back())["msg"], "dmr parse error");
}

// A burst from thousands of peers at once (everyone logging in after the reflector restarts,
// or a network dropping them all) must be handled whole, not lost in the socket.
TEST(DMRBurstTest, ThousandsOfLoginsAndLogoutsAtOnceAreHandledWhole) {
  testing::CapturedLog log;
  Runtime rt(log.logger(), reflector_config("127.0.0.1:0", "CORKA", 7, kPassword));
  ASSERT_TRUE(rt.start());
  const net::Endpoint server = rt.local_endpoint();
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (std::uint32_t i = 0; i < frame::kMaxSessions; ++i) peers.push_back(std::make_unique<TestPeer>(server, i + 1));

  for (auto& p : peers) p->send(rptl(p->id()));
  std::size_t answered = 0;
  for (auto& p : peers) answered += p->recv().has_value();
  EXPECT_EQ(answered, peers.size());
  EXPECT_EQ(rt.snapshot().client_count, peers.size());

  for (auto& p : peers) p->send(rptcl(p->id()));
  answered = 0;
  for (auto& p : peers) answered += p->recv() == ack(p->id());
  EXPECT_EQ(answered, peers.size());
  EXPECT_EQ(rt.snapshot().client_count, 0u);
  EXPECT_TRUE(rt.stop());
}

}  // namespace
}  // namespace corvanta::dmr
