// The parts of the public API that need no server: naming and paths, the token bucket and its
// sweep, the last-heard store and its bound, event framing, the stream schedule and the
// snapshot publisher (all on a ManualClock), and address masking.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.hpp"
#include "web/public_events.hpp"
#include "web/public_heard.hpp"
#include "web/public_naming.hpp"
#include "web/public_views.hpp"
#include "web/rate_limiter.hpp"

namespace corvanta::web {
namespace {

using namespace std::chrono_literals;

// Labels and values trim their input, then change case in opposite directions. Empty, blank and
// the literal "unknown" end up as one mode, so an instance without a mode still has a label and a
// usable path segment.
TEST(PublicNaming, ModeLabelsValuesAndNames) {
  struct Case {
    std::string_view in, label, value;
  };
  for (const Case& c : {Case{"dstar", "DSTAR", "dstar"}, Case{" M17", "M17", "m17"}, Case{"", "UNKNOWN", "unknown"},
                        Case{"  ", "UNKNOWN", "unknown"}, Case{"unknown", "UNKNOWN", "unknown"}}) {
    EXPECT_EQ(publicModeLabel(c.in), c.label) << c.in;
    EXPECT_EQ(publicModeValue(c.in), c.value) << c.in;
  }
  EXPECT_EQ(publicDisplayName("  Alpha One "), "Alpha One");
  EXPECT_EQ(publicDisplayName(" "), "(unnamed)");
  // The key trims and folds both parts, so spelling variants reach one instance. Folding must
  // cover letters beyond ASCII, as the Ø pair shows, and the mode must stay in the key, or two
  // modes using one name would collide.
  EXPECT_EQ(publicInstanceKey(" DMR", "Alpha "), publicInstanceKey("dmr", "alpha"));
  EXPECT_EQ(publicInstanceKey("dmr", "Øst"), publicInstanceKey("dmr", "øst"));
  EXPECT_NE(publicInstanceKey("dmr", "alpha"), publicInstanceKey("m17", "alpha"));
}

TEST(PublicNaming, PathsEscapeEachSegmentOnce) {
  EXPECT_EQ(publicAPIInstancePath("ysf", "Alpha One"), "/api/public/v1/instances/ysf/Alpha%20One");
  EXPECT_EQ(publicAPILivenessPath("ysf", "Alpha One"), "/api/public/v1/liveness/ysf/Alpha%20One");
  EXPECT_EQ(publicAPIInstancePath("unknown", "(unnamed)"), "/api/public/v1/instances/unknown/%28unnamed%29");
  // A raw slash would split the name into two segments and a raw question mark would begin a
  // query. The percent sign becomes %25 in the same single pass; a second pass would turn the %20
  // of a blank into %2520.
  EXPECT_EQ(publicAPIInstancePath("DMR", " a/b?c;d,e%f "), "/api/public/v1/instances/dmr/a%2Fb%3Fc%3Bd%2Ce%25f");
  EXPECT_EQ(escapePathSegment("-_.~$&+:=@"), "-_.~$&+:=@");
  // Escaping works on UTF-8 bytes, not characters: Ø is the two bytes C3 98 and so gives two
  // escapes.
  EXPECT_EQ(escapePathSegment("Ø"), "%C3%98");
}

// The flag of canonicalizeInstance is true when the second name differs from the first by more
// than case and outer blanks. The returned name is the second one, trimmed but with its own case,
// and an empty second name counts as no difference.
TEST(PublicNaming, CanonicalNamesAndStateClasses) {
  EXPECT_EQ(canonicalizeInstance("node1", "Node1"), (std::pair<std::string, bool>{"Node1", false}));
  EXPECT_EQ(canonicalizeInstance("node1", "m17-node1"), (std::pair<std::string, bool>{"m17-node1", true}));
  EXPECT_EQ(canonicalizeInstance("node1", ""), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(canonicalizeInstance("øst", " ØST "), (std::pair<std::string, bool>{"ØST", false}));
  EXPECT_EQ(publicStateClass("failed"), "err");
  EXPECT_EQ(publicStateClass("running"), "ok");
  // The state is matched exactly, without trimming or case folding, so "Running" and " running"
  // fall to warn.
  for (auto s : {"Running", "stopped", "disabled", "starting", "", " running"}) EXPECT_EQ(publicStateClass(s), "warn") << s;
}

// Rounding 7.999 s would give :08; both forms truncate to :07.
TEST(PublicNaming, TimeFormsDropTheFraction) {
  WallTime t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 5min + 7s + 999ms;
  EXPECT_EQ(publicTimeText(t), "2026-03-01T09:05:07Z");
  EXPECT_EQ(publicHeardTimeText(t), "2026-03-01 09:05:07 UTC");
}

// A bucket starts full with 20 tokens and gains 2 per second. Once it is empty, 500 ms gives back
// exactly one token, so one request passes and the next does not. An hour would give 7200, but the
// bucket is capped at 20.
TEST(RateLimiter, BurstThenSteadyRefill) {
  ManualClock clock;
  RateLimiter limiter(2.0, 20, clock);  // 120 per minute, burst 20
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.allow("192.0.2.1")) << i;
  EXPECT_FALSE(limiter.allow("192.0.2.1"));
  EXPECT_TRUE(limiter.allow("192.0.2.2")) << "every client has its own bucket";
  clock.advance(500ms);
  EXPECT_TRUE(limiter.allow("192.0.2.1"));
  EXPECT_FALSE(limiter.allow("192.0.2.1"));
  clock.advance(1h);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.allow("192.0.2.1")) << "refill stops at the burst";
  EXPECT_FALSE(limiter.allow("192.0.2.1"));
}

// The sweep runs inside allow and looks at the number of entries before the caller's own is added.
// That is why the first fresh client leaves the old entries in place and the second one clears
// them.
TEST(RateLimiter, SweepsIdleClientsOnlyAboveTheThresholdAndAtMostEvery30s) {
  ManualClock clock;
  RateLimiter limiter(1.0, 1, clock);
  for (std::size_t i = 0; i < RateLimiter::kSweepAbove; ++i) limiter.allow("idle-" + std::to_string(i));
  clock.advance(601s);
  limiter.allow("fresh-0");  // 4097 entries: not more than the threshold before this one
  EXPECT_EQ(limiter.clients(), RateLimiter::kSweepAbove + 1);
  limiter.allow("fresh-1");  // now above it: the idle ones go
  EXPECT_EQ(limiter.clients(), 2u);

  // A client refused again and again stays, since every request renews it, while the idle
  // ones go.
  for (std::size_t i = 0; i < RateLimiter::kSweepAbove; ++i) limiter.allow("idle2-" + std::to_string(i));
  // The 13 steps cover 650 s, long enough for the idle2 clients to expire, while busy is never
  // silent for more than 50 s. Each step is also longer than the 30 s pause between sweeps.
  for (int i = 0; i < 13; ++i) {
    clock.advance(50s);
    // After 50 s the bucket is back at its single token, so the first call takes it and the second
    // is refused.
    EXPECT_FALSE(limiter.allow("busy") && limiter.allow("busy"));
  }
  EXPECT_EQ(limiter.clients(), 1u) << "only the client that kept sending is left";
}

// A last_frame_at left at the zero WallTime stands for no frame. The store then uses the start
// time, or its own clock when the start is zero too.
PublicHeardStream Stream(std::uint64_t id, std::string callsign, WallTime start, WallTime last = {}) {
  PublicHeardStream s;
  s.id = id;
  s.callsign = std::move(callsign);
  s.started_at = start;
  s.last_frame_at = last;
  return s;
}

TEST(PublicHeard, RecordsEachStreamOnceNewestFirst) {
  ManualClock clock;
  PublicHeardStore store(clock);
  // Null and an empty list are different answers: a capture without streams creates no list for an
  // instance never heard, so callers must test the pointer before reading.
  EXPECT_EQ(store.get("dmr", "alpha"), nullptr);
  EXPECT_EQ(store.capture("dmr", "alpha", "dmr", {}), nullptr) << "never heard gives an absent list";
  WallTime t0 = clock.wall_now();
  auto a = Stream(1, " N0CALL ", t0, t0 + 1s);
  auto b = Stream(2, "W1AW", t0 + 2s);
  for (int i = 0; i < 10; ++i) store.capture("dmr", "alpha", "dmr", {a});
  // Stream a is already recorded under the same folded name, so only b is added, in front of it.
  auto list = store.capture("dmr", "Alpha ", "dmr", {a, b});
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].callsign, "W1AW") << "the later stream of one capture stands first";
  EXPECT_EQ((*list)[1].callsign, "N0CALL");
  EXPECT_EQ((*list)[1].timestamp, publicHeardTimeText(t0 + 1s));
  EXPECT_EQ((*list)[0].timestamp, publicHeardTimeText(t0 + 2s)) << "no last frame: the start time";
  EXPECT_EQ(store.capture("dmr", "ALPHA", "dmr", {})->size(), 2u) << "letter case shares one list";

  // A callsign that becomes known later is a second entry.
  auto c0 = Stream(3, "", t0 + 3s);
  // Same id and start as c0, so the callsign must be part of what marks a stream as seen. The
  // entry with the empty callsign stays, which makes 4.
  auto c1 = Stream(3, "K1ABC", t0 + 3s);
  store.capture("dmr", "alpha", "dmr", {c0});
  list = store.capture("dmr", "alpha", "dmr", {c1});
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].callsign, "K1ABC");
  EXPECT_EQ((*list)[1].callsign, "");

  // Neither start nor last frame: the time of the read.
  list = store.capture("ysf", "x", "ysf", {Stream(9, "A", WallTime{})});
  EXPECT_EQ((*list)[0].timestamp, publicHeardTimeText(clock.wall_now()));
}

