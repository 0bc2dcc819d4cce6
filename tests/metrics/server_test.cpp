/*
 * Runs the metrics server over real loopback connections and checks what a scraper sees, along
 * with how the server starts, stops and drops idle clients. The fixture registers instances with a
 * Supervisor, opens the port in the test thread and runs Start on a second one. TearDown ends that
 * thread through Shutdown. The lifecycle tests build their own server, because they need Shutdown
 * before Start or a port that is already taken.
 */
#include "metrics/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "metrics/http_client.hpp"
#include "web/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::metrics {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// A supervisor with a known picture and a server on an ephemeral port, served on a thread.
class MetricsServerTest : public ::testing::Test {
 protected:
  // Gives running 2 across one mode and disabled 1, the numbers the scrape test looks for.
  void SetUp() override {
    sup_.Register("dmr", "alpha", InstanceState::running);
    sup_.Register("dmr", "beta", InstanceState::running);
    sup_.Register("ysf", "gamma", InstanceState::disabled);
  }

  // Listen runs here, before the thread starts, so the port is known and can be connected to as
  // soon as this returns. Tests read it from port(), as the address asks for port 0.
  void Serve(RuntimeMetricsProvider* provider = nullptr) {
    server_ = Server::New("127.0.0.1:0", "9.9.9", log_.logger(), sup_, provider, clock_);
    ASSERT_TRUE(server_->Listen());
    serving_ = std::async(std::launch::async, [this] { return server_->Start(); });
    ASSERT_TRUE(server_->port().has_value());
  }

  // The check lets a test that never served, such as one that was skipped, pass through. Shutdown
  // has to come first, since Start does not return until then, and the status is fetched only once
  // the future is ready.
  void TearDown() override {
    if (server_ && serving_.valid()) {
      EXPECT_TRUE(server_->Shutdown(Deadline::after(5s)));
      ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(serving_.get()) << "Start returns success after Shutdown";
    }
  }

  Supervisor sup_;
  ManualClock clock_;
  testing::CapturedLog log_;
  Server::Ptr server_;
  // Declared last and so destroyed first: the future from std::async waits for its thread, which
  // still uses server_.
  std::future<Status> serving_;
};

// Zero everywhere except the DMR sums.
class DMROnlyProvider final : public RuntimeMetricsProvider {
 public:
  // Failed logins, then throttled ones.
  AuthMetricsSnapshot AuthMetrics(const Deadline&) override { return {3, 1}; }
  ModeMetricsSnapshot ModeMetrics(const Deadline&, std::string_view mode) override {
    ModeMetricsSnapshot m;
    if (mode != "dmr") return m;
    m.active_clients = 2;
    m.counters.voice_in = 40;
    m.counters.voice_out = 40;
    return m;
  }
};

TEST_F(MetricsServerTest, ScrapeOverHTTP) {
  DMROnlyProvider provider;
  Serve(&provider);
  // 59.7 seconds on the manual clock, which the page shows as 60.
  clock_.advance(std::chrono::milliseconds(59700));

  auto reply = testing::HttpGet(*server_->port(), "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->content_type, "text/plain; version=0.0.4; charset=utf-8");

  std::vector<std::string> lines;
  std::istringstream in(reply->body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[2], "corvanta_uptime_seconds 60");
  EXPECT_EQ(lines[5], "corvanta_build_info{version=\"9.9.9\"} 1");
  // Looks for a complete line at any position, for samples whose place is not checked here.
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("corvanta_instances_total{state=\"running\"} 2"));
  EXPECT_TRUE(has("corvanta_instances_total{state=\"disabled\"} 1"));
  // No instance is stopped, so that state has no line, not even a zero.
  EXPECT_FALSE(has("corvanta_instances_total{state=\"stopped\"} 0"));
  EXPECT_TRUE(has("corvanta_dmr_active_clients 2"));
  EXPECT_TRUE(has("corvanta_dmr_voice_frames_total{direction=\"out\"} 40"));
  EXPECT_EQ(lines[lines.size() - 2], "corvanta_admin_login_attempts_total{result=\"failed\"} 3");
  EXPECT_EQ(lines.back(), "corvanta_admin_login_attempts_total{result=\"throttled\"} 1");
  EXPECT_EQ(reply->body.back(), '\n');
  // The log names the configured address with port 0, not the port that was picked.
  EXPECT_TRUE(log_.contains({"starting metrics server", "127.0.0.1:0"}));
}

