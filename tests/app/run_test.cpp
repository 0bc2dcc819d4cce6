// Run and the ordered shutdown: listeners served on their threads, the cancellation, a
// listener that cannot listen, and a shutdown that overruns its deadline.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "app/dmr_peer.hpp"
#include "app/fixture.hpp"
#include "metrics/http_client.hpp"

namespace corvanta::app::test {
namespace {

using namespace std::chrono_literals;

// Runs the application on a background thread and checks how that run ends: on a stop request, on
// a listener that cannot bind, or on a grace period that runs out. A test changes cfg_ or options_
// before it calls RunInBackground, because the application is built there. Tests that need a
// listener poll its port accessor with WaitFor and then talk to it over real sockets. app_
// outlives the run, so runtimes, store and log can be inspected afterwards to tell which shutdown
// steps took place. The stop source and the future serve a single run per test.
class RunTest : public AppFixture {
 protected:
  void SetUp() override {
    dmr_port_ = testing::FreeUDPPort();
    Seed([&](storage::Store& s) { SeedDMR(s, "alpha", true, InstanceState::running, dmr_port_); });
  }

  // Runs the application on a thread of its own.
  void RunInBackground() {
    app_ = NewApp();
    ASSERT_TRUE(app_);
    // The explicit async policy guarantees a separate thread. A deferred task would not start
    // until get(), so the ports would never appear and wait_for would never report ready.
    run_ = std::async(std::launch::async, [this] { return app_->Run(stop_.get_token()); });
  }

  // Returns false on timeout instead of failing, so callers wrap it in ASSERT_TRUE. The predicate
  // is called on the test thread while Run is working on another.
  template <class F>
  static bool WaitFor(F ready, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Status StopAndWait() {
    stop_.request_stop();
    // The bound turns a hanging shutdown into a reported failure. The get() below then collects
    // Run's own status and empties the future, so this helper works once per test.
    EXPECT_EQ(run_.wait_for(30s), std::future_status::ready);
    return run_.get();
  }

  bool RuntimeRunning() {
    auto views = app_->ListDMRInstances(Soon());
    return !views.empty() && views[0].runtime.running;
  }

  std::uint16_t dmr_port_ = 0;
  std::unique_ptr<App> app_;
  std::stop_source stop_;
  // Declared last so that it is destroyed first: the destructor of a std::async future waits for
  // its task, and that task uses app_ and stop_.
  std::future<Status> run_;
};

TEST_F(RunTest, ServesMetricsAndShutsDownInOrderOnCancel) {
  cfg_.metrics.enabled = true;
  RunInBackground();
  ASSERT_TRUE(WaitFor([&] { return app_->metrics_port().has_value(); }));
  testing::DMRPeer peer(dmr_port_, 4001);
  // The peer is logged in before the scrape because the page is compared with exact counts: one
  // peer gives one active client and one connect.
  ASSERT_TRUE(peer.login(kPeerPassword) && peer.configure("N0CALL"));

  auto reply = testing::HttpGet(*app_->metrics_port(), "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The newline belongs to the match; without it a value of 10 would pass for 1.
  EXPECT_NE(reply->body.find("corvanta_build_info{version=\"test\"} 1\n"), std::string::npos);
  EXPECT_NE(reply->body.find("corvanta_instances_total{state=\"running\"} 1\n"), std::string::npos);
  EXPECT_NE(reply->body.find("corvanta_dmr_active_clients 1\n"), std::string::npos);
  EXPECT_NE(reply->body.find("corvanta_dmr_sessions_total{event=\"connect\"} 1\n"), std::string::npos);

  ASSERT_TRUE(StopAndWait());
  EXPECT_TRUE(log_.contains({"shutdown requested", "\"component\":\"app\""}));
  EXPECT_FALSE(RuntimeRunning()) << "runtimes are stopped";
  auto after = app_->store()->ListInstances(Soon());
  ASSERT_FALSE(after) << "the store is closed";
  EXPECT_NE(after.error().message().find("database is closed"), std::string::npos);
  EXPECT_FALSE(testing::HttpGet(*app_->metrics_port(), "/metrics")) << "the listener is closed";
  auto row = app_->supervisor().Get("dmr", "alpha");
  EXPECT_EQ(row->state, InstanceState::running) << "shutdown writes no instance state";
}

TEST_F(RunTest, WithoutListenersWaitsForTheSignalAlone) {
  RunInBackground();
  // With no listener to serve, Run must still block; a timeout here shows that it has not returned
  // at once.
  EXPECT_EQ(run_.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(RuntimeRunning());
  ASSERT_TRUE(StopAndWait());
  EXPECT_FALSE(RuntimeRunning());
}

TEST_F(RunTest, AListenerThatCannotListenEndsTheRun) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel choose a free one. getsockname then writes the real
  // number into the same struct, in network byte order, and the metrics listener is pointed at
  // that occupied port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  cfg_.metrics.enabled = true;
  cfg_.metrics.listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  RunInBackground();
  // No stop has been requested, so the future becomes ready only if the failed listener itself
  // ends the run.
  ASSERT_EQ(run_.wait_for(30s), std::future_status::ready);
  Status st = run_.get();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("metrics server failed: listen tcp ")) << st.error().message();
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos);
  EXPECT_FALSE(RuntimeRunning());
  EXPECT_FALSE(app_->store()->ListInstances(Soon())) << "the store is closed";
  EXPECT_FALSE(log_.contains({"shutdown requested"}));
}

TEST_F(RunTest, ShutdownThatOverrunsItsDeadlineForcesTheExit) {
  cfg_.metrics.enabled = true;
  options_.shutdown_grace = 300ms;
  RunInBackground();
  ASSERT_TRUE(WaitFor([&] { return app_->metrics_port().has_value(); }));

  // A request that has begun and never ends within the grace period: its header is still
  // being read when the shutdown comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*app_->metrics_port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Each header line is complete, but the blank line that ends the header is missing, so the
  // server keeps waiting for more. The send leaves out the string's terminating zero byte.
  const char partial[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, partial, sizeof partial - 1, 0), static_cast<ssize_t>(sizeof partial - 1));
  std::this_thread::sleep_for(100ms);

