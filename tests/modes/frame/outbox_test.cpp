/*
 * Checks that Transmit() empties an Outbox in one writer call and counts only the datagrams that
 * went out. ScriptedWriter decides by destination port which writes fail and marks the result on
 * each datagram, and Transmit() turns those marks into totals per kind of traffic.
 */
#include "modes/frame/outbox.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace corvanta::frame {
namespace {

// Fails the writes to the listed ports and records every call.
class ScriptedWriter : public net::DatagramWriter {
 public:
  std::set<std::uint16_t> failing;
  std::vector<std::size_t> calls;
  std::vector<std::vector<std::uint8_t>> written;

  std::size_t send_each(std::span<net::OutDatagram> batch) override {
    calls.push_back(batch.size());
    std::size_t n = 0;
    for (auto& d : batch) {
      // The mark on each datagram matters because failures can sit anywhere in the batch: the
      // returned number alone would not tell which kind of traffic was lost.
      d.sent = !failing.contains(d.to->port());
      if (d.sent) {
        written.emplace_back(d.data, d.data + d.size);
        ++n;
      }
    }
    return n;
  }
};

TEST(TransmitTest, WritesEverythingInOneGoAndCountsSuccessfulWritesByTraffic) {
  Outbox box;
  std::shared_mutex mu;
  Counters c;
  ScriptedWriter w;
  w.failing = {3, 70};

  const std::size_t copies = net::kSendBatch + 10;
  for (std::size_t i = 0; i < copies; ++i) {
    auto bytes = box.add(net::Endpoint::loopback_v4(static_cast<std::uint16_t>(i)), 2, Traffic::voice);
    bytes[0] = static_cast<std::uint8_t>(i);
    bytes[1] = 0xEE;
  }
  box.add_copy(net::Endpoint::loopback_v4(1000), std::vector<std::uint8_t>{'A', 'C', 'K'}, Traffic::control);
  box.add_copy(net::Endpoint::loopback_v4(1001), std::vector<std::uint8_t>{'D'}, Traffic::packet_data);

  Transmit(box, w, mu, c);
  EXPECT_TRUE(box.empty());
  // The writer gets every datagram at once; cutting them into runs is the socket's business.
  EXPECT_EQ(w.calls, (std::vector<std::size_t>{copies + 2}));
  EXPECT_EQ(c.voice_out, copies - 2);
  EXPECT_EQ(c.control_out, 1u);
  EXPECT_EQ(c.packet_data_out, 1u);
  // Of the copies + 2 datagrams added, the two to ports 3 and 70 fail, which leaves `copies`.
  EXPECT_EQ(c.packets_out, copies);
  ASSERT_EQ(w.written.size(), copies);
  // Bytes survive the growth of the outbox's storage.
  EXPECT_EQ(w.written[0], (std::vector<std::uint8_t>{0, 0xEE}));
  // Two voice writes failed, so the last voice datagram, number copies - 1, sits two places
  // earlier, at copies - 3. The control datagram follows it.
  EXPECT_EQ(w.written[copies - 3], (std::vector<std::uint8_t>{static_cast<std::uint8_t>(copies - 1), 0xEE}));
  EXPECT_EQ(w.written[copies - 2], (std::vector<std::uint8_t>{'A', 'C', 'K'}));
}

TEST(TransmitTest, AFailedWriteChangesNoCounter) {
  Outbox box;
  std::shared_mutex mu;
  Counters c;
  ScriptedWriter w;
  w.failing = {9};
  box.add_copy(net::Endpoint::loopback_v4(9), std::vector<std::uint8_t>{'N', 'A', 'K'}, Traffic::control);
  Transmit(box, w, mu, c);
  EXPECT_EQ(c.packets_out, 0u);
  EXPECT_EQ(c.control_out, 0u);
  // An empty outbox makes no call at all.
  Transmit(box, w, mu, c);
  // The failed datagram was dropped from the outbox and not kept for a retry, so the second
  // Transmit() finds nothing to send.
  EXPECT_EQ(w.calls.size(), 1u);
}

}  // namespace
}  // namespace corvanta::frame
