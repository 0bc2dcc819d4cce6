// QELB over TLS against a certificate the test makes, with real handshakes on 127.0.0.1.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/text.hpp"
#include "modes/qelb/dtls.hpp"
#include "modes/qelb/runtime.hpp"
#include "modes/qelb/tls.hpp"
#include "qelb_client.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "secure_runtime.hpp"

namespace corvanta::qelb {
namespace {

using namespace test;
using namespace std::chrono_literals;

int connect_fd(const net::Endpoint& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = to_v4(server);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using corvanta::testing::eventually;

// True when the peer closes `fd` within `wait` (reads until the end of the stream).
bool closed_within(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::uint8_t buf[1024];
  while (std::chrono::steady_clock::now() < until) {
    if (!readable(fd, 50ms)) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

class QELBTlsTest : public SecureRuntimeTest {
 protected:
  Config tls_config() const {
    Config c = secure_config();
    c.tls_listen_addr = "127.0.0.1:0";
    return c;
  }
};

TEST_F(QELBTlsTest, CertificateLoadRefusals) {
  std::ofstream(dir_.file("empty.pem")) << "not a certificate\n";
  struct Case {
    const char* name;
    std::string cert, key;
    std::string want;
  };
  const std::string missing = dir_.file("missing.pem").string();
  const std::string empty = dir_.file("empty.pem").string();
  const Case cases[] = {
      {"missing certificate", missing, files_.key,
       "load qelb tls certificate: read certificate " + quote(missing) + ": no such file or directory"},
      {"no certificate in the file", empty, files_.key,
       "load qelb tls certificate: read certificate " + quote(empty) + ": no certificate found"},
      {"no key in the file", files_.cert, empty,
       "load qelb tls certificate: read key " + quote(empty) + ": no private key found"},
      {"encrypted key", files_.cert, files_.encrypted_key,
       "load qelb tls certificate: read key " + quote(files_.encrypted_key) +
           ": the private key is encrypted; give it unencrypted"},
  };
  for (const Case& c : cases) {
    Config cfg = tls_config();
    cfg.cert_file = c.cert;
    cfg.key_file = c.key;
    Runtime rt(log_.logger(), cfg, clock_);
    auto st = rt.start();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_FALSE(rt.snapshot().running) << c.name;
  }
  // A key that belongs to another certificate.
  testing::TempDir second;
  TlsFiles mismatched = WriteSelfSigned(second.path().string());
  auto id = TlsIdentity::Load(files_.cert, mismatched.key);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "use key " + quote(mismatched.key) + ": the key does not belong to the certificate");
  EXPECT_TRUE(TlsIdentity::Load(files_.cert, files_.key));
}

TEST_F(QELBTlsTest, RelaysBetweenTlsAndUdpAndStopClosesTls) {
  Runtime rt(log_.logger(), tls_config(), clock_);
  ASSERT_TRUE(rt.start());
  const int fd = connect_fd(rt.tls_endpoint());
  ASSERT_GE(fd, 0);
  {
    TlsClient tls(fd);
    ASSERT_TRUE(tls.ok());
    ASSERT_TRUE(tls.write(*EncodeTCPFrame(connect("t1ls"))));
    EXPECT_EQ(tls.read_frame(), ack());
    UdpClient u(rt.udp_endpoint());
    EXPECT_EQ(u.ask(connect()), ack());

    const Wire from_udp = voice("from-udp", kFlagEndOfTransmission);
    u.send(from_udp);
    EXPECT_EQ(tls.read_frame(), from_udp);
    const Wire from_tls = voice_end("from-tls");
    ASSERT_TRUE(tls.write(*EncodeTCPFrame(from_tls)));
    EXPECT_EQ(u.recv(), from_tls);

    auto clients = rt.clients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].transport, "tls");
    EXPECT_EQ(clients[0].callsign, "T1LS");

    EXPECT_TRUE(rt.stop());
    EXPECT_EQ(tls.read_frame(), std::nullopt);  // closed by the stop
    ASSERT_EQ(rt.clients().size(), 1u);
    EXPECT_EQ(rt.clients()[0].transport, "udp");
  }
  ::close(fd);
}

TEST_F(QELBTlsTest, BadAndUnfinishedHandshakesAreCutOff) {
  Runtime rt(log_.logger(), tls_config(), clock_, Limits{kMaxConnections, 300ms});
  ASSERT_TRUE(rt.start());
  // A plain TCP client on the TLS port.
  TcpClient plain(rt.tls_endpoint());
  plain.send(connect());
  EXPECT_TRUE(plain.closed_by_server());
  // A client that connects and never says anything is cut off at the handshake deadline.
  const int silent = connect_fd(rt.tls_endpoint());
  EXPECT_TRUE(closed_within(silent, 3000ms));
  ::close(silent);
  EXPECT_TRUE(eventually([&] { return rt.open_connections() == 0; }));
  EXPECT_TRUE(rt.clients().empty());
  EXPECT_EQ(rt.snapshot().stats.counters.packets_in, 0u);
  EXPECT_TRUE(rt.stop());
}

TEST_F(QELBTlsTest, DtlsRelaysWithUdpAndKeepsNoStateBeforeTheCookie) {
  Config cfg = tls_config();
  cfg.dtls_listen_addr = "127.0.0.1:0";
  Runtime rt(log_.logger(), cfg, clock_);
  ASSERT_TRUE(rt.start());
  ASSERT_FALSE(rt.dtls_endpoint().empty());

  // ClientHellos that never return their cookie, from many ports: each is answered with a
  // cookie request, and no connection or thread is made for any of them.
  {
    UdpClient catcher(rt.udp_endpoint());  // only for its socket: the hello goes to it first
    net::Endpoint catcher_at = net::Endpoint::loopback_v4(static_cast<std::uint16_t>(
        std::stoi(catcher.addr().substr(catcher.addr().rfind(':') + 1))));
    DtlsClient first(catcher_at, false);
    auto hello = catcher.recv();
    ASSERT_TRUE(hello);
    std::vector<std::unique_ptr<UdpClient>> spoofed;
    for (int i = 0; i < 40; ++i) {
      spoofed.push_back(std::make_unique<UdpClient>(rt.dtls_endpoint()));
      spoofed.back()->send(*hello);
    }
    for (auto& s : spoofed) EXPECT_TRUE(s->recv());  // the HelloVerifyRequest
    EXPECT_EQ(rt.open_connections(), 0u);
  }

  DtlsClient d(rt.dtls_endpoint());
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.send(connect("d1tls")));
  EXPECT_EQ(d.recv(), ack());
  UdpClient u(rt.udp_endpoint());
  EXPECT_EQ(u.ask(connect()), ack());

