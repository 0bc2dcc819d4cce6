// The three event streams through the real server: framing, cadence, heartbeats, one-line data,
// the instance stream's outcomes, the streams' own bound, a client that never reads, a client
// that leaves, and shutdown with streams open.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "public/fixture.hpp"

namespace corvanta::app::test {
namespace {

class PublicEventsTest : public PublicFixture {
 protected:
  void SetUp() override {
    alpha_port_ = testing::FreeUDPPort();
    Seed([&](storage::Store& s) {
      SeedDMR(s, "alpha", true, InstanceState::running, alpha_port_);
      // A name from outside with a line break in it.
      ASSERT_TRUE(s.CreateInstance(Soon(), "dmr", "line\nbreak", false, InstanceState::disabled));
    });
  }

  // Opens a stream and reads its head.
  std::unique_ptr<Client> Open(const std::string& path, int want = 200) {
    auto c = std::make_unique<Client>(port_);
    EXPECT_TRUE(c->write_raw("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = c->read_head();
    EXPECT_TRUE(head) << path;
    if (head) {
      EXPECT_EQ(head->status, want) << path;
    }
    return c;
  }

  std::uint16_t alpha_port_ = 0;
};

TEST_F(PublicEventsTest, FirstSnapshotAtOnceThenEveryTwoSeconds) {
  Start();
  TalkOn(alpha_port_);
  auto c = std::make_unique<Client>(port_);
  ASSERT_TRUE(c->write_raw("GET /api/public/v1/events/overview HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto t0 = std::chrono::steady_clock::now();
  auto head = c->read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->header("X-Accel-Buffering"), "no");
  EXPECT_EQ(head->header("X-Frame-Options"), "DENY");

  // The first snapshot comes at once, long before the two-second cadence would send one.
  std::string raw = c->read_until("\n\n", 1500ms);
  auto events = SnapshotData(raw);
  ASSERT_EQ(events.size(), 1u) << raw;
  auto view = nlohmann::json::parse(events[0]);
  EXPECT_EQ(view["title"], "Public Server Overview");
  EXPECT_EQ(view["totals"]["instances"], 2);
  EXPECT_EQ(view["instances"][0]["active_calls"][0]["callsign"], "A1AAA");
  // The instance whose name holds a line break is on the one data line, escaped.
  EXPECT_NE(events[0].find(R"("instance":"line\nbreak")"), std::string::npos) << events[0];
  EXPECT_EQ(events[0].find('\n'), std::string::npos);
  EXPECT_NE(raw.find("event: snapshot\ndata: {\"title\""), std::string::npos);
  EXPECT_EQ(raw.find("id:"), std::string::npos);
  EXPECT_EQ(raw.find("retry:"), std::string::npos);

  // The next one waits for the cadence (only a lower bound: a loaded machine may be late).
  std::string more = c->read_until("\n\n", 10s);
  auto second_at = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(SnapshotData(more).size(), 1u) << more;
  EXPECT_GT(second_at, 1500ms);
}

class PublicHeartbeatTest : public PublicEventsTest {
 protected:
  PublicHeartbeatTest() {
    options_.web.sse.snapshot_every = 100ms;
    options_.web.sse.heartbeat_every = 450ms;
    options_.web.timeouts.write = 300ms;
  }
};

TEST_F(PublicHeartbeatTest, HeartbeatBytesBetweenSnapshotsPastTheWriteTimeout) {
  Start();
  auto c = Open("/api/public/v1/events/activity");
  // Up to the end of the heartbeat's chunk: its closing CRLF may come in a later read.
  std::string raw = c->read_until(": heartbeat\n\n\r\n", 10s);
  ASSERT_NE(raw.find("\r\n: heartbeat\n\n\r\n"), std::string::npos) << "one chunk of exactly 13 bytes: " << raw;
  EXPECT_NE(raw.find("d\r\n: heartbeat\n\n"), std::string::npos);
  auto events = SnapshotData(raw);
  EXPECT_GE(events.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(events[0])["title"], "Live Activity");
  // The stream outlives the 300 ms write timeout: that deadline is per write.
  std::string later = c->read_until(": heartbeat\n\n", 10s);
  EXPECT_NE(later.find(": heartbeat\n\n"), std::string::npos);
}

TEST_F(PublicHeartbeatTest, InstanceStreamSendsEveryOutcome) {
  Start();
  struct Case {
    std::string path;
    bool found;
    std::string message;
  };
  for (const Case& c : {Case{"/api/public/v1/events/instances/dmr/ALPHA", true, ""},
                        Case{"/api/public/v1/events/instances/dmr/nope", false, "Instance not found"},
                        Case{"/api/public/v1/events/instances/foo/bar", false, "Unsupported mode"}}) {
    auto s = Open(c.path);
    auto events = SnapshotData(s->read_until("\n\n", 2s) + s->read_until("\n\n", 2s));
    ASSERT_GE(events.size(), 2u) << c.path << ": it keeps sending";
    for (const auto& e : events) {
      auto v = nlohmann::json::parse(e);
      EXPECT_EQ(v["found"], c.found) << c.path;
      if (c.found) {
        EXPECT_EQ(v["instance"], "alpha");
        EXPECT_TRUE(v.contains("dmr"));
      } else {
        EXPECT_EQ(v["message"], c.message) << c.path;
      }
    }
  }
}

class PublicStreamBoundTest : public PublicEventsTest {
 protected:
  PublicStreamBoundTest() {
    options_.web.max_event_streams = 2;
    options_.web.limits.max_connections = 2;
  }
};

TEST_F(PublicStreamBoundTest, StreamsHaveABoundOfTheirOwn) {
  Start();
  auto s1 = Open("/api/public/v1/events/overview");
  auto s2 = Open("/api/public/v1/events/activity");
  // Two streams open: the two ordinary connections are still free.
  Client a(port_), b(port_);
  EXPECT_EQ(a.get("/api/public/v1/liveness").status, 200);
  EXPECT_EQ(b.get("/api/public/v1/liveness").status, 200);
  a.close();
  b.close();
  std::this_thread::sleep_for(100ms);
  Client third(port_);
  Reply refused = third.get("/api/public/v1/events/overview");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"too many event streams","status":503})");
  // A stream that ends frees its place.
  s1.reset();
  std::this_thread::sleep_for(300ms);
  auto s3 = Open("/api/public/v1/events/overview");
  EXPECT_EQ(SnapshotData(s3->read_until("\n\n", 2s)).size(), 1u);
}

class PublicSlowClientTest : public PublicEventsTest {
 protected:
  PublicSlowClientTest() {
    options_.web.sse.snapshot_every = 20ms;
    options_.web.timeouts.write = 500ms;
    cfg_.runtime.name = std::string(64 * 1024, 'n');  // large snapshots fill the buffers fast
  }
};

// Reads whatever `fd` has within `d` with a large buffer; false once the server closed it.
bool ReadFast(int fd, std::chrono::milliseconds d, std::string* into = nullptr) {
  static thread_local std::vector<char> buf(1 << 20);
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0 && into != nullptr) into->append(buf.data(), static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(PublicSlowClientTest, AClientThatNeverReadsIsCutOffAndOthersGoOn) {
  Start();
  Client stalled(port_);
  ASSERT_TRUE(stalled.write_raw("GET /api/public/v1/events/overview HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reader = Open("/api/public/v1/events/overview");

  // The reader keeps receiving while the stalled client's buffers fill and its write times
  // out; reading what is left of the stalled stream then reaches its end.
  std::size_t received = 0;
  for (int i = 0; i < 30; ++i) {
    std::string got;
    ASSERT_TRUE(ReadFast(reader->fd(), 200ms, &got)) << "the reader's stream goes on";
    for (auto pos = got.find("event: snapshot"); pos != std::string::npos; pos = got.find("event: snapshot", pos + 1)) {
      ++received;
    }
  }
  EXPECT_GT(received, 100u);
  EXPECT_FALSE(ReadFast(stalled.fd(), 10s)) << "the write deadline ended the stream of the client that did not read";
}

TEST_F(PublicEventsTest, AClientThatLeavesAndShutdownWithStreamsOpen) {
  Start();
  {
    auto gone = Open("/api/public/v1/events/overview");
    EXPECT_EQ(SnapshotData(gone->read_until("\n\n", 2s)).size(), 1u);
  }  // leaves mid-stream
  auto open1 = Open("/api/public/v1/events/overview");
  auto open2 = Open("/api/public/v1/events/instances/dmr/alpha");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "shutdown ends open streams instead of waiting";
  EXPECT_TRUE(open1->closed_within(2s));
  EXPECT_TRUE(open2->closed_within(2s));
}

}  // namespace
}  // namespace corvanta::app::test
