// The server binary with a stored D-STAR or M17 instance: two stations relay through it and the
// mode's counters appear in /metrics.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "e2e/process.hpp"
#include "metrics/http_client.hpp"
#include "modes/frame/wire.hpp"
#include "modes/m17/proto.hpp"
#include "storage/dstar_settings.hpp"
#include "storage/m17_settings.hpp"
#include "storage/store.hpp"
#include "testing/loopback_port.hpp"
#include "testing/temp_dir.hpp"
#include "testing/udp_peer.hpp"

namespace corvanta::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;

// Both modes send keepalives of their own (D-STAR every 3 s, M17 every 5 s), which may reach a
// station between the datagrams a test waits for: a station reads past them.
using Keepalive = std::function<bool(const Datagram&)>;

// Returns the first datagram the predicate does not accept, or nothing once a receive times out.
// The wait applies to each receive, not to the whole call: a keepalive that arrives after 1.5 s
// starts a new 2 s wait.
std::optional<Datagram> NextBesides(testing::UdpPeer& peer, const Keepalive& keepalive,
                                    std::chrono::milliseconds wait = 2000ms) {
  for (;;) {
    auto d = peer.recv(wait);
    if (!d || !keepalive(*d)) return d;
  }
}

// Shared steps for both modes, in the order a test needs them: Seed, Start, a first Metrics call
// to learn that the server is up, the radio traffic, MetricsShow, then Stop. The ports and the
// database path are chosen in the constructor because the stored settings and the config file must
// name the same ones.
class ModeBinaryTest : public ::testing::Test {
 protected:
  ModeBinaryTest() {
    metrics_port_ = testing::FreeTCPPort();
    radio_port_ = testing::FreeUDPPort();
    db_ = dir_.file("corvanta.db");
  }

  // Only the metrics listener: the test reads /metrics and talks to the radio port.
  std::filesystem::path WriteConfig() {
    auto path = dir_.file("corvanta.toml");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server can read it.
    std::ofstream(path) << "[logging]\nlevel = \"info\"\nformat = \"json\"\n"
                        << "[database]\nurl = \"sqlite://" << db_.string() << "\"\n"
                        << "[admin]\nenabled = false\n[public_api]\nenabled = false\n"
                        << "[metrics]\nlisten = \"127.0.0.1:" << metrics_port_ << "\"\n";
    return path;
  }

  // Stores an enabled instance and its settings row before the server opens the database.
  template <class Record>
  void Seed(const char* mode, const Record& settings, const storage::SettingsRows<Record>& rows) {
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", kBootstrapPassword, 1);
    auto store = storage::Store::Open(Deadline::after(10s), "sqlite://" + db_.string());
    ASSERT_TRUE(store) << store.error().message();
    // The instance is stored as stopped, yet the tests later expect one in state running: starting
    // it is left to the server.
    ASSERT_TRUE((*store)->CreateInstance(Deadline::after(5s), mode, settings.instance, true, InstanceState::stopped));
    ASSERT_TRUE(rows.Upsert(**store, Deadline::after(5s), settings));
    // Closed here so that the test no longer holds the database when the server opens it.
    ASSERT_TRUE((*store)->Close());
  }

  // The caller owns the process. If an assertion ends the test early, the destructor of
  // ChildProcess kills and reaps the server, so none is left running.
  std::unique_ptr<testing::ChildProcess> Start() {
    return std::make_unique<testing::ChildProcess>(
        CORVANTA_BINARY, std::vector<std::string>{"-config", WriteConfig().string()},
        std::vector<std::string>{std::string("COR_ADMIN_BOOTSTRAP_PASSWORD=") + kBootstrapPassword}, dir_.path());
  }