// Ten rounds of 100 streams use ids 2 to 1001. The newest 200 are 802 to 1001, so S802 stands
// last. The long-lived entry is pushed out in the second round, when 200 newer ones stand before
// it.
TEST(PublicHeard, ListHolds200AndSeenKeysStayBounded) {
  ManualClock clock;
  PublicHeardStore store(clock);
  WallTime t0 = clock.wall_now();
  auto long_lived = Stream(1, "LONG", t0);
  std::uint64_t id = 2;
  PublicHeardList list;
  for (int round = 0; round < 10; ++round) {
    std::vector<PublicHeardStream> streams{long_lived};
    for (int i = 0; i < 100; ++i, ++id) streams.push_back(Stream(id, "S" + std::to_string(id), t0 + std::chrono::seconds(id)));
    list = store.capture("m17", "alpha", "m17", streams);
    // All rounds together take 20 s, less than kCurrentKeyTTL, so the first round's keys still
    // count below: 1000 short streams plus the long-lived one.
    clock.advance(2s);
  }
  ASSERT_EQ(list->size(), kPublicHeardLimit);
  EXPECT_EQ(list->back().callsign, "S802") << "the oldest fell off";
  // The long-lived stream, still reported, left the list but is never recorded again.
  list = store.capture("m17", "alpha", "m17", {long_lived});
  EXPECT_EQ(list->size(), kPublicHeardLimit);
  EXPECT_NE(list->front().callsign, "LONG");

  // Keys of ended streams that left the list are forgotten once no capture reports them.
  EXPECT_EQ(store.seen_keys("m17", "alpha"), 1001u) << "every stream reported within the last minute";
  clock.advance(PublicHeardStore::kCurrentKeyTTL + 1s);
  // Keys of streams still in the list are kept, as forgetting one could record that stream twice.
  // The long-lived key stays because this capture reports it, which gives 201.
  store.capture("m17", "alpha", "m17", {long_lived});
  EXPECT_EQ(store.seen_keys("m17", "alpha"), kPublicHeardLimit + 1);
}

