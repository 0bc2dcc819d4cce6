#pragma once
// The public API through the real binary's parts: the application with real DMR runtimes on
// loopback ports, its public listener on an ephemeral port, hotspots that log in and talk, and
// a plain HTTP client.

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "app/dmr_peer.hpp"
#include "app/fixture.hpp"
#include "web/http_client.hpp"

namespace corvanta::app::test {

using namespace std::chrono_literals;
using web::test::Client;
using web::test::Headers;
using web::test::Reply;
namespace http = boost::beast::http;

class PublicFixture : public AppFixture {
 protected:
  PublicFixture() {
    cfg_.public_api.enabled = true;
    cfg_.public_api.rate_limit_per_minute = 0;
    cfg_.public_api.rate_limit_burst = 0;
    cfg_.runtime.name = "Test Runtime";
    options_.web.public_view_max_age = 0ms;  // every request builds its view, as the tests read them
  }
  ~PublicFixture() override {
    // A run that ended in an error (a listener that failed mid-test, a store that would not
    // close) fails the test during which it happened.
    if (Status st = Stop(); !st) ADD_FAILURE() << "run ended with: " << st.error().message();
  }

  void Start() {
    app_ = NewApp();
    ASSERT_TRUE(app_);
    run_ = std::async(std::launch::async, [this] { return app_->Run(stop_.get_token()); });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!app_->public_port() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(app_->public_port());
    port_ = *app_->public_port();
  }

  Status Stop() {
    if (!run_.valid()) return {};
    stop_.request_stop();
    EXPECT_EQ(run_.wait_for(30s), std::future_status::ready);
    return run_.get();
  }

  Reply Get(const std::string& target, const Headers& headers = {}) {
    Client c(port_);
    return c.get(target, headers);
  }
  nlohmann::json GetJSON(const std::string& target, int status = 200) {
    Reply r = Get(target);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << target;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  // A running DMR instance with two logged-in hotspots, the first of them talking.
  void TalkOn(std::uint16_t port) {
    a1_ = std::make_unique<testing::DMRPeer>(port, 1001);
    a2_ = std::make_unique<testing::DMRPeer>(port, 1002);
    ASSERT_TRUE(a1_->login(kPeerPassword) && a1_->configure("A1AAA"));
    ASSERT_TRUE(a2_->login(kPeerPassword) && a2_->configure("A2BBB"));
    a1_->voice(7, 0);
    ASSERT_TRUE(a2_->receive()) << "the stream is relayed, so the runtime holds it";
  }

  std::unique_ptr<App> app_;
  std::stop_source stop_;
  std::future<Status> run_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::DMRPeer> a1_, a2_;
};

// The snapshot events in raw stream bytes (chunk framing between them), data only.
inline std::vector<std::string> SnapshotData(const std::string& raw) {
  std::vector<std::string> out;
  static constexpr std::string_view kHead = "event: snapshot\ndata: ";
  for (std::size_t pos = raw.find(kHead); pos != std::string::npos; pos = raw.find(kHead, pos)) {
    pos += kHead.size();
    auto end = raw.find("\n\n", pos);
    if (end == std::string::npos) break;
    out.push_back(raw.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace corvanta::app::test
