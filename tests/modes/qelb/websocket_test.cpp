// QELB over WebSocket and secure WebSocket, with Beast clients on 127.0.0.1, and the frame
// reader on its own.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fcntl.h>
#include <openssl/ssl.h>

#include <functional>
#include <thread>

#include "modes/qelb/runtime.hpp"
#include "modes/qelb/websocket.hpp"
#include "qelb_client.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "secure_runtime.hpp"
#include "ws_client.hpp"

namespace corvanta::qelb {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr char kPass[] = "ws-room-passphrase";

using corvanta::testing::eventually;

class QELBWebSocketTest : public SecureRuntimeTest {
 protected:
  void start(Limits limits = {}) {
    Config c = secure_config();
    c.ws_listen_addr = "127.0.0.1:0";
    c.ws_path = " /voice ";
    c.wss_listen_addr = "127.0.0.1:0";
    c.shared_passphrase = kPass;
    start_runtime(c, limits);
  }
  std::unique_ptr<WsClient<tcp::socket>> ws_client(std::string_view path = "/voice") {
    auto c = std::make_unique<WsClient<tcp::socket>>(io_);
    c->ws().next_layer().connect(asio_endpoint(rt_->ws_endpoint()));
    c->ws().set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, "https://elsewhere.example"); }));
    c->ws().handshake("127.0.0.1", std::string(path));
    return c;
  }
  std::unique_ptr<WsClient<beast::ssl_stream<tcp::socket>>> wss_client(std::string_view path = "/qelb") {
    auto c = std::make_unique<WsClient<beast::ssl_stream<tcp::socket>>>(io_, tls_);
    beast::get_lowest_layer(c->ws()).connect(asio_endpoint(rt_->wss_endpoint()));
    c->ws().next_layer().handshake(asio::ssl::stream_base::client);
    c->ws().handshake("127.0.0.1", std::string(path));
    return c;
  }
  std::string http_exchange(const net::Endpoint& at, std::string_view request) {
    TcpClient raw(at);
    raw.send_raw(Wire(request.begin(), request.end()));
    std::string answer;
    std::uint8_t buf[512];
    int fd_closed_reads = 0;
    (void)fd_closed_reads;
    // Read until the server closes or 1 s passes.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until && answer.find("\r\n\r\n") == std::string::npos) {
      auto f = raw.recv_bytes(buf, sizeof buf);
      if (f <= 0) break;
      answer.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(f));
    }
    return answer.substr(0, answer.find("\r\n"));
  }

  asio::io_context io_;
  asio::ssl::context tls_ = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
};

TEST_F(QELBWebSocketTest, RelaysBetweenWebSocketSecureWebSocketAndUdp) {
  start();
  auto ws = ws_client();
  EXPECT_EQ(ws->ask(connect("w1s")), ack());
  EXPECT_EQ(ws->ask(auth(kPass)), ack());

  auto wss_owned = wss_client();  // the default path
  auto& wss = *wss_owned;
  EXPECT_EQ(wss.ask(connect("w2ss")), ack());
  EXPECT_EQ(wss.ask(auth(kPass)), ack());

  UdpClient u(rt_->udp_endpoint());
  EXPECT_EQ(u.ask(connect()), ack());
  EXPECT_EQ(u.ask(auth(kPass)), ack());

  const Wire v = voice("from-udp", kFlagEndOfTransmission);
  u.send(v);
  EXPECT_EQ(ws->recv(), v);  // one binary message, equal to the packet sent
  EXPECT_EQ(wss.recv(), v);
  const Wire back = voice("from-ws", kFlagEndOfTransmission);
  ws->send(back);
  EXPECT_EQ(u.recv(), back);
  EXPECT_EQ(wss.recv(), back);

  auto clients = rt_->clients();
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(clients[0].transport, "udp");
  EXPECT_EQ(clients[1].transport, "ws");  // "ws" before "wss"
  EXPECT_EQ(clients[1].callsign, "W1S");
  EXPECT_EQ(clients[2].transport, "wss");

  // A client's ping is answered; the connection stays.
  ws->ws().ping({});
  EXPECT_EQ(ws->ask(pkt(PacketType::Ping)), ping_answer());  // the pong is consumed by Beast

  EXPECT_TRUE(rt_->stop());
  EXPECT_EQ(ws->recv(), std::nullopt);
  EXPECT_EQ(wss.recv(), std::nullopt);
  ASSERT_EQ(rt_->clients().size(), 1u);
  rt_.reset();
}

