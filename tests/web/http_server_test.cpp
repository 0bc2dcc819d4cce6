// The HTTP machinery under real connections: routing, redirects, the body cap, limits,
// timeouts, the connection cap, client addresses, graceful shutdown and streamed answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "http_client.hpp"
#include "http/server.hpp"
#include "web/middleware.hpp"
#include "web/router.hpp"

namespace corvanta::web {
namespace {

using corvanta::http::HttpLimits;
using corvanta::http::HttpServer;
using corvanta::http::HttpTimeouts;

using namespace std::chrono_literals;
using test::Client;
using test::Headers;
using test::Reply;
using test::Running;

// Short deadlines let the tests of cut-off connections finish quickly. The write deadline stays
// longer, at 2 s, and a test that needs a write to expire lowers it on its own copy.
HttpTimeouts fast_timeouts() {
  HttpTimeouts t;
  t.read_header = 300ms;
  t.read = 1000ms;
  t.write = 2000ms;
  t.idle = 300ms;
  return t;
}

// A router with the given routes behind an HttpServer on an ephemeral loopback port.
class Harness {
 public:
  // The routes go in before the server exists, so no request can meet a half-filled router.
  // Running then calls Listen on this thread before it starts the serving thread, so port()
  // already gives the port the system chose when this constructor returns. The handler keeps
  // `this`, so the object has to stay at its address while the server runs.
  explicit Harness(std::function<void(Router&)> setup, HttpTimeouts timeouts = HttpTimeouts{},
                   HttpLimits limits = HttpLimits{}, std::string address = "127.0.0.1:0") {
    setup(router_);
    server_ = std::make_unique<HttpServer>(address, timeouts, limits, as_request_handler([this](Context& ctx) { router_.dispatch(ctx); }));
    running_.emplace(*server_, [](HttpServer& s) { return s.Serve(); });
  }
  // Running's destructor shuts the server down with a 5 s deadline and joins the serving thread.
  // That has to happen while server_ and router_ still exist, because the handler dispatches into
  // router_.
  ~Harness() { running_.reset(); }
  std::uint16_t port() const { return running_->port(); }
  HttpServer& server() { return *server_; }
  // Gives a test access to join(), which returns what Serve returned once it has ended.
  Running<HttpServer>& running() { return *running_; }
  Router& router() { return router_; }

 private:
  // Members are destroyed from the last to the first, so the declaration order matters: running_
  // uses *server_, and the server's handler uses router_.
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::optional<Running<HttpServer>> running_;
};

void ok_text(Context& ctx, std::string body) { ctx.text(200, "text/plain", std::move(body)); }

TEST(Router, MatchesParametersFixedSegmentsAndCatchAll) {
  Harness h([](Router& r) {
    r.add(http::verb::get, "/users/:name", {[](Context& c) { ok_text(c, "param:" + std::string(c.param("name"))); }});
    // Added after the parameter route on purpose: "/users/me" must reach this one although
    // "/users/:name" matches too and was registered first.
    r.add(http::verb::get, "/users/me", {[](Context& c) { ok_text(c, "fixed"); }});
    r.add(http::verb::get, "/users/:name/roles", {[](Context& c) { ok_text(c, "roles:" + std::string(c.param("name"))); }});
    r.add(http::verb::get, "/files/*path", {[](Context& c) { ok_text(c, "file:" + std::string(c.param("path"))); }});
  });
  Client c(h.port());
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/users/bob", 200, "param:bob"},
      {"/users/me", 200, "fixed"},
      {"/users/bob%20smith", 200, "param:bob smith"},
      {"/users/b%C3%A9/roles?x=1", 200, "roles:b\xC3\xA9"},
      // Split first, then decoded: an escaped "/" stays inside its segment.
      {"/users/a%2Fb", 200, "param:a/b"},
      {"/users/a%2fb/roles", 200, "roles:a/b"},
      {"/users/%2F", 200, "param:/"},
      {"/users/a/b", 404, "404 page not found"},
      {"/users%2Fbob", 404, "404 page not found"},
      // Escapes that are no "/" are decoded once, as before.
      {"/users/%252F", 200, "param:%2F"},
      {"/users/%2E%2E", 200, "param:.."},
      {"/users/%6De", 200, "fixed"},  // decoded, the segment is "me"
      {"/%75sers/bob", 200, "param:bob"},
      {"/users//roles", 404, "404 page not found"},  // an empty segment is no parameter
      {"/Users/bob", 404, "404 page not found"},     // case-sensitive
      {"/files/x/y.txt", 200, "file:x/y.txt"},
      {"/files/x%2Fy.txt", 200, "file:x/y.txt"},  // the rest of the path, decoded as a whole
      {"/files/", 200, "file:"},
      {"/", 404, "404 page not found"},
  };
  // All rows share one kept-alive connection, so a 404 must not end it. The client sends each
  // target as written, without normalising it, which leaves the splitting and decoding to the
  // router. A reply that can't be read stops the test, since the later rows would use the same
  // broken connection.
  for (const auto& k : cases) {
    Reply r = c.get(k.target);
    ASSERT_TRUE(r.ok) << k.target << ": " << r.error;
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
}

TEST(Router, TrailingSlashRedirectsComeBeforeTheChain) {
  Harness h([](Router& r) {
    // Marks every answer that went through the chain, so the presence or absence of X-Chain below
    // tells whether it ran.
    r.use([](Context& c) { c.set_header("X-Chain", "ran"); });
    r.add(http::verb::get, "/a/b", {[](Context& c) { ok_text(c, "ab"); }});
    r.add(http::verb::post, "/a/b", {[](Context& c) { ok_text(c, "post"); }});
    r.add(http::verb::get, "/dir/", {[](Context& c) { ok_text(c, "dir"); }});
    r.add(http::verb::get, "/n/:name", {[](Context& c) { ok_text(c, std::string(c.param("name"))); }});
  });
  Client c(h.port());
  Reply get = c.get("/a/b/?q=1&r=2");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.header("Location"), "/a/b?q=1&r=2");
  // The same location appears twice with different escaping: raw in the header, but with "&"
  // written as "&amp;" in the HTML body.
  EXPECT_EQ(get.body, "<a href=\"/a/b?q=1&amp;r=2\">Moved Permanently</a>.\n\n");
  EXPECT_FALSE(get.has("X-Chain"));

