#include <gtest/gtest.h>

#include <string>

#include "modes/frame/session_table.hpp"
#include "modes/frame/stream_table.hpp"
#include "modes/frame/ticker.hpp"

namespace corvanta::frame {
namespace {

using namespace std::chrono_literals;

struct TestStream : StreamCore {};
struct TestSession : PeerCore {
  int tag = 0;
};

TEST(StreamTableTest, AdmissionFollowsTheStalenessRule) {
  ManualClock clock;
  Counters c;
  StreamTable<TestStream> t;

  // First frame of A starts stream 1.
  TestStream* s = t.admit("A", "peer-1", Instant::now(clock), c);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->id, 1u);
  EXPECT_EQ(s->frames, 1u);
  EXPECT_EQ(s->sender, "peer-1");
  EXPECT_EQ(c.stream_starts, 1u);

  // The holder continues; another sender is refused while the stream is fresh.
  clock.advance(2900ms);
  ASSERT_EQ(t.admit("A", "peer-1", Instant::now(clock), c), s);
  EXPECT_EQ(s->frames, 2u);
  clock.advance(2999ms);
  EXPECT_EQ(t.admit("A", "peer-2", Instant::now(clock), c), nullptr);
  EXPECT_EQ(s->frames, 2u);
  // Another key is independent.
  ASSERT_NE(t.admit("B", "peer-2", Instant::now(clock), c), nullptr);
  EXPECT_EQ(c.stream_starts, 2u);

  // Exactly 3 s after the holder's last frame the stream is stale: taken over, one end and
  // one start counted, next id.
  clock.advance(1ms);
  TestStream* taken = t.admit("A", "peer-2", Instant::now(clock), c);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->id, 3u);
  EXPECT_EQ(taken->sender, "peer-2");
  EXPECT_EQ(taken->frames, 1u);
  EXPECT_EQ(c.stream_ends, 1u);
  EXPECT_EQ(c.stream_starts, 3u);

  // A stale stream of the same sender also starts afresh.
  clock.advance(3s);
  TestStream* again = t.admit("A", "peer-2", Instant::now(clock), c);
  EXPECT_EQ(again->id, 4u);
  EXPECT_EQ(c.stream_ends, 2u);
}

TEST(StreamTableTest, EndsBySenderKeyAndStaleness) {
  ManualClock clock;
  Counters c;
  StreamTable<TestStream> t;
  t.admit("A", "p1", Instant::now(clock), c);
  t.admit("B", "p1", Instant::now(clock), c);
  t.admit("C", "p2", Instant::now(clock), c);
  EXPECT_EQ(t.end_for_sender("p1", c), 2u);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_FALSE(t.end("A", c));
  EXPECT_EQ(c.stream_ends, 2u);

  clock.advance(2s);
  t.admit("D", "p3", Instant::now(clock), c);
  clock.advance(1s);
  EXPECT_EQ(t.end_stale(clock.steady_now(), c), 1u);  // C is 3 s old, D only 1 s
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t.find("D"), nullptr);
  EXPECT_TRUE(t.end("D", c));
  EXPECT_EQ(c.stream_ends, 4u);
}

TEST(StreamTableTest, SortsById) {
  ManualClock clock;
  Counters c;
  StreamTable<TestStream> t;
  for (const char* k : {"Z", "A", "M"}) t.admit(k, k, Instant::now(clock), c);
  auto sorted = t.sorted_by_id();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0]->sender, "Z");
  EXPECT_EQ(sorted[2]->sender, "M");
}

TEST(SessionTableTest, CapAdmitsKnownPeersOnly) {
  SessionTable<TestSession> t;
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    std::string key = "10.0.0.1:" + std::to_string(i);
    ASSERT_TRUE(t.admits(key));
    t.put(key, TestSession{});
  }
  EXPECT_EQ(t.size(), kMaxSessions);
  EXPECT_FALSE(t.admits("10.0.0.2:1"));
  EXPECT_TRUE(t.admits("10.0.0.1:7"));
  TestSession replacement;
  replacement.tag = 9;
  t.put("10.0.0.1:7", replacement);
  EXPECT_EQ(t.size(), kMaxSessions);
  EXPECT_EQ(t.find("10.0.0.1:7")->tag, 9);
  EXPECT_TRUE(t.erase("10.0.0.1:7"));
  EXPECT_TRUE(t.admits("10.0.0.2:1"));
}

