// The HTTP server on its own, with a handler that answers every request: what it refuses
// before any handler runs, and how it shares its connections among clients.

#include "http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_return.hpp"
#include "testing/eventually.hpp"
#include "web/http_client.hpp"

namespace corvanta::http {
namespace {

using namespace std::chrono_literals;
using web::test::Client;
using web::test::ClosedByPeer;
using web::test::Reply;
using web::test::Running;
using testing::eventually;

// A server on an ephemeral loopback port that answers "ok" and remembers the paths it served.
class Served {
 public:
  explicit Served(HttpLimits limits = HttpLimits{}, HttpTimeouts timeouts = HttpTimeouts{},
                  MemoryReturn* memory = &ProcessMemoryReturn())
      : server_("127.0.0.1:0", timeouts, std::move(limits),
                [this](Request& req, Response& res) {
                  {
                    std::lock_guard lock(mu_);
                    paths_.push_back(req.path());
                  }
                  res.status = 200;
                  res.headers.set(beast_http::field::content_type, "text/plain");
                  res.body = "ok";
                  res.written = true;
                },
                memory),
        running_(server_, [](HttpServer& s) { return s.Serve(); }) {}

  std::uint16_t port() const { return running_.port(); }
  const HttpServer& server() const { return server_; }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  HttpServer server_;
  Running<HttpServer> running_;
};

// A connection from `source` that has had one answer and now waits, kept alive.
std::unique_ptr<Client> idle_client(std::uint16_t port, const char* source) {
  auto c = std::make_unique<Client>(port, "127.0.0.1", 5000ms, source);
  EXPECT_TRUE(c->connected()) << source;
  EXPECT_EQ(c->get("/").status, 200) << source;
  std::this_thread::sleep_for(20ms);  // distinct idle times: earlier clients are longer idle
  return c;
}

// A newcomer's request; an answer of 503 is tried again for a while, because a connection
// that has just been answered becomes idle (and so can make room) a moment later.
Reply newcomer_get(std::uint16_t port, const char* source, std::unique_ptr<Client>& kept) {
  Reply r;
  for (int i = 0; i < 100; ++i) {
    kept = std::make_unique<Client>(port, "127.0.0.1", 5000ms, source);
    r = kept->get("/");
    if (r.status != 503) return r;
    std::this_thread::sleep_for(20ms);
  }
  return r;
}

TEST(HttpServer, TransferEncodingsOtherThanChunkedAreRefusedAndTheConnectionClosed) {
  const std::vector<std::string> codings = {"Transfer-Encoding: xchunked\r\n",
                                            "Transfer-Encoding: chunked, identity\r\n",
                                            "Transfer-Encoding: identity\r\n",
                                            "Transfer-Encoding: gzip, chunked\r\n",
                                            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"};
  Served served;
  for (const auto& coding : codings) {
    Client c(served.port());
    ASSERT_TRUE(c.write_raw("POST /first HTTP/1.1\r\nHost: x\r\n" + coding +
                            "\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, 400) << coding;
    EXPECT_TRUE(ClosedByPeer(c.fd(), 3000ms)) << coding;
  }
  EXPECT_TRUE(served.paths().empty()) << "neither the request nor the smuggled one reached the handler";

  // Plain chunked still works and keeps the connection.
  Client c(served.port());
  ASSERT_TRUE(c.write_raw("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(c.read_reply().status, 200);
  EXPECT_EQ(c.get("/again").status, 200);
}

TEST(HttpServer, OneAddressCannotHoldMoreThanItsShareOfConnections) {
  HttpLimits limits;
  limits.max_connections = 64;
  limits.max_connections_per_address = 4;
  Served served(limits);

  // Four kept-alive connections from 127.0.0.2; a fifth from there closes the longest-idle one.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(idle_client(served.port(), "127.0.0.2"));
  std::unique_ptr<Client> fifth;
  EXPECT_EQ(newcomer_get(served.port(), "127.0.0.2", fifth).status, 200);
  EXPECT_TRUE(ClosedByPeer(idle[0]->fd(), 3000ms)) << "the longest-idle connection made room";
  EXPECT_EQ(idle[3]->get("/").status, 200) << "the others stay";

  // Four connections from 127.0.0.3 that never finish a header: nothing idle to close, so a
  // fifth is refused, while another address still gets in.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(served.port(), "127.0.0.1", 5000ms, "127.0.0.3"));
    ASSERT_TRUE(slow.back()->write_raw("GET / HTTP/1.1\r\n"));
  }
  // The refused client may still be sending its request when the 503 is written: what it sends
  // is read away, never answered with a reset that would cost it the answer.
  Client refused(served.port(), "127.0.0.1", 5000ms, "127.0.0.3");
  ASSERT_TRUE(refused.write_raw("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(refused.write_raw("Host: x\r\n\r\n"));
  EXPECT_EQ(refused.read_reply().status, 503);
  Client other(served.port(), "127.0.0.1", 5000ms, "127.0.0.4");
  EXPECT_EQ(other.get("/").status, 200);
}

TEST(HttpServer, AFullListenerClosesItsLongestIdleConnectionForANewcomer) {
  HttpLimits limits;
  limits.max_connections = 3;
  Served served(limits);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(idle_client(served.port(), "127.0.0.2"));
  }
  std::unique_ptr<Client> newcomer;
  EXPECT_EQ(newcomer_get(served.port(), "127.0.0.5", newcomer).status, 200);
  EXPECT_TRUE(ClosedByPeer(idle[0]->fd(), 3000ms));
  EXPECT_EQ(idle[1]->get("/").status, 200);
  EXPECT_EQ(idle[2]->get("/").status, 200);
}

TEST(HttpServer, ExemptAddressesAreNotCappedPerAddress) {
  HttpLimits limits;
  limits.max_connections_per_address = 1;
  limits.unlimited_address = [](const std::string& ip) { return ip == "127.0.0.6"; };
  Served served(limits);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(served.port(), "127.0.0.1", 5000ms, "127.0.0.6"));
    ASSERT_TRUE(slow.back()->write_raw("GET / HTTP/1.1\r\n"));
  }
  Client more(served.port(), "127.0.0.1", 5000ms, "127.0.0.6");
  EXPECT_EQ(more.get("/").status, 200);
}

// A connection thread that has finished is joined at once, without waiting for the next
// connection to be accepted: after a flood nothing may come to join them.
TEST(HttpServer, FinishedConnectionThreadsAreJoinedWithoutANewAccept) {
  Served served;
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      clients.push_back(std::make_unique<Client>(served.port(), "127.0.0.1", 5000ms, source));
      EXPECT_EQ(clients.back()->get("/").status, 200) << source;
    }
    EXPECT_EQ(served.server().thread_count(), 3u);
  }  // the clients leave
  EXPECT_TRUE(eventually([&] { return served.server().connection_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return served.server().thread_count() == 0; }));
}

// Every answered request and every ended connection is counted, so that a burst of either is
// given back: requests on a connection that stays open, then the connection's end, counted
// once its thread is joined. The test polls the counting itself on a ManualClock.
TEST(HttpServer, EveryAnsweredRequestAndEndedConnectionIsCountedForTheMemoryReturn) {
  int passes = 0;
  MemoryReturn memory([&] { ++passes; }, MemoryReturnTiming{1s, 5s});
  ManualClock clock;
  const auto poll_after = [&](std::chrono::nanoseconds d) {
    clock.advance(d);
    return memory.poll(clock.steady_now());
  };
  Served served(HttpLimits{}, HttpTimeouts{}, &memory);
  auto kept = std::make_unique<Client>(served.port(), "127.0.0.1", 5000ms, "127.0.0.2");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kept->get("/").status, 200) << i;
  EXPECT_TRUE(eventually([&] { return memory.ended_count() == 5; })) << memory.ended_count();
  EXPECT_FALSE(poll_after(0s)) << "the endings are seen";
  EXPECT_TRUE(poll_after(1s)) << "settled, with the connection still open";

  kept.reset();
  EXPECT_TRUE(eventually([&] { return memory.ended_count() == 6; })) << "the connection's end, once joined";
  EXPECT_EQ(served.server().thread_count(), 0u);
  EXPECT_FALSE(poll_after(5s)) << "its ending is seen";
  EXPECT_TRUE(poll_after(1s));
  EXPECT_EQ(passes, 2);
}

}  // namespace
}  // namespace corvanta::http