TEST_F(QELBWebSocketTest, PathsAndBadMessages) {
  start(Limits{kMaxConnections, 300ms});
  const net::Endpoint at = rt_->ws_endpoint();
  EXPECT_EQ(http_exchange(at, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(http_exchange(at, "GET /voice HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 400 Bad Request");
  EXPECT_THROW(ws_client("/elsewhere"), boost::system::system_error);

  // A text message ends the connection and its session.
  auto text = ws_client();
  EXPECT_EQ(text->ask(connect()), ack());
  text->send_text("hello");
  EXPECT_EQ(text->recv(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return rt_->clients().empty(); }));
  EXPECT_EQ(rt_->snapshot().stats.counters.disconnects, 1u);

  // So does a message over 4128 bytes.
  auto big = ws_client();
  EXPECT_EQ(big->ask(connect()), ack());
  big->send(Wire(kMaxPacket + 1, 0x51));
  EXPECT_EQ(big->recv(), std::nullopt);

  // A connection that never completes its upgrade is cut off at the deadline.
  TcpClient idle(at);
  EXPECT_TRUE(idle.closed_by_server(3000ms));
  EXPECT_TRUE(eventually([&] { return rt_->open_connections() == 0; }));
}

// An upgrade request has no body. One that announces a body is refused with 400 and the
// connection closed, so the bytes after its header are never read as frames (an intermediary
// in front would read them as the body); "Content-Length: 0" announces none. Each request is
// followed by a masked ping: only an upgraded connection answers it.
TEST_F(QELBWebSocketTest, AnUpgradeThatAnnouncesABodyIsRefused) {
  start();
  const std::string upgrade =
      "GET /voice HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  const std::string ping("\x89\x80\x01\x02\x03\x04", 6);
  const std::string refused = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string upgraded =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x8A";
  struct Case {
    const char* what;
    std::string headers;
    std::string after;  // what follows the header
    std::string answer;  // everything the server sends, up to its close for a refusal
  };
  const Case cases[] = {
      {"Content-Length 6 with the ping as its body", "Content-Length: 6\r\n", ping, refused},
      {"Content-Length 5 and no body", "Content-Length: 5\r\n", "", refused},
      {"Transfer-Encoding chunked", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n" + ping, refused},
      {"Transfer-Encoding gzip", "Transfer-Encoding: gzip\r\n", ping, refused},
      {"Content-Length 0", "Content-Length: 0\r\n", ping, upgraded + std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    TcpClient raw(rt_->ws_endpoint());
    const std::string request = upgrade + c.headers + "\r\n" + c.after;
    raw.send_raw(Wire(request.begin(), request.end()));
    // What the server sends until it closes the connection (a refusal) or has sent the answer
    // and the pong (an upgrade), within a second of silence.
    const bool refusal = c.answer == refused;
    std::string answer;
    bool closed = false;
    while (refusal || answer.size() < c.answer.size()) {
      std::uint8_t buf[512];
      if (!readable(raw.fd(), 1000ms)) break;
      const ssize_t n = ::recv(raw.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      answer.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(closed, refusal) << c.what;
  }
  EXPECT_TRUE(eventually([&] { return rt_->open_connections() == 0; }));
}

// One client connection as a real client uses it: many messages of mixed sizes, whole and in
// fragments with pings between them. Every packet up to 4128 bytes is relayed whole, however
// large the message before it was; the first message over 4128 bytes, whole or fragmented, ends
// that connection and no other.
TEST_F(QELBWebSocketTest, MixedSizesOnOneConnectionAreRelayedUpToTheLimit) {
  start();
  UdpClient listener(rt_->udp_endpoint());
  EXPECT_EQ(listener.ask(connect("LISTEN")), ack());
  EXPECT_EQ(listener.ask(auth(kPass)), ack());
  auto watcher = ws_client();
  EXPECT_EQ(watcher->ask(connect("WATCHER")), ack());
  EXPECT_EQ(watcher->ask(auth(kPass)), ack());

  struct Message {
    std::size_t payload;              // bytes behind the 32-byte header
    std::vector<std::size_t> cuts;    // fragment boundaries within the packet
  };
  const Message messages[] = {
      {11, {}},                     // small
      {kMaxPayload, {}},            // 4128 bytes right after smaller ones
      {kMaxPayload, {}},            // and after one of its own size
      {20, {5, 30}},                // small, in three fragments
      {kMaxPayload, {1, 2048, 4127}},  // 4128 bytes in four fragments
      {0, {}},                      // the header alone
      {kMaxPayload, {kMaxPacket - 1}},
      {kMaxPayload - 1, {}},
  };
  struct Oversize {
    const char* name;
    std::vector<std::size_t> cuts;
  };
  const Oversize oversizes[] = {{"whole", {}}, {"fragmented", {kMaxPacket - 100}}, {"by its last byte", {kMaxPacket}}};

  std::size_t senders = 0;
  auto talk_then_overflow = [&](auto& sender, const std::string& transport, const Oversize& over) {
    SCOPED_TRACE(transport + " " + over.name);
    ++senders;
    EXPECT_EQ(sender.ask(connect("TALKER")), ack());
    EXPECT_EQ(sender.ask(auth(kPass)), ack());
    for (std::size_t i = 0; i < std::size(messages); ++i) {
      const Message& m = messages[i];
      const char fill = static_cast<char>('a' + (senders * 8 + i) % 26);
      const bool last = i + 1 == std::size(messages);
      const Wire v = last ? voice_end(std::string(m.payload, fill)) : voice(std::string(m.payload, fill));
      ASSERT_EQ(v.size(), kHeaderLen + m.payload);
      ASSERT_TRUE(sender.send_fragments(v, m.cuts)) << i;
      ASSERT_EQ(listener.recv(), v) << i;  // first, as the watcher's read has no time limit
      EXPECT_EQ(watcher->recv(), v) << i;
    }
    Wire too_big = voice(std::string(kMaxPayload, 'z'));
    too_big.push_back('z');
    // The reflector may end the connection before the client has written all of it.
    (void)sender.send_fragments(too_big, over.cuts);
    EXPECT_EQ(sender.recv(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return rt_->clients().size() == 2; }));
    EXPECT_TRUE(listener.silent());
  };
  for (const Oversize& over : oversizes) {
    auto ws = ws_client();
    talk_then_overflow(*ws, "ws", over);
    ASSERT_FALSE(HasFatalFailure());
    auto wss = wss_client();
    talk_then_overflow(*wss, "wss", over);
    ASSERT_FALSE(HasFatalFailure());
  }

  // The listeners were never cut off.
  auto clients = rt_->clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].callsign, "LISTEN");
  EXPECT_EQ(clients[1].callsign, "WATCHER");
  EXPECT_EQ(watcher->ask(pkt(PacketType::Ping)), ping_answer());
  const frame::Counters n = rt_->snapshot().stats.counters;
  EXPECT_EQ(n.voice_in, senders * std::size(messages));
  EXPECT_EQ(n.voice_out, 2 * n.voice_in);
  EXPECT_EQ(n.stream_starts, senders);
  EXPECT_EQ(n.disconnects, senders);
  EXPECT_EQ(n.parse_errors, 0u);
}

// A WebSocket or secure WebSocket client that stops reading: once a write to it runs out of
// time part-way, the reflector ends that connection (a cut message would leave the client
// unable to find the next one), while the others keep receiving whole messages.
TEST_F(QELBWebSocketTest, AWriteCutShortEndsThatConnectionOnly) {
  start();
  UdpClient speaker(rt_->udp_endpoint());
  EXPECT_EQ(speaker.ask(connect()), ack());
  EXPECT_EQ(speaker.ask(auth(kPass)), ack());
  auto reader = ws_client();
  EXPECT_EQ(reader->ask(connect("READER")), ack());
  EXPECT_EQ(reader->ask(auth(kPass)), ack());

  WsClient<tcp::socket> stuck_ws(io_);
  WsClient<beast::ssl_stream<tcp::socket>> stuck_wss(io_, tls_);
  // Small receive buffers, set before connecting, so that the reflector's writes back up soon.
  auto open_small = [](tcp::socket& s, const net::Endpoint& at) {
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(2048));
    s.connect(asio_endpoint(at));
  };
  open_small(stuck_ws.ws().next_layer(), rt_->ws_endpoint());
  stuck_ws.ws().handshake("127.0.0.1", "/voice");
  open_small(beast::get_lowest_layer(stuck_wss.ws()), rt_->wss_endpoint());
  stuck_wss.ws().next_layer().handshake(asio::ssl::stream_base::client);
  stuck_wss.ws().handshake("127.0.0.1", "/qelb");

  struct Case {
    const char* transport;
    std::function<std::optional<Wire>(const Wire&)> ask;
    std::string addr;
  };
  auto addr_of = [](tcp::socket& s) { return "127.0.0.1:" + std::to_string(s.local_endpoint().port()); };
  const Case cases[] = {
      {"ws", [&](const Wire& p) { return stuck_ws.ask(p); }, addr_of(stuck_ws.ws().next_layer())},
      {"wss", [&](const Wire& p) { return stuck_wss.ask(p); }, addr_of(beast::get_lowest_layer(stuck_wss.ws()))},
  };
  auto present = [&](const Case& c) {
    for (const auto& client : rt_->clients()) {
      if (client.transport == c.transport && client.remote_addr == c.addr) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ask(connect("STUCK")), ack()) << c.transport;
    EXPECT_EQ(c.ask(auth(kPass)), ack()) << c.transport;
  }
  // From here on neither stuck client reads.
  const Wire big = voice(std::string(kMaxPayload, 'v'));
  std::size_t sent = 0;
  for (; sent < 4000 && (present(cases[0]) || present(cases[1])); ++sent) {
    speaker.send(big);
    ASSERT_EQ(reader->recv(), big) << sent;  // whole messages keep reaching the reading client
  }
  EXPECT_FALSE(present(cases[0]));
  EXPECT_FALSE(present(cases[1]));
  EXPECT_EQ(rt_->snapshot().stats.counters.disconnects, 2u);
  EXPECT_TRUE(eventually([&] { return rt_->open_connections() == 1; }));
  speaker.send(voice_end("after"));
  EXPECT_EQ(reader->recv(), voice_end("after"));
}

// A masked client frame. `width` forces the length's encoding (7, 16 or 64 bits; 0: the shortest);
// `header_only` leaves the payload out, for what must be judged before it arrives.
Wire client_frame(std::uint8_t first, const Wire& payload, int width = 0, bool header_only = false) {
  Wire f{first};
  const std::size_t n = payload.size();
  if (width == 0) width = n < 126 ? 7 : n <= 0xFFFF ? 16 : 64;
  if (width == 7) {
    f.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else {
    f.push_back(width == 16 ? 0x80 | 126 : 0x80 | 127);
    for (int shift = width - 8; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  const std::uint8_t mask[4] = {1, 2, 3, 4};
  f.insert(f.end(), mask, mask + 4);
  if (!header_only) {
    for (std::size_t i = 0; i < n; ++i) f.push_back(payload[i] ^ mask[i & 3]);
  }
  return f;
}
Wire joined(std::initializer_list<Wire> parts) {
  Wire all;
  for (const Wire& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

using ReaderEvents = std::vector<std::pair<WebSocketReader::Kind, std::string>>;
// Everything the reader gives for `stream` fed `step` bytes at a time, up to its end.
ReaderEvents read_all(const Wire& stream, std::size_t step) {
  WebSocketReader r;
  ReaderEvents got;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    r.append(Bytes(stream).subspan(at, std::min(step, stream.size() - at)));
    while (auto e = r.next()) {
      got.emplace_back(e->kind, std::string(e->payload.begin(), e->payload.end()));
      if (e->kind == WebSocketReader::Kind::end) return got;
    }
  }
  return got;
}

// What a listener sends back on one connection to a raw request: the bytes, and whether it
// closed the connection. Read until it closes, `enough` bytes have come, or a second passes in
// silence. Over TLS (wss) as over plain TCP (ws), so that both listeners are held to one answer.
struct RawAnswer {
  std::string bytes;
  bool closed = false;
};
RawAnswer exchange_raw(const net::Endpoint& at, bool tls, std::string_view request, std::size_t enough) {
  TcpClient tcp(at);
  RawAnswer out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(tls ? SSL_CTX_new(TLS_client_method()) : nullptr,
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(tls ? SSL_new(ctx.get()) : nullptr, SSL_free);
  if (tls) {
    SSL_set_fd(ssl.get(), tcp.fd());
    if (SSL_connect(ssl.get()) != 1) {
      ADD_FAILURE() << "TLS handshake failed";
      return out;
    }
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
      ADD_FAILURE() << "TLS write failed";
      return out;
    }
    // From here a read that finds only a session ticket must not block: the wait is poll's.
    ::fcntl(tcp.fd(), F_SETFL, ::fcntl(tcp.fd(), F_GETFL) | O_NONBLOCK);
  } else {
    tcp.send_raw(Wire(request.begin(), request.end()));
  }
  while (out.bytes.size() < enough) {
    char buf[512];
    if (tls) {
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n > 0) {
        out.bytes.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl.get(), n) != SSL_ERROR_WANT_READ) {
        out.closed = true;
        break;
      }
      if (!readable(tcp.fd(), 1000ms)) break;
    } else {
      if (!readable(tcp.fd(), 1000ms)) break;
      const ssize_t n = ::recv(tcp.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        break;
      }
      out.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

// A header line that begins with a space or a tab continues the line before it (obsolete line
// folding). An intermediary in front may read such a line as a header of its own, and so see a
// body (and take the bytes after the header as that body) where the joined reading sees none.
// An upgrade request with any folded line is therefore refused with 400 and closed, on both
// listeners, whatever the folded line carries; the same headers unfolded are upgraded. Each
// request is followed by a masked ping, which only an upgraded connection answers.
TEST_F(QELBWebSocketTest, AnUpgradeWithAFoldedHeaderLineIsRefused) {
  start();
  const Wire ping_frame = client_frame(0x89, {'f', 'o', 'l', 'd', 'e', 'd', '!', '!'});
  const std::string ping(ping_frame.begin(), ping_frame.end());
  ASSERT_EQ(ping.size(), 14u);
  const std::string refused = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string upgraded =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x8A\x08" "folded!!";
  struct Case {
    const char* what;
    std::string first;   // header lines right after the request line
    std::string after;   // what follows the header
    bool upgrade = false;
  };
  const Case cases[] = {
      {"Content-Length folded into another header", "X-A: a\r\n Content-Length: 14\r\n", ping},
      {"Transfer-Encoding folded in with a tab", "X-A: a\r\n\tTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + ping},
      {"Content-Length folded onto an empty value", "X-A:\r\n Content-Length: 14\r\n", ping},
      {"a folded line of white space only", "X-A: a\r\n \t \r\n", ping},
      {"several folded lines", "X-A: a\r\n b\r\n\t c\r\n", ping},
      {"a folded line before any header", " Content-Length: 14\r\n", ping},
      {"the same headers unfolded", "X-A: a\r\nX-B: Content-Length: 14\r\n", ping, true},
  };
  const std::string rest =
      "Host: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct Listener {
    const char* name;
    net::Endpoint at;
    std::string path;
    bool tls;
  };
  const Listener listeners[] = {{"ws", rt_->ws_endpoint(), "/voice", false}, {"wss", rt_->wss_endpoint(), "/qelb", true}};
  for (const Listener& l : listeners) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(l.name) + ": " + c.what);
      const std::string request = "GET " + l.path + " HTTP/1.1\r\n" + c.first + rest + c.after;
      const std::string& expected = c.upgrade ? upgraded : refused;
      const RawAnswer got = exchange_raw(l.at, l.tls, request, c.upgrade ? expected.size() : SIZE_MAX);
      EXPECT_EQ(got.bytes, expected);
      EXPECT_EQ(got.closed, !c.upgrade);
    }
  }
  EXPECT_TRUE(eventually([&] { return rt_->open_connections() == 0; }));
  EXPECT_TRUE(rt_->clients().empty());
}

TEST(WebSocketReaderTest, FramesAndLimits) {
  // Fragments of one binary message, a ping between them, fed a byte at a time.
  const Wire stream = joined({client_frame(0x02, {'a', 'b'}), client_frame(0x89, {'p'}), client_frame(0x80, {'c'})});
  const ReaderEvents expected = {{WebSocketReader::Kind::ping, "p"}, {WebSocketReader::Kind::binary, "abc"}};
  EXPECT_EQ(read_all(stream, 1), expected);

  struct Case {
    const char* name;
    Wire bytes;
  };
  const Wire full(kMaxPacket, 'f');
  const Case ends[] = {
      {"text", client_frame(0x81, {'t'})},
      {"close", client_frame(0x88, {})},
      {"unmasked", {0x82, 0x01, 'x'}},
      {"reserved bit", client_frame(0xC2, {'x'})},
      {"too big", client_frame(0x82, Wire(kMaxPacket + 1, 0), 0, true)},
      {"too big in fragments", joined({client_frame(0x02, full), client_frame(0x80, {'x'}, 0, true)})},
      {"stray continuation", client_frame(0x80, {'x'})},
      {"new message before the last one's end", joined({client_frame(0x02, {'a'}), client_frame(0x82, {'b'})})},
      {"fragmented ping", client_frame(0x09, {})},
      {"long ping", client_frame(0x89, Wire(126, 0), 16)},
      // The shortest encoding of a length is the only valid one.
      {"3 in 16 bits", client_frame(0x82, {1, 2, 3}, 16)},
      {"125 in 16 bits", client_frame(0x82, Wire(125, 0), 16)},
      {"200 in 64 bits", client_frame(0x82, Wire(200, 0), 64)},
      // Judged from the header, before any of the payload arrives.
      {"text header", client_frame(0x81, Wire(4000, 't'), 0, true)},
      {"reserved opcode header", client_frame(0x83, Wire(4000, 0), 0, true)},
      {"reserved control opcode", client_frame(0x8B, {})},
      {"close header", client_frame(0x88, Wire(2, 0), 0, true)},
  };
  for (const Case& c : ends) {
    const ReaderEvents got = read_all(c.bytes, c.bytes.size());
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back().first, WebSocketReader::Kind::end) << c.name;
  }
  // Ends stay ended.
  WebSocketReader ended;
  ended.append(client_frame(0x81, {'t'}));
  EXPECT_EQ(ended.next()->kind, WebSocketReader::Kind::end);
  ended.append(client_frame(0x82, {'b'}));
  EXPECT_EQ(ended.next()->kind, WebSocketReader::Kind::end);
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Each message is measured on its own: a full-size message after smaller ones, or after one of
// its own size, is whole; only a message over the limit ends the reader.
TEST(WebSocketReaderTest, EachMessageHasTheWholeLimit) {
  const Wire small(43, 's');
  const Wire full(kMaxPacket, 'f');
  const Wire stream = joined({
      client_frame(0x82, small),
      client_frame(0x82, full),
      client_frame(0x82, full),
      client_frame(0x02, Wire(full.begin(), full.begin() + 4000)),
      client_frame(0x89, {'p'}),
      client_frame(0x80, Wire(full.begin() + 4000, full.end())),
      client_frame(0x82, {}),
      client_frame(0x82, full),
      client_frame(0x82, Wire(kMaxPacket + 1, 'x')),
      client_frame(0x82, small),
  });
  const std::string s(small.begin(), small.end()), f(full.begin(), full.end());
  using K = WebSocketReader::Kind;
  const ReaderEvents expected = {{K::binary, s}, {K::binary, f}, {K::binary, f}, {K::ping, "p"},
                                 {K::binary, f}, {K::binary, ""}, {K::binary, f}, {K::end, ""}};
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    EXPECT_EQ(read_all(stream, step), expected) << step;
  }
}

}  // namespace
}  // namespace corvanta::qelb