  // A 307 makes a client repeat the request with the same method and body, whereas after a 301 it
  // may turn a POST into a GET. That is why the two methods expect different codes.
  Reply post = c.post("/a/b/", "{}");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.header("Location"), "/a/b");
  EXPECT_TRUE(post.body.empty());

  // The opposite direction: the route was added with its slash, so the request without one is sent
  // to the longer path.
  Reply dir = c.get("/dir");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.header("Location"), "/dir/");

  // The location keeps the path's escapes as sent.
  for (const std::string target : {"/n/a%2Fb/", "/n/a%20b/"}) {
    Reply escaped = c.get(target);
    EXPECT_EQ(escaped.status, 301) << target;
    // The expected location is the target less its last character, so "/n/a%2Fb/" gives
    // "/n/a%2Fb". Had the router built it from the decoded path, it would read "/n/a/b" and name
    // another route.
    EXPECT_EQ(escaped.header("Location"), target.substr(0, target.size() - 1));
  }

  // Other methods and HEAD are unknown paths: the chain runs, then 404 (never 405).
  for (auto m : {http::verb::put, http::verb::head, http::verb::options, http::verb::delete_}) {
    Reply r = c.send(m, "/a/b");
    EXPECT_EQ(r.status, 404) << http::to_string(m);
    EXPECT_EQ(r.header("X-Chain"), "ran");
    // An answer to HEAD carries no body, and send() tells the parser not to wait for one, so there
    // is nothing to compare. The Content-Type below is still expected.
    if (m != http::verb::head) {
      EXPECT_EQ(r.body, "404 page not found");
    }
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
  }
}

TEST(Router, GroupsPrefixTheirRoutesAndRunTheirMiddlewareAfterTheChain) {
  std::vector<std::string> order;
  std::mutex mu;
  // `what` is captured by value because the parameter is gone by the time the middleware runs.
  // `order` and `mu` are captured by reference and must outlive the server, so they are declared
  // before the Harness.
  auto mark = [&](std::string what) {
    return [&, what](Context&) {
      std::lock_guard lock(mu);
      order.push_back(what);
    };
  };
  Harness h([&](Router& r) {
    r.use(mark("chain"));
    auto api = r.group("/api", {mark("group")});
    auto v1 = api.group("/v1", {mark("sub")});
    // The prefixes add up to "/api/v1/ping". A route's handler list runs in order, so "guard" is
    // recorded before the last handler answers.
    v1.add(http::verb::get, "/ping", {mark("guard"), [](Context& c) { ok_text(c, "pong"); }});
  });
  Client c(h.port());
  Reply r = c.get("/api/v1/ping");
  EXPECT_EQ(r.body, "pong");
  EXPECT_EQ(order, (std::vector<std::string>{"chain", "group", "sub", "guard"}));
}

