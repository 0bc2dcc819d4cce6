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

// Logins that never send their key: pinging and asking again for a challenge (each answered
// with a fresh salt) keep none of them past 20 s from its first RPTL.
TEST_F(DMRAbuseTest, UnfinishedLoginsEndTwentySecondsAfterTheirFirstRPTLWhateverTheySend) {
  for (std::uint32_t i = 0; i < frame::kMaxSessions; ++i) ASSERT_TRUE(challenge(i, host(i)));
  ASSERT_EQ(rt_.snapshot().client_count, frame::kMaxSessions);

  for (int round = 0; round < 3; ++round) {
    clock_.advance(7s);
    for (std::uint32_t i = 0; i < frame::kMaxSessions; i += 512) {
      EXPECT_EQ(send(ping(i), host(i)), (Replies{pong(i)}));
      // Inside the window; an RPTL after it would start a new login.
      if (round < 2) {
        EXPECT_TRUE(challenge(i, host(i))) << "a repeated RPTL still gets a fresh salt";
      }
    }
    rt_.run_cleanup();
    if (round < 2) {
      ASSERT_EQ(rt_.snapshot().client_count, frame::kMaxSessions) << "still inside the key window";
    }
  }
  auto snap = rt_.snapshot();
  EXPECT_EQ(snap.client_count, 0u);
  EXPECT_EQ(snap.stats.counters.session_timeouts, frame::kMaxSessions);
}

// The key window of one login, as RPTLs repeat: every RPTL gets a fresh salt and the key is
// checked against the latest, but only until 20 s after the login's first RPTL. A login that is
// over (authenticated, or past its window) starts a new one with the next RPTL.
TEST_F(DMRAbuseTest, RepeatedRPTLsGetFreshSaltsButNotMoreTime) {
  enum class Do { rptl, key_latest, key_first, cleanup };
  struct Step {
    std::chrono::seconds at;
    Do what;
    bool accepted;  // key: answered with an ACK; cleanup: the session is still there
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the latest salt until the window ends", {{0s, Do::rptl, true}, {15s, Do::rptl, true}, {20s, Do::key_latest, true}}},
      {"not past the first RPTL's window", {{0s, Do::rptl, true}, {15s, Do::rptl, true}, {21s, Do::key_latest, false}}},
      {"the cleanup ends it then", {{0s, Do::rptl, true}, {15s, Do::rptl, true}, {21s, Do::cleanup, false}}},
      {"an earlier salt is spent", {{0s, Do::rptl, true}, {5s, Do::rptl, true}, {6s, Do::key_first, false}}},
      {"past its window an RPTL starts a new login",
       {{0s, Do::rptl, true}, {21s, Do::rptl, true}, {40s, Do::cleanup, true}, {41s, Do::key_latest, true}}},
      {"an authenticated peer's RPTL starts a new login",
       {{0s, Do::rptl, true}, {1s, Do::key_latest, true}, {30s, Do::rptl, true}, {50s, Do::key_latest, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Runtime rt(log_.logger(), reflector_config("127.0.0.1:0", "CORKA", 7, kPassword), clock);
    MemoryWriter out;
    const net::Endpoint from = host(1);
    std::optional<Salt> first, latest;
    auto elapsed = 0s;
    for (const Step& step : c.steps) {
      clock.advance(step.at - elapsed);
      elapsed = step.at;
      out.written.clear();
      switch (step.what) {
        case Do::rptl:
          rt.handle_datagram(rptl(1), from, out);
          ASSERT_EQ(out.written.size(), 1u);
          ASSERT_TRUE(starts_with(out.written[0], "RPTACK"));
          latest.emplace();
          std::copy(out.written[0].begin() + 6, out.written[0].end(), latest->begin());
          if (!first) first = latest;
          break;
        case Do::key_latest:
        case Do::key_first:
          rt.handle_datagram(rptk(1, *AuthDigest(kPassword, *(step.what == Do::key_first ? first : latest))), from, out);
          EXPECT_EQ(out.written, step.accepted ? Replies{ack(1)} : Replies{nak()}) << "at " << step.at.count() << " s";
          break;
        case Do::cleanup:
          rt.run_cleanup();
          EXPECT_EQ(rt.snapshot().client_count, step.accepted ? 1u : 0u) << "at " << step.at.count() << " s";
          break;
      }
    }
  }
}

// When every place is taken, a newcomer's RPTL takes the place of the oldest login still waiting
// for its key (the one whose first RPTL came first); authenticated peers keep theirs.
TEST_F(DMRAbuseTest, ANewcomerToAFullTableTakesThePlaceOfTheOldestUnfinishedLogin) {
  std::vector<Salt> salts;
  for (std::uint32_t i = 0; i < frame::kMaxSessions; ++i) {
    auto salt = challenge(i, host(i));
    ASSERT_TRUE(salt);
    salts.push_back(*salt);
    clock_.advance(1ms);
  }
  ASSERT_EQ(send(rptk(1, *AuthDigest(kPassword, salts[1])), host(1)), (Replies{ack(1)}));
  ASSERT_TRUE(challenge(2, host(2))) << "a repeated RPTL keeps its place among the oldest";

  auto newcomer = challenge(90000, host(90000));
  ASSERT_TRUE(newcomer) << "the newcomer is answered";
  EXPECT_EQ(rt_.snapshot().client_count, frame::kMaxSessions);
  EXPECT_EQ(send(ping(0), host(0)), (Replies{nak()})) << "the oldest unfinished login gave way";
  ASSERT_TRUE(challenge(90001, host(90001)));
  EXPECT_EQ(send(ping(2), host(2)), (Replies{nak()})) << "then the next oldest; the authenticated one stays";
  EXPECT_EQ(send(ping(1), host(1)), (Replies{pong(1)}));
  EXPECT_EQ(send(ping(3), host(3)), (Replies{pong(3)}));
  EXPECT_EQ(rt_.snapshot().stats.counters.session_timeouts, 2u);

  // The newcomer finishes its login while thousands more arrive; it is never displaced.
  ASSERT_EQ(send(rptk(90000, *AuthDigest(kPassword, *newcomer)), host(90000)), (Replies{ack(90000)}));
  for (std::uint32_t i = 100000; i < 100000 + 2 * frame::kMaxSessions; ++i) ASSERT_TRUE(challenge(i, host(i)));
  EXPECT_EQ(send(ping(90000), host(90000)), (Replies{pong(90000)}));
  EXPECT_EQ(send(ping(1), host(1)), (Replies{pong(1)}));
  EXPECT_EQ(rt_.snapshot().client_count, frame::kMaxSessions);
}

// A table whose every place is held by an authenticated peer turns a newcomer away silently, as
// it always did; its peers are still served, their RPTLs included.
TEST_F(DMRAbuseTest, AFullTableOfAuthenticatedPeersDropsANewcomer) {
  for (std::uint32_t i = 0; i < frame::kMaxSessions; ++i) {
    auto salt = challenge(i, host(i));
    ASSERT_TRUE(salt);
    ASSERT_EQ(send(rptk(i, *AuthDigest(kPassword, *salt)), host(i)), (Replies{ack(i)}));
  }
  const std::uint64_t connects = rt_.snapshot().stats.counters.connects;
  EXPECT_TRUE(send(rptl(90000), host(90000)).empty());
  EXPECT_EQ(rt_.snapshot().stats.counters.connects, connects);
  EXPECT_EQ(send(ping(9), host(9)), (Replies{pong(9)}));
  EXPECT_TRUE(challenge(9, host(9))) << "a known peer logging in again is answered";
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
