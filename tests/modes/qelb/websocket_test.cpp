// QELB over WebSocket and secure WebSocket, with Beast clients on 127.0.0.1, and the frame
// reader on its own.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <thread>

#include "modes/qelb/runtime.hpp"
#include "modes/qelb/websocket.hpp"
#include "qelb_client.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "tls_files.hpp"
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

class QELBWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { files_ = WriteSelfSigned(dir_.path().string()); }
  void start(Limits limits = {}) {
    Config c;
    c.udp_listen_addr = "127.0.0.1:0";
    c.tcp_listen_addr = "127.0.0.1:0";
    c.ws_listen_addr = "127.0.0.1:0";
    c.ws_path = " /voice ";
    c.wss_listen_addr = "127.0.0.1:0";
    c.cert_file = files_.cert;
    c.key_file = files_.key;
    c.name = "CORKA";
    c.shared_passphrase = kPass;
    rt_ = std::make_unique<Runtime>(log_.logger(), c, clock_, limits);
    ASSERT_TRUE(rt_->start());
  }
  void TearDown() override {
    if (rt_) {
      EXPECT_TRUE(rt_->stop());
    }
  }
  std::unique_ptr<WsClient<tcp::socket>> ws_client(std::string_view path = "/voice") {
    auto c = std::make_unique<WsClient<tcp::socket>>(io_);
    c->ws().next_layer().connect(asio_endpoint(rt_->ws_endpoint()));
    c->ws().set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, "https://elsewhere.example"); }));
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

  testing::TempDir dir_;
  TlsFiles files_;
  ManualClock clock_;
  testing::CapturedLog log_;
  std::unique_ptr<Runtime> rt_;
  asio::io_context io_;
};

TEST_F(QELBWebSocketTest, RelaysBetweenWebSocketSecureWebSocketAndUdp) {
  start();
  auto ws = ws_client();
  EXPECT_EQ(ws->ask(connect("w1s")), ack());
  EXPECT_EQ(ws->ask(auth(kPass)), ack());

  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  WsClient<beast::ssl_stream<tcp::socket>> wss(io_, tls);
  beast::get_lowest_layer(wss.ws()).connect(asio_endpoint(rt_->wss_endpoint()));
  wss.ws().next_layer().handshake(asio::ssl::stream_base::client);
  wss.ws().handshake("127.0.0.1", "/qelb");  // the default path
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

  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  WsClient<tcp::socket> stuck_ws(io_);
  WsClient<beast::ssl_stream<tcp::socket>> stuck_wss(io_, tls);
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

TEST(WebSocketReaderTest, FramesAndLimits) {
  auto masked = [](std::uint8_t first, Wire payload) {
    Wire f{first};
    const std::uint8_t mask[4] = {1, 2, 3, 4};
    if (payload.size() < 126) {
      f.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else {
      f.push_back(0x80 | 126);
      f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
      f.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    f.insert(f.end(), mask, mask + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i & 3]);
    return f;
  };
  // Fragments of one binary message, a ping between them, fed a byte at a time.
  Wire stream = masked(0x02, {'a', 'b'});
  Wire ping = masked(0x89, {'p'});
  Wire tail = masked(0x80, {'c'});
  stream.insert(stream.end(), ping.begin(), ping.end());
  stream.insert(stream.end(), tail.begin(), tail.end());
  WebSocketReader r;
  std::vector<std::pair<WebSocketReader::Kind, std::string>> got;
  for (std::uint8_t b : stream) {
    r.append(Bytes(&b, 1));
    while (auto e = r.next()) got.emplace_back(e->kind, std::string(e->payload.begin(), e->payload.end()));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(WebSocketReader::Kind::ping, std::string("p")));
  EXPECT_EQ(got[1], std::make_pair(WebSocketReader::Kind::binary, std::string("abc")));

  struct Case {
    const char* name;
    Wire bytes;
  };
  Wire unmasked{0x82, 0x01, 'x'};
  Wire too_big = masked(0x82, Wire(kMaxPacket + 1, 0));
  too_big.resize(20);  // refused from the header alone
  const Case ends[] = {
      {"text", masked(0x81, {'t'})},       {"close", masked(0x88, {})},
      {"unmasked", unmasked},              {"too big", too_big},
      {"stray continuation", masked(0x80, {'x'})}, {"fragmented ping", masked(0x09, {})},
  };
  for (const Case& c : ends) {
    WebSocketReader e;
    e.append(c.bytes);
    auto ev = e.next();
    ASSERT_TRUE(ev) << c.name;
    EXPECT_EQ(ev->kind, WebSocketReader::Kind::end) << c.name;
  }
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace corvanta::qelb