TEST(Recovery, AFailingHandlerAnswers500AndTheServerKeepsServing) {
  Harness h([](Router& r) {
    // Registered first so that it wraps everything after it, including the other middleware and
    // the throwing handler.
    r.use(Recovery());
    r.use(maxRequestBodySize(1 << 20));
    r.use(routeScopeMiddleware(ListenerScope::all));
    r.use(securityHeaders());
    r.add(http::verb::get, "/boom", {[](Context&) -> void { throw std::runtime_error("kaput"); }});
    r.add(http::verb::get, "/fine", {[](Context& c) { ok_text(c, "fine"); }});
  });
  Client c(h.port());
  ::testing::internal::CaptureStderr();
  Reply boom = c.get("/boom");
  // The capture works on the whole process, so it also catches what the server's thread prints. It
  // ends as soon as the reply has been read, so Recovery has to write its report before the answer
  // goes out.
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom.status, 500);
  EXPECT_TRUE(boom.body.empty());
  EXPECT_FALSE(boom.has("Content-Type"));
  // Recovery is outermost: the headers set before the failure stay on the 500.
  EXPECT_EQ(boom.header("X-Frame-Options"), "DENY");
  EXPECT_NE(report.find("\"/boom\""), std::string::npos) << report;
  EXPECT_NE(report.find("kaput"), std::string::npos) << report;
  Reply fine = c.get("/fine");  // same connection
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "fine");
}

// A route that reports what reading its body gave.
void body_reporter(Router& r) {
  r.use(Recovery());
  r.use(maxRequestBodySize(1 << 20));
  r.add(http::verb::post, "/size", {[](Context& c) {
          // The body is taken from the connection when the handler asks for it, not before the
          // handler runs. A body over the cap therefore shows up here as an error, and the handler
          // chooses the answer.
          auto body = c.request().body();
          if (!body) {
            c.abort_with_error(400, body.error().message());
            return;
          }
          ok_text(c, std::to_string(body->size()));
        }});
  // Answers without touching the body, which leaves the server to deal with the unread bytes
  // before the next request on the connection.
  r.add(http::verb::post, "/ignore", {[](Context& c) { ok_text(c, "ignored"); }});
  r.add(http::verb::post, "/echo", {[](Context& c) {
          auto body = c.request().body();
          if (!body) {
            c.abort_with_error(400, body.error().message());
            return;
          }
          ok_text(c, std::string(*body));
        }});
}

TEST(BodyCap, BodiesUpToTheCapAreReadAndLongerOnesFailInTheHandler) {
  Harness h(body_reporter);
  {
    Client c(h.port());
    // Exactly the cap: 1 << 20 is 1048576 bytes, which must still be accepted.
    Reply r = c.post("/size", std::string(1 << 20, 'a'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "1048576");
    Reply again = c.post("/size", "{}");  // keep-alive survives
    EXPECT_EQ(again.body, "2");
  }
  // One byte over the cap (1048577) and twice the cap (2097152). Each size gets a new client
  // because a refused body ends the connection.
  for (std::size_t size : {(1u << 20) + 1, 2u << 20}) {
    Client c(h.port());
    // post() writes the whole body before it reads anything. The server must take in enough of the
    // refused bytes for that write to succeed; otherwise the reply would hold a "write: ..." error
    // instead of the 400.
    Reply r = c.post("/size", std::string(size, 'a'));
    ASSERT_TRUE(r.ok) << r.error;  // the answer arrives although the body was refused
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"http: request body too large","status":400})");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closed_within(2000ms));
  }
}

TEST(BodyCap, ChunkedBodiesAreCappedToo) {
  Harness h(body_reporter);
  Client c(h.port());
  std::string chunk(256 * 1024, 'b');
  std::string req = "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Hexadecimal 40000 is 262144, the 256 KiB of `chunk`, so eight chunks make 2 MiB, twice the
  // cap. No length is declared up front, so the excess can only be found by counting while
  // reading.
  for (int i = 0; i < 8; ++i) req += "40000\r\n" + chunk + "\r\n";
  req += "0\r\n\r\n";
  ASSERT_TRUE(c.write_raw(req));
  Reply r = c.read_reply();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("too large"), std::string::npos);
}

