// The server binary with a stored QELB instance on all six transports (UDP, TCP, TLS, DTLS,
// WebSocket and secure WebSocket, with a certificate the test makes): one client of each kind
// talks to all the others through it, the counters appear in /metrics, and the passphrase
// appears nowhere.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.hpp"
#include "metrics/http_client.hpp"
#include "modes/qelb/qelb_client.hpp"
#include "modes/qelb/tls_files.hpp"
#include "modes/qelb/ws_client.hpp"
#include "storage/qelb_settings.hpp"
#include "storage/store.hpp"
#include "testing/loopback_port.hpp"
#include "testing/temp_dir.hpp"
#include "testing/udp_peer.hpp"

namespace corvanta::e2e {
namespace {

using namespace std::chrono_literals;
using namespace qelb::test;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Stores one instance that listens on six transports, starts the server and lets one client per
// transport talk through it. QELBBinaryTest prepares the certificate, the configuration and the
// database row, and its Metrics call serves both as the wait for readiness and as the reading of
// the counters. The clients differ in type, so each is wrapped in a Station and the same loops
// connect, authenticate and relay over all of them. A read takes whatever packet comes next, so
// each exchange must be read to its end before the following one.
constexpr const char* kPassphrase = "e2e-qelb-room-phrase";

// One client of the room, whatever its transport: how it sends a packet and reads the next.
struct Station {
  std::string transport;
  std::function<void(const Wire&)> send;
  std::function<std::optional<Wire>()> recv;
  // Takes the next packet as the reply, so nothing older may be waiting unread at this station.
  std::optional<Wire> ask(const Wire& p) {
    send(p);
    return recv();
  }
};

class QELBBinaryTest : public ::testing::Test {
 protected:
  QELBBinaryTest() {
    metrics_port_ = testing::FreeTCPPort();
    db_ = dir_.file("corvanta.db");
    files_ = WriteSelfSigned(dir_.path().string());
  }

  // The administration and public listeners are switched off, which leaves /metrics as the HTTP
  // endpoint that shows the server is up.
  std::filesystem::path WriteConfig() {
    auto path = dir_.file("corvanta.toml");
    std::ofstream(path) << "[logging]\nlevel = \"debug\"\nformat = \"json\"\n"
                        << "[database]\nurl = \"sqlite://" << db_.string() << "\"\n"
                        << "[admin]\nenabled = false\n[public_api]\nenabled = false\n"
                        << "[metrics]\nlisten = \"127.0.0.1:" << metrics_port_ << "\"\n";
    return path;
  }

  void Seed(const storage::QELBInstanceConfigRecord& r) {
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", kBootstrapPassword, 1);
    auto store = storage::Store::Open(Deadline::after(10s), "sqlite://" + db_.string());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->CreateInstance(Deadline::after(5s), "qelb", r.instance, true, InstanceState::stopped));
    ASSERT_TRUE(storage::QELBSettingsRows().Upsert(**store, Deadline::after(5s), r));
    ASSERT_TRUE((*store)->Close());
  }

  std::unique_ptr<testing::ChildProcess> Start() {
    return std::make_unique<testing::ChildProcess>(
        CORVANTA_BINARY, std::vector<std::string>{"-config", WriteConfig().string()},
        std::vector<std::string>{std::string("COR_ADMIN_BOOTSTRAP_PASSWORD=") + kBootstrapPassword}, dir_.path());
  }