// A raw line break would end the data line and cut the JSON short, so breaks must leave as
// escapes. Bytes that are not UTF-8 are replaced rather than making the event fail.
TEST(PublicEvents, SnapshotEventIsOneLineWhateverTheText) {
  nlohmann::ordered_json view;
  view["callsign"] = "N0\nCALL\r\u2028";
  view["name"] = std::string("bad \xff\xfe utf8 <b>");
  std::string ev = SnapshotEvent(view);
  ASSERT_TRUE(ev.starts_with("event: snapshot\ndata: {"));
  ASSERT_TRUE(ev.ends_with("}\n\n"));
  // The event line takes 16 characters and "data: " 6, so the JSON begins at 22; leaving out the
  // two closing newlines as well gives size minus 24. The searches below therefore cannot hit the
  // framing.
  std::string data = ev.substr(22, ev.size() - 24);
  EXPECT_EQ(data.find('\n'), std::string::npos);
  EXPECT_EQ(data.find('\r'), std::string::npos);
  EXPECT_NE(data.find("N0\\nCALL\\r\\u2028"), std::string::npos) << data;
  EXPECT_NE(data.find("\xEF\xBF\xBD"), std::string::npos) << "invalid bytes become U+FFFD";
  EXPECT_NE(data.find("\\u003cb\\u003e"), std::string::npos);
  // In an event stream a line starting with a colon is a comment, so a heartbeat causes traffic
  // without raising an event at the client.
  EXPECT_EQ(kSSEHeartbeat, ": heartbeat\n\n");
  EXPECT_EQ(kSSEHeartbeat.size(), 13u);
}