  ASSERT_TRUE(StopAndWait()) << "an overrun is not an error of the process";
  ::close(fd);
  EXPECT_TRUE(log_.contains({"shutdown exceeded grace period; forcing exit", "\"level\":\"WARN\"",
                             "context deadline exceeded"}));
  EXPECT_TRUE(RuntimeRunning()) << "the steps after the servers are skipped";
  EXPECT_TRUE(app_->store()->ListInstances(Soon())) << "the store stays open";
}

TEST_F(RunTest, ScrapesInFlightOutliveNothingTheyRead) {
  // After an overrun the metrics listener was never shut down, so scrapes may still be running
  // while the application goes away; each reads the administration server's login counters
  // last. Many stopped runtime objects make a scrape's way there long enough to overlap the
  // destruction (a thread-sanitizer build reports the overlap on nearly every run when the
  // administration server goes first).
  cfg_.admin.enabled = true;
  cfg_.metrics.enabled = true;
  options_.shutdown_grace = 100ms;
  RunInBackground();
  ASSERT_TRUE(WaitFor([&] { return app_->admin_port() && app_->metrics_port(); }));
  for (int i = 0; i < 150; ++i) {
    const std::string name = "r" + std::to_string(i);
    ASSERT_TRUE(app_->CreateInstance(Soon(), "dmr", name, true, 0, ""));
    ASSERT_TRUE(app_->UpdateDMRInstanceConfig(Soon(), name, DMRSettings(1), 0, ""));
  }

  // A request to the administration listener that never completes: its shutdown overruns.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*app_->admin_port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char partial[] = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, partial, sizeof partial - 1, 0), static_cast<ssize_t>(sizeof partial - 1));

  // Copied out because the threads go on using the port while app_ is being destroyed.
  const std::uint16_t metrics_port = *app_->metrics_port();
  struct Scrapers {
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    // Also runs when a failed ASSERT leaves the test early; destroying a thread that is still
    // joinable would terminate the process.
    ~Scrapers() {
      done = true;
      for (auto& t : threads) t.join();
    }
  } scrapers;
  for (int t = 0; t < 4; ++t) {
    scrapers.threads.emplace_back([&] {
      while (!scrapers.done) {
        if (testing::HttpGet(metrics_port, "/metrics")) ++scrapers.answered;
      }
    });
  }
  // Five answers from four threads mean that at least one thread is past its first scrape, so the
  // load is running before the stop is requested.
  ASSERT_TRUE(WaitFor([&] { return scrapers.answered.load() > 4; }));
  ASSERT_TRUE(StopAndWait());
  ASSERT_TRUE(log_.contains({"shutdown exceeded grace period; forcing exit"}));
  std::this_thread::sleep_for(20ms);
  // Comes after StopAndWait, so Run has returned and no longer uses app_, while the scrapers are
  // still sending requests.
  app_.reset();
  EXPECT_FALSE(testing::HttpGet(metrics_port, "/metrics")) << "the listener is gone";
  ::close(fd);
}

TEST_F(RunTest, AdminAndPublicListenersServeHealth) {
  cfg_.admin.enabled = true;
  cfg_.public_api.enabled = true;
  cfg_.metrics.enabled = true;
  RunInBackground();
  // Waits for all three ports together, since the lines below dereference each optional.
  ASSERT_TRUE(WaitFor([&] { return app_->admin_port() && app_->public_port() && app_->metrics_port(); }));
  for (auto port : {*app_->admin_port(), *app_->public_port()}) {
    auto reply = testing::HttpGet(port, "/healthz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok\n");
  }
  auto metrics = testing::HttpGet(*app_->metrics_port(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("corvanta_admin_login_attempts_total{result=\"failed\"} 0\n"), std::string::npos);
  ASSERT_TRUE(StopAndWait());
  EXPECT_TRUE(log_.contains({"starting web server", "\"scope\":\"admin\""}));
  EXPECT_TRUE(log_.contains({"starting web server", "\"scope\":\"public\""}));
  EXPECT_TRUE(log_.contains({"starting metrics server", "\"component\":\"metrics\""}));
}

}  // namespace
}  // namespace corvanta::app::test