TEST(BodyCap, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Harness h(body_reporter);
  Client c(h.port());
  ASSERT_TRUE(c.write_raw("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  bool closed = false;
  // The client holds its body back, so the handler's call to body() must trigger the interim
  // answer; otherwise both sides would wait. Comparing the whole text also shows that nothing else
  // was sent with it.
  std::string interim = c.read_until("\r\n\r\n", 2000ms, &closed);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.write_raw("hello"));
  Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "5");

  // A declared length over the cap is refused without asking for the body.
  Client big(h.port());
  ASSERT_TRUE(big.write_raw("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\nExpect: 100-continue\r\n\r\n"));
  // Reads the first message the server sends. An interim 100 would be parsed as a reply of its own
  // with status 100, and the check for 400 would fail.
  Reply refused = big.read_reply();
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.status, 400);
}

TEST(BodyCap, EachRequestOnAKeptConnectionReadsItsOwnBodyOnly) {
  // Back to back on one connection, so that every body lands where the one before it was read:
  // long, short, chunked, empty, left unread, held back for "100 Continue", then over the cap.
  Harness h(body_reporter);
  Client c(h.port());
  const std::string mib(1 << 20, 'a');
  // Builds the request as raw text, so the test controls the exact bytes and can mix these
  // requests with hand-written chunked ones.
  auto post = [](std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  };
  struct Case {
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {post("/echo", mib), mib},
      {post("/echo", "short"), "short"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde"},
      {post("/echo", std::string(300 * 1024, 'b')), std::string(300 * 1024, 'b')},
      {post("/echo", ""), ""},
      {"POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {post("/ignore", std::string(200 * 1024, 'c')), "ignored"},
      {post("/echo", "xyz"), "xyz"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.write_raw(k.request));
    Reply r = c.read_reply();
    ASSERT_TRUE(r.ok) << r.error;
    // Only the first 40 characters of the request go into the message, since some of these
    // requests are a megabyte long.
    EXPECT_EQ(r.status, 200) << k.request.substr(0, 40);
    EXPECT_EQ(r.body.size(), k.want.size()) << k.request.substr(0, 40);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print both bodies in full; the size
    // check above already gives the useful numbers.
    EXPECT_TRUE(r.body == k.want) << k.request.substr(0, 40);
    // A "close" here would break the rows that follow, which rely on the same connection.
    EXPECT_NE(r.header("Connection"), "close");
  }

  ASSERT_TRUE(c.write_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  bool closed = false;
  // The exact match also proves that the earlier requests left no stray bytes on the connection:
  // read_until starts with whatever the client's buffer still holds.
  EXPECT_EQ(c.read_until("\r\n\r\n", 2000ms, &closed), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.write_raw("hello"));
  Reply continued = c.read_reply();
  EXPECT_EQ(continued.body, "hello");

  // Comes last because refusing the 1048577 bytes ends the connection.
  Reply over = c.post("/echo", std::string((1 << 20) + 1, 'd'));
  ASSERT_TRUE(over.ok) << over.error;
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"http: request body too large","status":400})");
  EXPECT_EQ(over.header("Connection"), "close");
}

TEST(BodyCap, AnUnreadSmallBodyIsDrainedAndTheConnectionKept) {
  Harness h(body_reporter);
  Client c(h.port());
  // 100 KiB is well under the cap. If these bytes were left on the connection, the server would
  // try to parse them as the start of the next request.
  Reply first = c.post("/ignore", std::string(100 * 1024, 'c'));
  EXPECT_EQ(first.body, "ignored");
  EXPECT_NE(first.header("Connection"), "close");
  // Succeeds only if the server skipped exactly the unread body, so that this request starts at
  // the right byte.
  Reply second = c.post("/size", "xyz");
  EXPECT_EQ(second.body, "3");
}

TEST(Limits, OversizedHeadersAndMalformedRequestsAreRefused) {
  Harness h(body_reporter);
  {
    Client c(h.port());
    test::Headers big;
    // Eight headers of 10 KiB each make about 80 KiB, which has to exceed the default header
    // limit.
    for (int i = 0; i < 8; ++i) big.emplace_back("X-Big-" + std::to_string(i), std::string(10 * 1024, 'h'));
    // "/size" only has a POST route, so a GET that got as far as the router would be a 404. The
    // 431 shows that the request is refused before routing.
    Reply r = c.get("/size", big);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 431);
  }
  {
    Client c(h.port());
    ASSERT_TRUE(c.write_raw("NOT A REQUEST\r\n\r\n"));
    Reply r = c.read_reply();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 400);
  }
  {
    Client c(h.port());
    // Written raw because send() always adds a Host header, which HTTP/1.1 requires.
    ASSERT_TRUE(c.write_raw("GET /size HTTP/1.1\r\n\r\n"));  // no Host
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("missing required Host header"), std::string::npos);
  }
}

