// The server binary under a UDP flood of peers that never authenticate, as an attacker on the
// internet would send it: DMR login requests that are never followed by a key, and QELB Connects
// that never give the passphrase, each source repeating itself every 2 to 5 s, more sources than
// the instance has places, partly from real sockets and partly from forged source addresses.
// Meanwhile a real client on another address (127.0.0.9) links again and again, and must be
// admitted within 3 s every time. (Scaled down from the full-size figures that bench/flood
// gives: a few hundred real sockets, the rest of the places filled by forged sources.)

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/flood_server.hpp"
#include "e2e/udp_flood.hpp"
#include "modes/frame/session_table.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FloodPlan;
using testing::FloodServer;

constexpr std::size_t kRealSockets = 300;
constexpr std::size_t kForged = frame::kMaxSessions;  // with the sockets: more sources than places
constexpr int kProbes = 5;
constexpr auto kAdmittedWithin = 3000ms;

class UdpFloodBinaryTest : public ::testing::Test {
 protected:
  UdpFloodBinaryTest() : server_(CORVANTA_BINARY, dir_.path()) {}

  // Runs `flood` until the instance is full, then probes kProbes times a second apart; every
  // probe must be admitted within kAdmittedWithin.
  template <class Probe>
  void ProbeUnderFlood(FloodPlan plan, const std::string& clients_series, Probe probe) {
    ASSERT_EQ(server_.error(), "");
    testing::UdpFlood flood(std::move(plan));
    ASSERT_EQ(flood.error(), "");
    flood.start();
    ASSERT_TRUE(testing::eventually(
        [&] {
          std::this_thread::sleep_for(100ms);  // one metrics request at a time, not one every 2 ms
          return server_.Sample(clients_series) == static_cast<long long>(frame::kMaxSessions);
        },
        20s))
        << "the flood fills every place: " << server_.Sample(clients_series);
    for (int i = 0; i < kProbes; ++i) {
      EXPECT_TRUE(probe(i)) << "probe " << i << " was not admitted within 3 s";
      std::this_thread::sleep_for(1s);
    }
    flood.stop();
    EXPECT_GT(flood.sent(), kRealSockets + kForged);
    EXPECT_TRUE(server_.process().running());
  }

  testing::TempDir dir_;
  FloodServer server_;
};

TEST_F(UdpFloodBinaryTest, DMRLoginFloodLeavesARealHotspotLoggingInWithinThreeSeconds) {
  FloodPlan plan;
  plan.server_port = server_.dmr_port();
  plan.sockets = kRealSockets;  // all on 127.0.0.1: one host with many sockets
  plan.forged = kForged;
  plan.datagram = [](std::size_t i) { return testing::DMRLoginRequest(static_cast<std::uint32_t>(1000 + i)); };
  ProbeUnderFlood(std::move(plan), "corvanta_dmr_active_clients", [&](int i) {
    return testing::ProbeDMRLogin(server_.dmr_port(), FloodServer::kDMRPassword, static_cast<std::uint32_t>(900 + i),
                                  kAdmittedWithin)
        .has_value();
  });
}

TEST_F(UdpFloodBinaryTest, QELBConnectFloodLeavesARealClientAdmittedWithinThreeSeconds) {
  FloodPlan plan;
  plan.server_port = server_.qelb_udp_port();
  plan.sockets = kRealSockets;
  plan.socket_per_host = true;  // every source a host of its own
  plan.forged = kForged;
  plan.datagram = [](std::size_t i) {
    return testing::QELBPacket(qelb::PacketType::Connect, "F" + std::to_string(i));
  };
  ProbeUnderFlood(std::move(plan), "corvanta_qelb_active_clients", [&](int) {
    return testing::ProbeQELBAdmission(server_.qelb_udp_port(), FloodServer::kQELBPassphrase, kAdmittedWithin)
        .has_value();
  });
}

}  // namespace
}  // namespace corvanta::e2e
