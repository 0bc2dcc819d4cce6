#include "modes/frame/udp_runtime.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::frame {
namespace {

using namespace std::chrono_literals;

// A mode of its own for the frame: answers every datagram with "ok" + the datagram, copies a
// datagram that begins with '>' to every other peer heard from before, and counts cleanup
// ticks. Each handler notes how many datagrams had gone out when it began.
class EchoRuntime final : public UdpRuntime {
 public:
  EchoRuntime(logging::Logger log, const Clock& clock, std::string listen,
              std::chrono::nanoseconds keepalive = std::chrono::nanoseconds::zero(), bool timer_thread = false)
      : UdpRuntime(std::move(log), clock, values(std::move(listen), keepalive, timer_thread)) {}

  static Values values(std::string listen, std::chrono::nanoseconds keepalive, bool timer_thread) {
    Values v{"echo", std::move(listen), 16, 10s, StatsKeys::common, keepalive, "echo_listen"};
    if (timer_thread) {
      v.timer_thread = true;
      v.listen_what = "echo udp";
      v.log_listen_key = "echo_listen";
    }
    return v;
  }

  std::atomic<int> ticks = 0;
  // While `hold` is set, the handler waits (with `inside` set) before it answers.
  std::atomic<bool> hold = false;
  std::atomic<bool> inside = false;

  RuntimeSnapshot snapshot() const {
    std::shared_lock l(mu_);
    return snapshot_locked(0, 0);
  }
  std::vector<std::uint64_t> out_before() const {
    std::shared_lock l(mu_);
    return out_before_;
  }

 protected:
  void on_datagram(std::span<const std::uint8_t> d, const net::Endpoint& from, const Instant&,
                   Outbox& outbox) override {
    std::vector<net::Endpoint> others;
    {
      std::unique_lock l(mu_);
      out_before_.push_back(counters_.packets_out);
      last_peer_ = from;
      if (std::find(peers_.begin(), peers_.end(), from) == peers_.end()) peers_.push_back(from);
      for (const net::Endpoint& p : peers_) {
        if (!(p == from)) others.push_back(p);
      }
    }
    inside = true;
    while (hold) std::this_thread::sleep_for(1ms);
    auto out = outbox.add(from, d.size() + 2, Traffic::control);
    out[0] = 'o';
    out[1] = 'k';
    std::copy(d.begin(), d.end(), out.begin() + 2);
    if (!d.empty() && d[0] == '>') {
      for (const net::Endpoint& p : others) outbox.add_copy(p, d, Traffic::voice);
    }
  }
  void on_cleanup(const Instant&) override { ++ticks; }
  void on_keepalive(const Instant&, Outbox& outbox) override {
    std::shared_lock l(mu_);
    if (last_peer_.empty()) return;
    outbox.add_copy(last_peer_, std::vector<std::uint8_t>{'k', 'a'}, Traffic::control);
  }

 private:
  net::Endpoint last_peer_;                // guarded by mu_
  std::vector<net::Endpoint> peers_;       // guarded by mu_
  std::vector<std::uint64_t> out_before_;  // guarded by mu_
};

std::optional<std::string> receive(net::UdpSocket& s, std::chrono::milliseconds wait) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  std::array<std::uint8_t, 256> buf{};
  net::Endpoint from;
  auto n = s.receive(buf, from);
  if (!n) return std::nullopt;
  return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

net::UdpSocket client() { return std::move(*net::UdpSocket::bind("127.0.0.1:0")); }

bool send(net::UdpSocket& c, const net::Endpoint& to, std::string_view s) {
  return c.send_to(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), to);
}

TEST(UdpRuntimeTest, ServesDatagramsCountsAndReportsWhileRunning) {
  ManualClock clock;
  testing::CapturedLog log;
  auto rt = std::make_shared<EchoRuntime>(log.logger(), clock, "127.0.0.1:0");
  EXPECT_FALSE(rt->snapshot().running);
  ASSERT_TRUE(rt->start());
  EXPECT_TRUE(rt->start());  // already running
  EXPECT_TRUE(rt->running());
  EXPECT_TRUE(log.contains({"\"msg\":\"echo runtime started\"", "\"listen\":\"127.0.0.1:0\""}));

  net::UdpSocket c = client();
  const net::Endpoint at = rt->local_endpoint();
  ASSERT_EQ(at.family(), AF_INET);
  ASSERT_TRUE(send(c, at, "hello"));
  EXPECT_EQ(receive(c, 2000ms), "okhello");
  // A datagram longer than the read buffer is cut to it.
  ASSERT_TRUE(send(c, at, std::string(40, 'x')));
  EXPECT_EQ(receive(c, 2000ms), "ok" + std::string(16, 'x'));

  // The cleanup runs on the runtime's clock, served between reads.
  clock.advance(10s);
  for (int i = 0; i < 40 && rt->ticks == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt->ticks, 1);

  auto snap = rt->snapshot();
  EXPECT_TRUE(snap.running);
  EXPECT_EQ(snap.listen_address("echo_listen"), "127.0.0.1:0");
  EXPECT_EQ(snap.stats.counters.packets_in, 2u);
  EXPECT_EQ(snap.stats.counters.control_out, 2u);
  EXPECT_EQ(snap.stats.counters.packets_out, 2u);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // one read deadline and change
  EXPECT_FALSE(rt->running());
  EXPECT_TRUE(rt->local_endpoint().empty());
  EXPECT_TRUE(log.contains({"\"msg\":\"echo runtime stopping\""}));
  EXPECT_TRUE(rt->stop());

  // Counters survive the stop; a new start carries on with them.
  ASSERT_TRUE(rt->start());
  ASSERT_TRUE(send(c, rt->local_endpoint(), "again"));
  EXPECT_EQ(receive(c, 2000ms), "okagain");
  EXPECT_EQ(rt->snapshot().stats.counters.packets_in, 3u);
  ASSERT_TRUE(rt->stop());
}