TEST(Timeouts, SilentSlowAndIdleClientsAreCutOff) {
  Harness h([](Router& r) { r.add(http::verb::get, "/x", {[](Context& c) { ok_text(c, "x"); }}); }, fast_timeouts());
  auto started = std::chrono::steady_clock::now();
  Client silent(h.port());
  EXPECT_TRUE(silent.closed_within(1500ms));
  // The lower bound shows that the 300 ms header deadline ended the connection, not an immediate
  // refusal. It is set at 250 ms to leave some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

  // Trickling a header byte by byte does not extend the header deadline.
  Client slow(h.port());
  ASSERT_TRUE(slow.write_raw("GET /x HTTP/1.1\r\n"));
  started = std::chrono::steady_clock::now();
  bool cut = false;
  // The loop would trickle for about 30 x 50 ms = 1.5 s. A timer restarted by each byte would
  // never expire at 50 ms intervals, so a cut within 1200 ms means that the deadline covers the
  // whole header.
  for (int i = 0; i < 30 && !cut; ++i) {
    if (!slow.write_raw("X")) cut = true;
    std::this_thread::sleep_for(50ms);
    pollfd p{slow.fd(), POLLIN, 0};
    // Readable here means either an answer or the end of the stream. Both count as being cut off,
    // since this request was never completed.
    if (::poll(&p, 1, 0) > 0) cut = true;
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);

  Client idle(h.port());
  // The reply is read in full first, so the connection is then idle between requests and the idle
  // timeout applies instead of the header one.
  EXPECT_EQ(idle.get("/x").status, 200);
  EXPECT_TRUE(idle.closed_within(1500ms));
}