  // The /metrics text once it answers, or empty.
  std::string Metrics(testing::ChildProcess& p) {
    auto until = std::chrono::steady_clock::now() + 30s;
    // Checking running() ends the wait as soon as the server exits, so a failed start gives an
    // empty text at once instead of after 30 s.
    while (std::chrono::steady_clock::now() < until && p.running()) {
      auto reply = testing::HttpGet(metrics_port_, "/metrics");
      if (reply && reply->status == 200) return reply->body;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Waits until /metrics holds every line (counters move just after the datagrams they count).
  bool MetricsShow(testing::ChildProcess& p, std::initializer_list<std::string> lines) {
    return testing::eventually(
        [&] {
          // One body serves all the lines, so they must hold together in a single reading.
          const std::string body = Metrics(p);
          // The newline pins the end of the value: a wanted "corvanta_dstar_active_clients 2" does
          // not match a line ending in 20.
          for (const std::string& l : lines)
            if (body.find(l + "\n") == std::string::npos) return false;
          return true;
        },
        5s);
  }

  void Stop(testing::ChildProcess& p, const std::string& mode) {
    p.signal(SIGTERM);
    // Death by an unhandled SIGTERM would give 128 + 15 = 143, so the 0 expected below means the
    // server caught the signal and exited by itself.
    auto code = p.wait(60s);
    ASSERT_TRUE(code) << "the server did not stop";
    EXPECT_EQ(*code, 0) << p.out() << p.err();
    // Read only after the exit, when the server can write nothing more to its output file.
    EXPECT_NE(p.out().find("\"msg\":\"" + mode + " runtime stopping\""), std::string::npos) << p.out();
  }

  net::Endpoint Radio() const { return net::Endpoint::loopback_v4(radio_port_); }

  testing::TempDir dir_;
  std::filesystem::path db_;
  std::uint16_t metrics_port_, radio_port_;
};

// A bare literal ends at its first zero byte here. Callers that need a 0x00 inside pass a
// std::string with an explicit length.
Datagram bytes(std::string_view s) { return Datagram(s.begin(), s.end()); }

TEST_F(ModeBinaryTest, DStarRelaysBetweenTwoStations) {
  storage::DStarInstanceConfigRecord r;
  r.instance = "e2e";
  r.reflector_designator = "E2";
  r.dextra_listen = "127.0.0.1:" + std::to_string(radio_port_);
  r.modules_enabled = {"A", "B"};
  Seed("dstar", r, storage::DStarSettingsRows());
  auto server = Start();
  ASSERT_NE(Metrics(*server), "") << server->out() << server->err();

  // The reflector's keepalive: the first 8 bytes of "CORE2" as a callsign field, then 0x00.
  const Datagram keepalive = bytes(std::string("CORE2   \0", 9));
  const Keepalive is_keepalive = [&](const Datagram& d) { return d == keepalive; };
  testing::UdpPeer a(Radio()), b(Radio());
  // A DExtra link (revision 1) for module A, and a poll of the system's own framing on A.
  EXPECT_EQ(a.ask(bytes(std::string("N0AAA   BA\x0b", 11))), bytes(std::string("N0AAA   BAACK\0", 14)));
  EXPECT_EQ(b.ask(bytes("DEXPN0BBB     A")), bytes("DEXOCORE2     A"));

  Datagram header(56, 0);
  std::copy_n("DSVT", 4, header.begin());
  header[4] = 0x10, header[8] = 0x20, header[25] = 'A';
  Datagram last(27, 0x11);
  std::copy_n("DSVT", 4, last.begin());
  last[4] = 0x20, last[8] = 0x20, last[14] = 0x41;  // bit 0x40: the end of the transmission
  a.send(header);
  a.send(last);
  EXPECT_EQ(NextBesides(b, is_keepalive), header) << "relayed byte for byte";
  EXPECT_EQ(NextBesides(b, is_keepalive), last);
  // Asked only after b has both datagrams, so the relaying is done and a copy to the sender would
  // be due by now.
  EXPECT_FALSE(NextBesides(a, is_keepalive, 200ms)) << "the sender gets no copy";

  // The header counts as a voice frame too: two datagrams came in, and one other station received
  // both, so two went out. The last frame ended the stream, hence one start, one end and none
  // active.
  EXPECT_TRUE(MetricsShow(*server, {"corvanta_instances_total{state=\"running\"} 1", "corvanta_dstar_active_clients 2",
                                    "corvanta_dstar_active_streams 0",
                                    "corvanta_dstar_voice_frames_total{direction=\"in\"} 2",
                                    "corvanta_dstar_voice_frames_total{direction=\"out\"} 2",
                                    "corvanta_dstar_streams_total{event=\"start\"} 1",
                                    "corvanta_dstar_streams_total{event=\"end\"} 1",
                                    "corvanta_dstar_sessions_total{event=\"connect\"} 2",
                                    "corvanta_dstar_parse_errors_total 0"}))
      << Metrics(*server);
  Stop(*server, "dstar");
}

TEST_F(ModeBinaryTest, M17RelaysBetweenTwoPeersAndCountsPacketData) {
  storage::M17InstanceConfigRecord r;
  r.instance = "m17-e2e";
  r.reflector_designator = "E2E";
  r.listen_port = radio_port_;  // on every local address
  r.modules_enabled = {"A"};
  Seed("m17", r, storage::M17SettingsRows());
  auto server = Start();
  ASSERT_NE(Metrics(*server), "") << server->out() << server->err();

  const Keepalive is_ping = [](const Datagram& d) {
    // The two literals join to "CORE2E", which is COR followed by the designator stored above.
    const auto ping = m17::BuildCtrlReply("PING", m17::EncodeCallsign("COR" "E2E"));
    return d == Datagram(ping.begin(), ping.end());
  };
  auto with_callsign = [](std::string_view magic, std::string_view call, char module) {
    Datagram d = bytes(magic);
    auto cs = m17::EncodeCallsign(call);
    d.insert(d.end(), cs.begin(), cs.end());
    d.push_back(static_cast<std::uint8_t>(module));
    return d;
  };
  testing::UdpPeer a(Radio()), b(Radio()), c(Radio());
  EXPECT_EQ(a.ask(with_callsign("CONN", "N0AAA", 'A')), bytes("ACKN"));
  EXPECT_EQ(b.ask(with_callsign("LSTN", "N0BBB", 'A')), bytes("ACKN")) << "a listen-only peer";
  // This refusal is why the metrics below show two active clients, not three.
  EXPECT_EQ(c.ask(with_callsign("CONN", "N0CCC", 'B')), bytes("NACK")) << "module B is not enabled";

  Datagram frame = bytes("M17 ");
  frame.resize(54, 0x22);
  frame[34] = 0x80, frame[35] = 0x00;  // frame number bit 15: the last frame
  // The checksum covers bytes 0 to 51, magic included, so it is written last, after the frame
  // number is set.
  frame::WriteU16BE(frame, 52, m17::m17CRC(frame::Bytes(frame).first(52)));
  Datagram packet = bytes("M17P");
  packet.resize(34, 0x33);
  // Unlike the voice frame, this checksum leaves out the magic: it covers bytes 4 to 31 and sits
  // at 32 and 33.
  frame::WriteU16BE(packet, 32, m17::m17CRC(frame::Bytes(packet).subspan(4, 28)));
  packet.push_back(0x05), packet.push_back('h'), packet.push_back('i');
  // Makes room for the second checksum: the three payload bytes end at 37, so it fills bytes 37
  // and 38 of a 39-byte packet.
  packet.resize(packet.size() + 2);
  frame::WriteU16BE(packet, packet.size() - 2, m17::m17CRC(frame::Bytes(packet).subspan(34, 3)));
  a.send(frame);
  a.send(packet);
  EXPECT_EQ(NextBesides(b, is_ping), frame) << "relayed byte for byte";
  EXPECT_EQ(NextBesides(b, is_ping), packet);
  EXPECT_FALSE(NextBesides(a, is_ping, 200ms)) << "the sender gets no copy";
  b.send(packet);  // a listen-only peer is counted, never relayed
  EXPECT_FALSE(NextBesides(a, is_ping, 200ms));

  // Packets in are 2, one from a and one from b, but only the one from a went out, to b.
  EXPECT_TRUE(MetricsShow(*server, {"corvanta_instances_total{state=\"running\"} 1", "corvanta_m17_active_clients 2",
                                    "corvanta_m17_voice_frames_total{direction=\"in\"} 1",
                                    "corvanta_m17_voice_frames_total{direction=\"out\"} 1",
                                    "corvanta_m17_packet_data_frames_total{direction=\"in\"} 2",
                                    "corvanta_m17_packet_data_frames_total{direction=\"out\"} 1",
                                    "corvanta_m17_streams_total{event=\"end\"} 1",
                                    "corvanta_m17_parse_errors_total 0"}))
      << Metrics(*server);
  Stop(*server, "m17");
}

}  // namespace
}  // namespace corvanta::e2e