TEST(UdpRuntimeTest, ADatagramBeingHandledWhenTheStopComesIsStillAnswered) {
  // Stop wakes a blocked read at once, but the datagram already in hand is handled to the
  // end: its answer goes out and is counted.
  auto rt = std::make_shared<EchoRuntime>(logging::Logger(), Clock::real(), "127.0.0.1:0");
  ASSERT_TRUE(rt->start());
  net::UdpSocket c = client();
  rt->hold = true;
  ASSERT_TRUE(send(c, rt->local_endpoint(), "late"));
  for (int i = 0; i < 200 && !rt->inside; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rt->inside);
  rt->request_stop();
  rt->hold = false;
  EXPECT_EQ(receive(c, 2000ms), "oklate");
  ASSERT_TRUE(rt->stop());
  EXPECT_EQ(rt->snapshot().stats.counters.control_out, 1u);
}

TEST(UdpRuntimeTest, TheRepliesAndCopiesOfOneReadGoOutTogetherInTheOrderTheyWereMade) {
  auto rt = std::make_shared<EchoRuntime>(logging::Logger(), Clock::real(), "127.0.0.1:0");
  ASSERT_TRUE(rt->start());
  const net::Endpoint at = rt->local_endpoint();
  net::UdpSocket a = client(), b = client(), c = client();
  for (net::UdpSocket* s : {&a, &b}) {
    ASSERT_TRUE(send(*s, at, "hi"));
    EXPECT_EQ(receive(*s, 2000ms), "okhi");
  }
  // The worker is held inside the handler of one datagram while four more queue up behind it:
  // its next read takes all four at once.
  rt->inside = false;
  rt->hold = true;
  ASSERT_TRUE(send(a, at, "wait"));
  for (int i = 0; i < 200 && !rt->inside; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rt->inside);
  ASSERT_TRUE(send(a, at, ">1"));  // answered; copied to b
  ASSERT_TRUE(send(c, at, "hi"));  // c joins: answered
  ASSERT_TRUE(send(a, at, ">2"));  // answered; copied to b and c
  ASSERT_TRUE(send(b, at, ">3"));  // answered; copied to a and c
  rt->hold = false;

  // Each peer gets its replies and copies in the order the handlers made them.
  auto expect_in_order = [](net::UdpSocket& s, std::vector<std::string> want, const char* who) {
    for (const std::string& w : want) EXPECT_EQ(receive(s, 2000ms), w) << who;
    EXPECT_FALSE(receive(s, 50ms)) << who;
  };
  expect_in_order(a, {"okwait", "ok>1", "ok>2", ">3"}, "a");
  expect_in_order(b, {">1", ">2", "ok>3"}, "b");
  expect_in_order(c, {"okhi", ">2", ">3"}, "c");

  // Nothing of the read went out before its last datagram was handled: the four handlers all
  // began with the same three datagrams written ("okhi" twice, "okwait").
  EXPECT_EQ(rt->out_before(), (std::vector<std::uint64_t>{0, 1, 2, 3, 3, 3, 3}));
  // The writes are counted after the peers may have seen them.
  EXPECT_TRUE(testing::eventually([&] { return rt->snapshot().stats.counters.packets_out == 12; }));
  const auto counters = rt->snapshot().stats.counters;
  EXPECT_EQ(counters.control_out, 7u);
  EXPECT_EQ(counters.voice_out, 5u);
  ASSERT_TRUE(rt->stop());
}

TEST(UdpRuntimeTest, TheKeepaliveTimerSendsOnTheRuntimesClock) {
  ManualClock clock;
  auto rt = std::make_shared<EchoRuntime>(logging::Logger(), clock, "127.0.0.1:0", 5s);
  ASSERT_TRUE(rt->start());
  net::UdpSocket c = client();
  ASSERT_TRUE(send(c, rt->local_endpoint(), "hi"));
  EXPECT_EQ(receive(c, 2000ms), "okhi");
  EXPECT_FALSE(receive(c, 100ms));
  clock.advance(5s);
  EXPECT_EQ(receive(c, 2000ms), "ka");
  EXPECT_EQ(rt->ticks, 0);  // the cleanup keeps its own period
  clock.advance(5s);
  EXPECT_EQ(receive(c, 2000ms), "ka");
  for (int i = 0; i < 40 && rt->ticks == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt->ticks, 1);
  ASSERT_TRUE(rt->stop());
}