TEST(Timeouts, AClientThatStopsReadingIsCutOffAtTheWriteDeadline) {
  HttpTimeouts t = fast_timeouts();
  t.write = 300ms;
  // A 64 MiB body is far more than the socket buffers on both sides hold, so the server's write
  // has to block once the client doesn't read.
  Harness h([](Router& r) { r.add(http::verb::get, "/big", {[](Context& c) { ok_text(c, std::string(64 << 20, 'z')); }}); },
            t);
  Client c(h.port());
  // A small receive buffer keeps the client's kernel from taking in much of the answer by itself.
  int rcvbuf = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  ASSERT_TRUE(c.write_raw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto started = std::chrono::steady_clock::now();
  // Waits until the server has counted the connection. Without this the next loop could see a
  // count of 0 before the connection was accepted, and the test would pass without testing
  // anything.
  while (h.server().connection_count() == 0 && std::chrono::steady_clock::now() - started < 1s) {
    std::this_thread::sleep_for(5ms);
  }
  // Never read: the server's write blocks until its deadline, then it gives the connection up.
  // Without the deadline the write would block for good; the bound here only keeps a broken
  // server from hanging the test, it is not a timing claim (a loaded machine is slow).
  while (h.server().connection_count() > 0 && std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(h.server().connection_count(), 0u);
}

TEST(Connections, OneMoreThanTheCapIsTurnedAwayWith503) {
  HttpLimits limits;
  limits.max_connections = 2;
  Harness h([](Router& r) { r.add(http::verb::get, "/x", {[](Context& c) { ok_text(c, "x"); }}); }, HttpTimeouts{},
            limits);
  // Two connections in the middle of a header: busy, so neither can make room for a third
  // (an idle kept-alive one would be closed for it instead).
  auto a = std::make_unique<Client>(h.port());
  Client b(h.port());
  ASSERT_TRUE(a->write_raw("GET /x HTTP/1.1\r\n"));
  ASSERT_TRUE(b.write_raw("GET /x HTTP/1.1\r\n"));
  Client third(h.port());
  // Nothing was sent on this connection: the 503 has to come without waiting for a request.
  Reply busy = third.read_reply();
  ASSERT_TRUE(busy.ok) << busy.error;
  EXPECT_EQ(busy.status, 503);

  a.reset();  // a slot frees once the server sees the close
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    // Each attempt needs a new connection, since one that was turned away can't be used again.
    // `next` closes at the end of each round, so failed attempts don't hold a slot. The tries span
    // at least 50 x 20 ms = 1 s.
    Client next(h.port());
    Reply r = next.get("/x");
    served = r.ok && r.status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(ClientAddress, PeerAddressesAreUnmappedAndForwardingNeedsATrustedProxy) {
  // Every interface: one dual-stack socket; an IPv4 peer must not show as ::ffff:127.0.0.1.
  Harness h(
      [](Router& r) {
        // Reports the socket's peer and the resolved client side by side, so the test can tell a
        // wrong peer address from a wrong resolution.
        r.add(http::verb::get, "/who", {[](Context& c) { ok_text(c, c.request().peer_ip() + "|" + c.client_address()); }});
      },
      HttpTimeouts{}, HttpLimits{}, ":0");
  Client c(h.port());
  Reply r = c.get("/who", {{"X-Forwarded-For", "203.0.113.9"}});
  // No proxy is trusted here, so the X-Forwarded-For sent by the client is ignored.
  EXPECT_EQ(r.body, "127.0.0.1|127.0.0.1");

  auto proxies = TrustedProxies::FromEntries({"127.0.0.1"});
  ASSERT_TRUE(proxies);
  Harness trusted(
      [&](Router& r) {
        r.set_trusted_proxies(*proxies);
        r.add(http::verb::get, "/who", {[](Context& c) { ok_text(c, c.client_address()); }});
      });
  Client t(trusted.port());
  EXPECT_EQ(t.get("/who", {{"X-Forwarded-For", "203.0.113.9, 127.0.0.1"}}).body, "203.0.113.9");
  // Without X-Forwarded-For, a trusted peer's X-Real-IP is used; with neither header, as in the
  // next line, the peer itself is the client.
  EXPECT_EQ(t.get("/who", {{"X-Real-IP", "198.51.100.7"}}).body, "198.51.100.7");
  EXPECT_EQ(t.get("/who").body, "127.0.0.1");
}

TEST(Listen, FailuresReadLikeTheListenerError) {
  HttpServer first("127.0.0.1:0", {}, {}, as_request_handler([](Context&) {}));
  ASSERT_TRUE(first.Listen());
  // `first` holds its port from Listen on, without serving, so a second bind to the same address
  // has to fail.
  std::string addr = "127.0.0.1:" + std::to_string(*first.port());
  HttpServer second(addr, {}, {}, as_request_handler([](Context&) {}));
  // Serve without an earlier Listen opens the socket itself and returns the listen error instead
  // of blocking.
  auto st = second.Serve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: address already in use");

  HttpServer bad("nonsense", {}, {}, as_request_handler([](Context&) {}));
  auto b = bad.Listen();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "listen tcp: address nonsense: missing port in address");

  // A server that never listened shuts down at once.
  EXPECT_TRUE(bad.Shutdown(Deadline::after(1s)));
}

TEST(Shutdown, AServerShutDownBeforeServingNeverServes) {
  // The shutdown can win the race against the thread that calls Serve; that Serve must still
  // return (successfully, like one ended by the shutdown) instead of serving on unstoppably.
  HttpServer s("127.0.0.1:0", {}, {}, as_request_handler([](Context& c) { ok_text(c, "x"); }));
  ASSERT_TRUE(s.Shutdown(Deadline::after(1s)));
  // Runs on another thread so that a Serve that doesn't return fails the 2 s wait instead of
  // hanging the test.
  auto served = std::async(std::launch::async, [&] { return s.Serve(); });
  bool returned = served.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(returned);
  if (!returned) (void)s.Shutdown(Deadline::after(1s));  // unblocks it with the old behaviour
  EXPECT_TRUE(served.get());
  EXPECT_FALSE(s.port().has_value());  // it never opened a socket
}

TEST(Shutdown, WaitsForARequestInFlightAndClosesIdleConnections) {
  std::atomic<bool> entered{false};
  Harness h([&](Router& r) {
    r.add(http::verb::get, "/slow", {[&](Context& c) {
            // Set before the sleep, so the test starts the shutdown only once the handler is
            // really running.
            entered = true;
            std::this_thread::sleep_for(400ms);
            ok_text(c, "done");
          }});
    r.add(http::verb::get, "/x", {[](Context& c) { ok_text(c, "x"); }});
  });
  Client idle(h.port());
  // One finished request leaves this connection kept alive and idle, the kind a shutdown should
  // close without waiting.
  ASSERT_EQ(idle.get("/x").status, 200);

  Client busy(h.port());
  // get() blocks until the slow handler answers, so it needs its own thread while this one calls
  // Shutdown.
  auto reply = std::async(std::launch::async, [&] { return busy.get("/slow"); });
  while (!entered) std::this_thread::sleep_for(5ms);
  auto started = std::chrono::steady_clock::now();
  auto st = h.server().Shutdown(Deadline::after(3s));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(st);
  // The handler sleeps 400 ms and the loop above notices `entered` within about 5 ms, so a
  // Shutdown that waits takes nearly 400 ms. The bound of 250 ms leaves slack, yet still fails one
  // that returns at once.
  EXPECT_GE(took, 250ms);
  Reply r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  // The answer is written after the shutdown began, so it must tell the client not to reuse the
  // connection.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(idle.closed_within(500ms));
  EXPECT_TRUE(h.running().join());  // Serve returns success after a shutdown
  EXPECT_EQ(h.server().connection_count(), 0u);
}

TEST(Shutdown, ReportsTheDeadlineWhenARequestOutlivesIt) {
  std::atomic<bool> entered{false};
  Harness h([&](Router& r) {
    r.add(http::verb::get, "/slow", {[&](Context& c) {
            entered = true;
            std::this_thread::sleep_for(800ms);
            ok_text(c, "late");
          }});
  });
  Client busy(h.port());
  auto reply = std::async(std::launch::async, [&] { return busy.get("/slow"); });
  while (!entered) std::this_thread::sleep_for(5ms);
  // 150 ms is far shorter than the handler's 800 ms sleep, so the deadline passes while the
  // request is still running.
  auto st = h.server().Shutdown(Deadline::after(150ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(st.error().is(ErrorKind::deadline));
  // Waits for the client thread. The Harness then shuts down a second time with its own 5 s
  // deadline, by which time the request is done.
  EXPECT_EQ(reply.get().body, "late");  // the request still finishes
}

// A stream that writes "hello", then "tick" every 30 ms until told to stop; it records why.
struct Ticker {
  // Stays at -1 while the stream runs and then holds the StreamWake value that ended it, so a test
  // can wait for it to become non-negative.
  std::atomic<int> why{-1};
  std::atomic<bool> open{false};
  // The route keeps `this`, so the Ticker must outlive the server; the tests declare it before
  // their Harness.
  void install(Router& r) {
    r.add(http::verb::get, "/events", {[this](Context& c) {
            c.set_header("Content-Type", "text/event-stream");
            auto& s = c.stream();
            if (!s.write("hello\n")) return;
            open = true;
            for (;;) {
              // Doubles as the 30 ms pause between ticks. `elapsed` means that nothing happened
              // and the next tick is due; any other value ends the stream.
              StreamWake w = s.wait(30ms);
              if (w != StreamWake::elapsed) {
                why = static_cast<int>(w);
                return;
              }
              // A departed client can show up in a failed write before wait() reports it, so both
              // paths record client_gone.
              if (!s.write("tick\n")) {
                why = static_cast<int>(StreamWake::client_gone);
                return;
              }
            }
          }});
  }
};

TEST(Streams, AnOpenStreamEndsWhenTheServerShutsDown) {
  Ticker ticker;
  HttpTimeouts t = fast_timeouts();
  t.write = 200ms;  // the stream outlives the write timeout: each piece has its own
  Harness h([&](Router& r) { ticker.install(r); }, t);
  Client c(h.port());
  ASSERT_TRUE(c.write_raw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  // read_reply would wait for the end of the stream, so only the head is parsed here. Body bytes
  // that arrived with it stay in the client's buffer, where read_until looks first.
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  std::string got = c.read_until("tick", 2000ms);
  EXPECT_NE(got.find("hello"), std::string::npos);
  std::this_thread::sleep_for(300ms);  // past the write timeout

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.server().Shutdown(Deadline::after(3s)));
  // Well below the 3 s deadline: the shutdown must wake the stream rather than wait for it to end
  // by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  // Can be checked at once, because the handler stores `why` before it returns and Shutdown waits
  // for the handler.
  EXPECT_EQ(ticker.why.load(), static_cast<int>(StreamWake::shutdown));
  bool closed = false;
  std::string rest = c.read_until("0\r\n\r\n", 2000ms, &closed);
  // The zero-length last chunk shows that the stream was ended properly and not just cut off.
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos);
}

TEST(Streams, AStreamNoticesThatItsClientLeft) {
  Ticker ticker;
  Harness h([&](Router& r) { ticker.install(r); });
  {
    Client c(h.port());
    ASSERT_TRUE(c.write_raw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.read_head());
    while (!ticker.open) std::this_thread::sleep_for(5ms);
  }
  // The block above has closed the client's socket. This gives the server at least 1 s to notice,
  // through wait() or a failed tick.
  for (int i = 0; i < 100 && ticker.why.load() < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticker.why.load(), static_cast<int>(StreamWake::client_gone));
  // The handler records `why` before it returns, and the connection is released only after that,
  // so the count needs a wait of its own.
  for (int i = 0; i < 100 && h.server().connection_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.server().connection_count(), 0u);
}

TEST(TrustedProxies, ResolutionTable) {
  auto none = TrustedProxies();
  auto ten = TrustedProxies::FromEntries({"10.0.0.1"});
  auto nets = TrustedProxies::FromEntries({"10.0.0.0/8", "2001:db8::/32"});
  ASSERT_TRUE(ten);
  ASSERT_TRUE(nets);
  struct Case {
    const TrustedProxies* proxies;
    std::string peer, xff, real, want;
  } cases[] = {
      {&none, "10.0.0.1", "203.0.113.9", "", "10.0.0.1"},
      {&*ten, "10.0.0.1", "203.0.113.9, 10.0.0.1", "", "203.0.113.9"},
      {&*ten, "10.0.0.2", "203.0.113.9", "", "10.0.0.2"},             // peer not trusted
      {&*ten, "10.0.0.1", "", "", "10.0.0.1"},                         // no header
      {&*ten, "10.0.0.1", " 203.0.113.9 ", "", "203.0.113.9"},
      {&*ten, "10.0.0.1", "bogus, 203.0.113.9", "", "203.0.113.9"},    // last entry untrusted
      {&*ten, "10.0.0.1", "203.0.113.9, bogus", "198.51.100.7", "198.51.100.7"},
      {&*ten, "10.0.0.1", "203.0.113.9, bogus", "", "10.0.0.1"},
      {&*nets, "10.1.2.3", "198.51.100.1, 10.9.9.9, 10.0.0.5", "", "198.51.100.1"},
      {&*nets, "10.1.2.3", "10.9.9.9, 10.0.0.5", "", "10.9.9.9"},       // first entry always wins
      {&*nets, "2001:db8::1", "2001:db9::5", "", "2001:db9::5"},
      {&*nets, "::ffff:10.0.0.1", "203.0.113.9", "", "203.0.113.9"},  // mapped peer in an IPv4 block
      {&*nets, "not-an-ip", "203.0.113.9", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.proxies->Resolve(c.peer, c.xff, c.real), c.want) << c.peer << " / " << c.xff << " / " << c.real;
  }
}

TEST(TrustedProxies, EnvironmentListRules) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t entries;  // 0: no list
  } cases[] = {
      {"", true, 0},
      {" , ,  ", true, 0},
      {"10.0.0.1", true, 1},
      {" 10.0.0.0/8 , ,192.168.1.1", true, 2},
      {"10.0.0.0/8, *", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseTrustedProxyList(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // One wildcard rejects the whole text, even next to a valid block.
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "COR_ADMIN_TRUSTED_PROXIES must not include wildcard '*' ; use explicit CIDRs");
      continue;
    }
    EXPECT_EQ(r->has_value() ? (*r)->size() : 0u, c.entries) << c.text;
  }
  auto bad_ip = TrustedProxies::FromEntries({"10.0.0.1", "foo"});
  ASSERT_FALSE(bad_ip);
  EXPECT_EQ(bad_ip.error().message(), "set trusted proxies: invalid IP address: foo");
  // An IPv4 prefix has at most 32 bits, so /33 is invalid. An entry with a slash is reported as a
  // CIDR, one without as an IP address.
  auto bad_cidr = TrustedProxies::FromEntries({"10.0.0.0/33"});
  ASSERT_FALSE(bad_cidr);
  EXPECT_EQ(bad_cidr.error().message(), "set trusted proxies: invalid CIDR address: 10.0.0.0/33");
}

}  // namespace
}  // namespace corvanta::web