  // Returns the first page answered with 200, or an empty string when the process exits or 30 s
  // pass.
  std::string Metrics(testing::ChildProcess& p) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until && p.running()) {
      auto reply = testing::HttpGet(metrics_port_, "/metrics");
      if (reply && reply->status == 200) return reply->body;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  testing::TempDir dir_;
  std::filesystem::path db_;
  std::uint16_t metrics_port_;
  TlsFiles files_;
};

TEST_F(QELBBinaryTest, SixTransportsRelayToEachOther) {
  const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  // Six ports that were free a moment ago, all different: held together, then let go.
  std::uint16_t udp, dtls, tcp_port, tls, ws, wss;
  {
    testing::HeldUDPPort p1, p2;
    testing::HeldPort p3(SOCK_STREAM, INADDR_LOOPBACK, 0), p4(SOCK_STREAM, INADDR_LOOPBACK, 0),
        p5(SOCK_STREAM, INADDR_LOOPBACK, 0), p6(SOCK_STREAM, INADDR_LOOPBACK, 0);
    udp = p1.port(), dtls = p2.port(), tcp_port = p3.port(), tls = p4.port(), ws = p5.port(), wss = p6.port();
  }
  storage::QELBInstanceConfigRecord r;
  r.instance = "e2e";
  r.udp_listen_addr = at(udp);
  r.tcp_listen_addr = at(tcp_port);
  r.tls_listen_addr = at(tls);
  r.dtls_listen_addr = at(dtls);
  r.ws_listen_addr = at(ws);
  r.wss_listen_addr = at(wss);  // both paths left empty: "/qelb"
  r.cert_file = files_.cert;
  r.key_file = files_.key;
  // Stored in small letters, while the acks below are expected to carry E2E in capitals.
  r.name = "e2e";
  r.shared_passphrase = kPassphrase;
  Seed(r);
  auto server = Start();
  ASSERT_NE(Metrics(*server), "") << server->out() << server->err();

  // One client per transport.
  const auto loopback = [](std::uint16_t port) { return net::Endpoint::loopback_v4(port); };
  UdpClient u(loopback(udp));
  TcpClient t(loopback(tcp_port));
  ASSERT_TRUE(t.connected());
  const int tls_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in tls_at = to_v4(loopback(tls));
  ASSERT_EQ(::connect(tls_fd, reinterpret_cast<const sockaddr*>(&tls_at), sizeof tls_at), 0);
  // Without a receive timeout, a read on this blocking socket would hang if the server sent
  // nothing.
  timeval two_seconds{2, 0};
  ::setsockopt(tls_fd, SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
  TlsClient s(tls_fd);
  ASSERT_TRUE(s.ok());
  DtlsClient d(loopback(dtls));
  ASSERT_TRUE(d.ok());
  // No run() call follows here: the connects and handshakes below are the blocking forms, and the
  // sockets just need the context to exist.
  asio::io_context io;
  WsClient<tcp::socket> w(io);
  w.ws().next_layer().connect(asio_endpoint(loopback(ws)));
  w.ws().handshake("127.0.0.1", "/qelb");
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  // The certificate is self-signed, so checking it against known authorities would fail.
  client_tls.set_verify_mode(asio::ssl::verify_none);
  WsClient<beast::ssl_stream<tcp::socket>> ws_secure(io, client_tls);
  // Three layers are opened from the bottom up: TCP, then TLS, then the WebSocket upgrade. Each
  // handshake travels through the layer below it.
  beast::get_lowest_layer(ws_secure.ws()).connect(asio_endpoint(loopback(wss)));
  ws_secure.ws().next_layer().handshake(asio::ssl::stream_base::client);
  ws_secure.ws().handshake("127.0.0.1", "/qelb");

  // The lambdas hold references to the clients above, so the stations must not outlive them. The
  // TLS client's packets are framed here, by EncodeTCPFrame.
  std::vector<Station> stations = {
      {"udp", [&](const Wire& p) { u.send(p); }, [&] { return u.recv(2000ms); }},
      {"tcp", [&](const Wire& p) { t.send(p); }, [&] { return t.recv(2000ms); }},
      {"tls", [&](const Wire& p) { s.write(*qelb::EncodeTCPFrame(p)); }, [&] { return s.read_frame(); }},
      {"dtls", [&](const Wire& p) { d.send(p); }, [&] { return d.recv(); }},
      {"ws", [&](const Wire& p) { w.send(p); }, [&] { return w.recv(); }},
      {"wss", [&](const Wire& p) { ws_secure.send(p); }, [&] { return ws_secure.recv(); }},
  };
  for (Station& st : stations) {
    EXPECT_EQ(st.ask(connect("N0" + st.transport)), ack("E2E")) << st.transport;
  }
  // Voice before the passphrase is refused and relayed to no one.
  EXPECT_EQ(stations[1].ask(voice("too-early")), auth_required());
  for (Station& st : stations) {
    // Also shows that the refused frame was not relayed: a copy would be read here in place of the
    // ack.
    EXPECT_EQ(st.ask(auth(kPassphrase)), ack("E2E")) << st.transport;
  }

  // Each station in turn sends one transmission (a single frame that ends it); every other
  // station receives it byte for byte, the sender nothing.
  for (std::size_t from = 0; from < stations.size(); ++from) {
    const Wire v = voice("from-" + stations[from].transport, qelb::kFlagEndOfTransmission);
    stations[from].send(v);
    for (std::size_t to = 0; to < stations.size(); ++to) {
      if (to == from) continue;
      EXPECT_EQ(stations[to].recv(), v) << stations[from].transport << " -> " << stations[to].transport;
    }
    // On the first turn this station is the sender itself. A copy sent back to another sender
    // would be read first on the next turn and fail the comparison there.
    EXPECT_TRUE(u.silent(100ms)) << "nothing more reaches the UDP station";
  }

  std::string body;
  // Incoming voice is 6 turns plus the frame refused before authentication, 7; outgoing is 6 turns
  // times 5 receivers, 30. The refused frame starts no stream, so starts and ends stay at 6, and
  // it is the one reject.
  const std::vector<std::string> lines = {
      "corvanta_instances_total{state=\"running\"} 1",
      "corvanta_qelb_active_clients 6",
      "corvanta_qelb_active_streams 0",
      "corvanta_qelb_voice_frames_total{direction=\"in\"} 7",
      "corvanta_qelb_voice_frames_total{direction=\"out\"} 30",
      "corvanta_qelb_streams_total{event=\"start\"} 6",
      "corvanta_qelb_streams_total{event=\"end\"} 6",
      "corvanta_qelb_sessions_total{event=\"connect\"} 6",
      "corvanta_qelb_auth_rejects_total 1",
      "corvanta_qelb_parse_errors_total 0",
  };
  EXPECT_TRUE(testing::eventually(
      [&] {
        // All the lines must be present in one and the same reply; body keeps the last one for the
        // failure message and the passphrase check.
        body = Metrics(*server);
        for (const std::string& l : lines)
          if (body.find(l + "\n") == std::string::npos) return false;
        return true;
      },
      5s))
      << body;

  server->signal(SIGTERM);
  auto code = server->wait(60s);
  ASSERT_TRUE(code) << "the server did not stop";
  EXPECT_EQ(*code, 0) << server->out() << server->err();
  const std::string log = server->out();
  EXPECT_NE(log.find("\"msg\":\"qelb runtime started\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"qelb runtime stopping\""), std::string::npos) << log;
  // The configuration logs at debug level, so the debug records are covered too.
  EXPECT_EQ(log.find(kPassphrase), std::string::npos) << "the passphrase is never logged";
  EXPECT_EQ(body.find(kPassphrase), std::string::npos);
  EXPECT_EQ(server->err(), "");
  // The stream connections ended with the shutdown.
  EXPECT_FALSE(t.recv(2000ms));
  EXPECT_FALSE(w.recv());
}

}  // namespace
}  // namespace corvanta::e2e