TEST(PublicEvents, ScheduleSendsEvery2sAndHeartbeatsEvery20s) {
  ManualClock clock;
  SSESchedule schedule(clock.steady_now(), SSETiming{});
  int snapshots = 0;
  std::vector<int> heartbeats_at;
  for (int ms = 100; ms <= 45000; ms += 100) {
    clock.advance(100ms);
    auto due = schedule.take(clock.steady_now());
    snapshots += due.snapshot;
    if (due.heartbeat) heartbeats_at.push_back(ms);
  }
  EXPECT_EQ(snapshots, 22);  // at 2, 4, ... 44 s
  EXPECT_EQ(heartbeats_at, (std::vector<int>{20000, 40000}));
  // The 23rd snapshot is due at 46 s, and the loop ends at 45 s.
  EXPECT_EQ(schedule.next(), clock.steady_now() + 1s);

  // A stream held up by a slow write starts its period again instead of bursting.
  clock.advance(9s);
  // The time is now 54 s, and 46, 48, 50, 52 and 54 s have all come due. One take covers them
  // together, and the next falls at 56 s.
  auto due = schedule.take(clock.steady_now());
  EXPECT_TRUE(due.snapshot);
  EXPECT_FALSE(schedule.take(clock.steady_now()).snapshot);
  EXPECT_EQ(schedule.next(), clock.steady_now() + 2s);
}

// The first read builds, and the 800 reads of the threads share that result because the clock
// stands still. A snapshot is stale once its age reaches the period: 1999 ms returns the same
// pointer, 2000 ms builds anew.
TEST(PublicEvents, PublisherBuildsOncePerTickForAnyNumberOfReaders) {
  ManualClock clock;
  std::atomic<int> builds{0};
  SnapshotPublisher publisher([&] { return "event " + std::to_string(++builds); }, 2s, clock);
  auto first = publisher.current();
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 100; ++j) EXPECT_EQ(*publisher.current(), "event 1");
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(builds.load(), 1);
  clock.advance(1999ms);
  EXPECT_EQ(publisher.current(), first) << "the very same bytes while fresh";
  clock.advance(1ms);
  EXPECT_EQ(*publisher.current(), "event 2");
  EXPECT_EQ(*first, "event 1") << "a published snapshot never changes";
  EXPECT_EQ(publisher.builds(), 2u);
}

// The last constructor argument supplies a generation number. A view built under another number is
// stale even with most of its hour left.
TEST(PublicEvents, AnOperatorsChangeOutdatesASnapshotWhateverItsAge) {
  ManualClock clock;
  std::atomic<std::uint64_t> generation{0};
  int builds = 0;
  bool change_while_building = false;
  Published<std::string> view(
      [&] {
        std::string built = "view " + std::to_string(++builds);
        // The number rises after the text is made but before the build returns. Published must go
        // by the generation from before the build; read afterwards, it would make view 4 look
        // current and hide the change for up to an hour.
        if (change_while_building) ++generation;
        return built;
      },
      1h, clock, nullptr, [&] { return generation.load(); });
  auto first = view.current();
  EXPECT_EQ(view.current(), first) << "shared while nothing changed";
  ++generation;
  EXPECT_EQ(*view.current(), "view 2") << "built again at once after a change";
  EXPECT_EQ(*view.current(), "view 2");
  clock.advance(1h);
  EXPECT_EQ(*view.current(), "view 3") << "and still when it ages";
  // A change that lands while a build runs may have been missed by it: the next read builds.
  ++generation;
  change_while_building = true;
  EXPECT_EQ(*view.current(), "view 4");
  change_while_building = false;
  EXPECT_EQ(*view.current(), "view 5");
  EXPECT_EQ(*view.current(), "view 5");
  EXPECT_EQ(view.builds(), 5u);
}