// The query string is not part of the match, so /metrics?x=1 answers, while a trailing slash or a
// longer name gives 404. The method makes no difference.
TEST_F(MetricsServerTest, OnlyTheExactPathAnswersAnyMethod) {
  Serve();
  const std::uint16_t port = *server_->port();
  struct Case {
    http::verb method;
    const char* target;
    int status;
  };
  for (const Case& c : {Case{http::verb::get, "/metrics", 200}, Case{http::verb::post, "/metrics", 200},
                        Case{http::verb::put, "/metrics", 200}, Case{http::verb::get, "/metrics/", 404},
                        Case{http::verb::get, "/", 404}, Case{http::verb::get, "/metricsx", 404},
                        Case{http::verb::get, "/metrics?x=1", 200}}) {
    auto reply = testing::HttpRequest(port, c.method, c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(reply->body, "404 page not found\n");
    } else {
      EXPECT_TRUE(reply->body.starts_with("# HELP corvanta_uptime_seconds")) << reply->body;
    }
  }
}

TEST_F(MetricsServerTest, PromtoolAcceptsTheText) {
  // Skips before Serve, so no server is left to shut down.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  DMROnlyProvider provider;
  Serve(&provider);
  auto reply = testing::HttpGet(*server_->port(), "/metrics");
  ASSERT_TRUE(reply);
  testing::TempDir dir;
  {
    // The inner scope closes the file, which flushes it before promtool reads it.
    std::ofstream out(dir.file("metrics.txt"));
    out << reply->body;
  }
  std::string cmd = "promtool check metrics < '" + dir.file("metrics.txt").string() + "' > '" +
                    dir.file("promtool.out").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream report(dir.file("promtool.out"));
  std::vector<std::string> problems;
  for (std::string line; std::getline(report, line);) problems.push_back(line);
  // promtool exits 1 for text it cannot parse and 3 when it only has style remarks. The one
  // remark allowed is about the instance family, whose name the format fixes although it is a
  // gauge.
  ASSERT_TRUE(WIFEXITED(rc));
  // std::system returns a wait status, so the exit code must be taken out of it, and only after a
  // normal exit.
  const int code = WEXITSTATUS(rc);
  ASSERT_TRUE(code == 0 || code == 3) << "exit " << code << ": " << ::testing::PrintToString(problems);
  // No output at all also passes; any other line fails and is printed.
  for (const std::string& p : problems) {
    EXPECT_EQ(p, "corvanta_instances_total non-counter metrics should not have \"_total\" suffix");
  }
}

// The shutdown is remembered: a later Start reports success without opening the port, hence no
// port value.
TEST(MetricsServerLifecycle, ShutdownBeforeStartMakesStartReturnAtOnce) {
  Supervisor sup;
  auto server = Server::New("127.0.0.1:0", "dev", logging::Logger(), sup, nullptr);
  ASSERT_TRUE(server->Shutdown(Deadline::after(1s)));
  auto started = std::async(std::launch::async, [&] { return server->Start(); });
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  EXPECT_FALSE(server->port().has_value()) << "nothing was opened";
}

TEST(MetricsServerLifecycle, AddressInUseFailsStart) {
  // Hold a listening socket, then ask the server for the same port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and the system picks a free one. getsockname then writes the chosen
  // port back into the same struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  Supervisor sup;
  auto server = Server::New("127.0.0.1:" + std::to_string(port), "dev", logging::Logger(), sup, nullptr);
  // Called without Listen, so Start opens the address itself and returns the failure. The blocking
  // socket is closed only afterwards, as the port must stay taken during the call.
  auto st = server->Start();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos) << st.error().message();
}

TEST_F(MetricsServerTest, IdleConnectionsAreClosed) {
  // Once without any bound: 256 idle clients held every connection and locked scrapers out.
  EXPECT_LE(Server::DefaultTimeouts().idle, 60s);
  EXPECT_LE(Server::DefaultTimeouts().read, 60s);
  EXPECT_LE(Server::DefaultTimeouts().write, 60s);

  // Only the idle limit is shortened, so that is the one which closes the connection. Serve takes
  // no timeouts, so its steps are repeated here on the same members, and TearDown still stops the
  // server.
  corvanta::http::HttpTimeouts quick = Server::DefaultTimeouts();
  quick.idle = 200ms;
  server_ = Server::New("127.0.0.1:0", "9.9.9", log_.logger(), sup_, nullptr, clock_, quick);
  ASSERT_TRUE(server_->Listen());
  serving_ = std::async(std::launch::async, [this] { return server_->Start(); });
  // This client keeps its connection open after the answer. HttpGet would not do, as it asks for
  // the connection to be closed.
  web::test::Client c(*server_->port());
  EXPECT_EQ(c.get("/metrics").status, 200);
  EXPECT_TRUE(web::test::ClosedByPeer(c.fd(), 3000ms));
}

}  // namespace
}  // namespace corvanta::metrics