  const Wire from_udp = voice("to-dtls", kFlagEndOfTransmission);
  u.send(from_udp);
  EXPECT_EQ(d.recv(), from_udp);  // one record, the packet as sent
  const Wire big = voice(std::string(kMaxPayload, 'd'), kFlagEndOfTransmission);
  ASSERT_TRUE(d.send(big));
  EXPECT_EQ(u.recv(), big);

  auto clients = rt.clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].transport, "dtls");  // before "udp"
  EXPECT_EQ(clients[0].callsign, "D1TLS");
  EXPECT_EQ(rt.open_connections(), 1u);

  EXPECT_TRUE(rt.stop());
  EXPECT_EQ(rt.open_connections(), 0u);
  ASSERT_EQ(rt.clients().size(), 1u);
  EXPECT_EQ(rt.clients()[0].transport, "udp");
}

// A DTLS client that is gone: the next write to it fails (the port is unreachable), and that
// alone must end the connection for its reader, as for every stream transport. Nothing reads
// while the writes fail, so the reader learns of it only from the failed write.
TEST_F(QELBTlsTest, AFailedDtlsWriteEndsTheConnectionForItsReader) {
  auto identity = TlsIdentity::Load(files_.cert, files_.key);
  ASSERT_TRUE(identity) << identity.error().message();
  auto listener = DtlsListener::Open("127.0.0.1:0", *identity);
  ASSERT_TRUE(listener) << listener.error().message();

  std::unique_ptr<TlsStream> stream;
  bool shaken = false;
  std::thread server([&] {
    auto accepted = (*listener)->accept();
    if (!accepted) return;
    stream = std::make_unique<TlsStream>(accepted->fd, accepted->peer, *identity, accepted->ssl);
    shaken = stream->handshake(5s);
  });
  {
    DtlsClient client((*listener)->local_endpoint());
    ASSERT_TRUE(client.ok());
    server.join();
    ASSERT_TRUE(shaken);
    const Wire hello = ack();
    const iovec part{const_cast<std::uint8_t*>(hello.data()), hello.size()};
    ASSERT_TRUE(stream->write_all(std::span<const iovec>(&part, 1), 2s));
    EXPECT_EQ(client.recv(), hello);
  }  // the client's socket is closed

  const Wire packet = voice("to-nobody");
  const iovec part{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = !stream->write_all(std::span<const iovec>(&part, 1), 2s);
    if (!failed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(failed) << "a write to a closed port fails";
  std::uint8_t buffer[64];
  auto n = stream->read(buffer, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(n) << "the reader must see the end, not wait out its deadline";
  EXPECT_EQ(*n, 0u);
  stream->close();
  (*listener)->wake();
}

}  // namespace
}  // namespace corvanta::qelb