TEST(UdpRuntimeTest, ATimerThreadKeepsSendingWhileTheReaderIsBusy) {
  ManualClock clock;
  testing::CapturedLog log;
  auto rt = std::make_shared<EchoRuntime>(log.logger(), clock, "127.0.0.1:0", 3s, true);
  ASSERT_TRUE(rt->start());
  EXPECT_TRUE(log.contains({"\"msg\":\"echo runtime started\"", "\"echo_listen\":\"127.0.0.1:0\""}));
  net::UdpSocket c = client();
  ASSERT_TRUE(send(c, rt->local_endpoint(), "hi"));
  EXPECT_EQ(receive(c, 2000ms), "okhi");

  // The reader is stuck in a handler; the keepalive still goes out on time.
  rt->hold = true;
  ASSERT_TRUE(send(c, rt->local_endpoint(), "x"));
  for (int i = 0; i < 200 && !rt->inside; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rt->inside);
  clock.advance(3s);
  EXPECT_EQ(receive(c, 2000ms), "ka");
  rt->hold = false;
  EXPECT_EQ(receive(c, 2000ms), "okx");
  clock.advance(7s);
  for (int i = 0; i < 40 && rt->ticks == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt->ticks, 1);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_FALSE(rt->running());
  EXPECT_TRUE(rt->local_endpoint().empty());

  net::UdpSocket taken = client();
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto busy = std::make_shared<EchoRuntime>(logging::Logger(), clock, addr, 3s, true);
  auto st = busy->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("listen echo echo udp \"" + addr + "\": ", 0), 0u) << st.error().message();
}

TEST(UdpRuntimeTest, ListenFailureLeavesItStopped) {
  net::UdpSocket taken = client();
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto rt = std::make_shared<EchoRuntime>(logging::Logger(), Clock::real(), addr);
  auto st = rt->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "listen echo udp \"" + addr + "\": listen udp " + addr + ": bind: address already in use");
  auto snap = rt->snapshot();
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.listen_address("echo_listen"), addr);
  EXPECT_TRUE(rt->stop());
}

TEST(UdpRuntimeTest, TheWorkerKeepsTheStateAliveAfterTheOwnerLetsGo) {
  auto rt = std::make_shared<EchoRuntime>(logging::Logger(), Clock::real(), "127.0.0.1:0");
  ASSERT_TRUE(rt->start());
  const std::uint16_t port = rt->local_endpoint().port();
  std::weak_ptr<EchoRuntime> weak = rt;
  rt->request_stop();
  rt.reset();
  // The worker finishes on its own and frees the state; the port is free again.
  for (int i = 0; i < 60 && !weak.expired(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(net::UdpSocket::bind("127.0.0.1:" + std::to_string(port)));
}

TEST(UdpRuntimeTest, StartAndStopRepeated) {
  auto rt = std::make_shared<EchoRuntime>(logging::Logger(), Clock::real(), "127.0.0.1:0");
  net::UdpSocket c = client();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rt->start()) << i;
    ASSERT_TRUE(send(c, rt->local_endpoint(), "x"));
    EXPECT_EQ(receive(c, 2000ms), "okx");
    ASSERT_TRUE(rt->stop()) << i;
    EXPECT_FALSE(rt->running());
  }
  EXPECT_EQ(rt->snapshot().stats.counters.packets_in, 5u);
}


TEST(UdpRuntimeTest, AStopRacingAStartNeverWaitsForTheNewRun) {
  // Two lifecycle actions on one instance may interleave: a stop whose run has ended must not
  // end up waiting for the worker of a start that came in between.
  auto rt = std::make_shared<EchoRuntime>(logging::Logger(), Clock::real(), "127.0.0.1:0");
  std::atomic<bool> done = false;
  std::thread starter([&] {
    while (!done) (void)rt->start();
  });
  bool hung = false;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (!hung && std::chrono::steady_clock::now() < until) {
    auto stopped = std::async(std::launch::async, [&] { return rt->stop(); });
    // A stop gives up after 5 s by itself; one that is still waiting after 6 s waits for a
    // run it did not cancel.
    if (stopped.wait_for(6s) == std::future_status::timeout) {
      hung = true;
      done = true;
      (void)rt->stop();  // ends the run the stuck stop is waiting for
    }
    stopped.wait();
  }
  done = true;
  starter.join();
  EXPECT_FALSE(hung);
  EXPECT_TRUE(rt->stop());
}

}  // namespace
}  // namespace corvanta::frame