// A full table makes room from its pending sessions only, oldest window first; a session that
// begins a new window goes to the back, one that is admitted, replaced in place or erased keeps
// the order of the others intact.
TEST(SessionTableTest, AFullTableDisplacesTheOldestPendingSessionOnly) {
  SessionTable<TestSession> t;
  for (std::size_t i = 0; i < kMaxSessions; ++i) t.put("admitted:" + std::to_string(i), TestSession{});
  EXPECT_FALSE(t.admits("new:1")) << "every place admitted";
  auto no_one = [](std::string_view, TestSession&) { ADD_FAILURE() << "nothing may be displaced"; };
  EXPECT_FALSE(t.make_room("new:1", no_one));

  // Five places become pending, in this order of their windows: p1 p0 p2 p3 p4.
  for (const char* k : {"p1", "p0", "p2", "p3", "p4"}) {
    ASSERT_TRUE(t.erase("admitted:" + std::string(k + 1)));
    t.put(k, TestSession{});
    t.begin_pending(k);
  }
  ASSERT_EQ(t.size(), kMaxSessions);
  ASSERT_EQ(t.pending_count(), 5u);
  t.begin_pending("p1");  // a new window: now the newest
  t.mark_admitted("p2");
  TestSession replacement;
  replacement.tag = 7;
  t.put("p3", replacement);  // replaced in place: keeps its place
  EXPECT_TRUE(SessionTable<TestSession>::is_pending(*t.find("p3")));
  EXPECT_FALSE(SessionTable<TestSession>::is_pending(*t.find("p2")));

  std::vector<std::string> displaced;
  auto record = [&](std::string_view k, TestSession&) { displaced.emplace_back(k); };
  EXPECT_TRUE(t.admits("new:1"));
  EXPECT_TRUE(t.make_room("p4", record)) << "a known key needs no room";
  EXPECT_TRUE(displaced.empty());
  for (int i = 0; i < 4; ++i) {
    const std::string key = "new:" + std::to_string(i);
    ASSERT_TRUE(t.make_room(key, record));
    t.put(key, TestSession{});
  }
  EXPECT_EQ(displaced, (std::vector<std::string>{"p0", "p3", "p4", "p1"}));
  EXPECT_EQ(t.size(), kMaxSessions);
  EXPECT_EQ(t.pending_count(), 0u);
  EXPECT_FALSE(t.make_room("new:9", no_one)) << "the newcomers were not made pending";
  EXPECT_EQ(t.find("p2")->tag, 0) << "the admitted one stays";
}

// Expiry of pending sessions walks them from the oldest window and stops at the first one whose
// window is not over; an erased session leaves the order.
TEST(SessionTableTest, ExpiresPendingSessionsFromTheOldestWindowOn) {
  ManualClock clock;
  SessionTable<TestSession> t;
  for (const char* k : {"a", "b", "c", "d"}) {
    TestSession s;
    s.connected_at = Instant::now(clock);
    t.put(k, s);
    t.begin_pending(k);
    clock.advance(5s);
  }
  t.put("admitted", TestSession{});
  ASSERT_TRUE(t.erase("b"));
  std::vector<std::string> gone;
  auto over = [&](const TestSession& s) { return s.connected_at.at_least_before(clock.steady_now(), 10s); };
  EXPECT_EQ(t.expire_pending(over, [&](std::string_view k, TestSession&) { gone.emplace_back(k); }), 2u);
  EXPECT_EQ(gone, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.pending_count(), 1u);
  clock.advance(10s);
  EXPECT_EQ(t.expire_pending(over, [&](std::string_view k, TestSession&) { gone.emplace_back(k); }), 1u);
  EXPECT_NE(t.find("admitted"), nullptr);
}

TEST(SessionTableTest, ExpiresSilentPeersAndSortsByKey) {
  ManualClock clock;
  SessionTable<TestSession> t;
  TestSession s;
  s.last_seen_at = Instant::now(clock);
  t.put("b:1", s);
  t.put("a:1", s);
  clock.advance(60s);
  s.last_seen_at = Instant::now(clock);
  t.put("c:1", s);

  clock.advance(60s);  // a and b exactly 120 s silent
  std::vector<std::string> gone;
  EXPECT_EQ(t.expire_silent(clock.steady_now(), 120s, [&](std::string_view k, TestSession&) { gone.emplace_back(k); }),
            2u);
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"a:1", "b:1"}));
  t.put("A:1", s);
  auto sorted = t.sorted_by_key();
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(*sorted[0].first, "A:1");  // byte order: upper case first
  EXPECT_EQ(*sorted[1].first, "c:1");
}

TEST(TickerTest, FiresOncePerPeriodAndOnceWhenLate) {
  ManualClock clock;
  Ticker t(clock, 10s);
  EXPECT_FALSE(t.due());
  clock.advance(9999ms);
  EXPECT_FALSE(t.due());
  clock.advance(1ms);
  EXPECT_TRUE(t.due());
  EXPECT_FALSE(t.due());
  clock.advance(35s);  // three periods missed: served once
  EXPECT_TRUE(t.due());
  EXPECT_FALSE(t.due());
  clock.advance(5s);  // the next is due at the following multiple (50 s)
  EXPECT_TRUE(t.due());
}

}  // namespace
}  // namespace corvanta::frame