// The stream's build runs on the worker and itself reads the overview, which is built on that same
// worker. The inner read must run in place: if it queued a job and waited, the one thread would
// wait for itself and the test would hang.
TEST(PublicEvents, WorkerBuildsOnOneThreadAndAViewMayReadAnother) {
  ManualClock clock;
  // Declared before both views, which are given its address, so that it is destroyed after them.
  BuildWorker worker;
  std::atomic<int> builds{0};
  std::thread::id built_on;
  Published<std::string> overview([&] { built_on = std::this_thread::get_id(); return "overview " + std::to_string(++builds); },
                                  0s, clock, &worker);
  // A stream view framed from the overview, built on the same worker (as the event streams are).
  SnapshotPublisher stream([&] { return "event(" + *overview.current() + ")"; }, 2s, clock, &worker);
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        EXPECT_TRUE(stream.current()->starts_with("event(overview "));
        EXPECT_TRUE(overview.current()->starts_with("overview "));
      }
    });
  }
  for (auto& t : readers) t.join();
  // The clock never moves, so all 400 stream reads share one build. The overview has a period of 0
  // s and its count depends on how the threads meet, so it is not checked.
  EXPECT_EQ(stream.builds(), 1u);
  EXPECT_NE(built_on, std::this_thread::get_id());
}

// The table finds a publisher that someone still holds, but does not keep it alive by itself.
// Otherwise it would grow with every key ever asked for.
TEST(PublicEvents, PublisherTableKeepsPublishersOnlyWhileHeld) {
  PublisherTable table;
  int made = 0;
  auto make = [&](const std::string&) {
    ++made;
    return std::make_shared<SnapshotPublisher>([] { return std::string("x"); }, 2s);
  };
  auto a = table.get("dmr/alpha", make);
  auto b = table.get("dmr/alpha", make);
  EXPECT_EQ(a, b);
  EXPECT_EQ(made, 1);
  a.reset();
  b.reset();
  auto c = table.get("dmr/beta", make);
  EXPECT_EQ(table.size(), 1u) << "the unheld publisher was dropped";
  EXPECT_EQ(made, 2);
}

// IPv4 keeps its last two octets and IPv6 its last group, with the port unchanged; a mapped IPv4
// address is masked as IPv4. Input that is not a numeric address with a port, such as a host name,
// gives "-" instead of being passed on unmasked.
TEST(PublicDetail, MasksAddressesAndPicksEndpoints) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : {Case{"192.0.2.10:40000", "x.x.2.10:40000"}, Case{"203.0.113.45:62032", "x.x.113.45:62032"},
                        Case{"[2001:db8::1:abcd]:17000", "[::abcd]:17000"}, Case{"[2001:db8::7]:17000", "[::7]:17000"},
                        Case{"[2001:db8::]:1", "[::0]:1"}, Case{"[::ffff:192.0.2.1]:5", "x.x.2.1:5"},
                        Case{" 10.0.0.1:1 ", "x.x.0.1:1"}, Case{"host.example:1", "-"}, Case{"[fe80::1%eth0]:1", "-"},
                        Case{"udp|192.0.2.1:5", "-"}, Case{"192.0.2.1", "-"}, Case{"", "-"}}) {
    EXPECT_EQ(maskRemoteAddr(c.in), c.out) << c.in;
  }
  EXPECT_EQ(endpointFromConfiguredOrListen(" dmr.example.org:62031 ", "0.0.0.0:62031"), "dmr.example.org:62031");
  EXPECT_EQ(endpointFromConfiguredOrListen("", "0.0.0.0:62031"), ":62031");
  EXPECT_EQ(endpointFromConfiguredOrListen("", "[::]:+17000"), ":17000");
  // Ports must lie between 1 and 65535, so 0 and 70000 are refused like text, while the plus sign
  // of +17000 above is accepted and dropped.
  for (auto bad : {"", "0.0.0.0", "0.0.0.0:", "0.0.0.0:0", "0.0.0.0:70000", "0.0.0.0:x1", "0.0.0.0:-5"}) {
    EXPECT_EQ(endpointFromConfiguredOrListen("", bad), "-") << bad;
  }
}

}  // namespace
}  // namespace corvanta::web
