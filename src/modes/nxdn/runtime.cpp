/*
 * Fits the shared room runtime to NXDN: each datagram is parsed, compared with the instance's talk
 * group and passed to the room's link, unlink or relay. Sessions, the stream and the counters are
 * left to the base class; the state added here is the talk group, fixed at construction.
 */
#include "modes/nxdn/runtime.hpp"

#include "modes/nxdn/proto.hpp"
#include "net/endpoint.hpp"

namespace corvanta::nxdn {

namespace {

using frame::Instant;

// Well above the 43 bytes of a voice frame, so a slightly overlong datagram is not cut to a valid
// length but fails the parser's exact check.
constexpr std::size_t kReadBuffer = 576;
constexpr std::chrono::seconds kCleanupEvery{30};
constexpr std::chrono::seconds kSessionExpiry{120};

class State final : public frame::RoomRuntime {
 public:
  State(logging::Logger logger, std::string listen_addr, std::uint16_t talkgroup, const Clock& clock)
      : RoomRuntime(std::move(logger), clock,
                    Values{"nxdn", std::move(listen_addr), kReadBuffer, kCleanupEvery, frame::StatsKeys::common},
                    RoomRules{kSessionExpiry, /*expiry_counts_disconnect=*/true, /*empty_poll_keeps_callsign=*/false}),
        talkgroup_(talkgroup) {}

 protected:
  void on_datagram(std::span<const std::uint8_t> d, const net::Endpoint& from, const Instant& now,
                   frame::Outbox& outbox) override {
    const auto packet = ParsePacket(d);
    if (!packet) return count_parse_error();
    const net::AddressText key(from);
    const Sender s{key.view(), from, now, outbox};
    switch (packet->type) {
      case PacketType::poll:
        // Another talk group's station is not ours to serve: not even counted.
        if (packet->talkgroup != talkgroup_) return;
        // The answer goes out only when link accepts the station, and repeats the callsign bytes
        // as they came, padding included.
        if (link(s, CallsignToString(packet->callsign))) reply(s, BuildPoll(packet->callsign, talkgroup_));
        return;
      case PacketType::unlink:
        if (packet->talkgroup != talkgroup_) return;
        unlink(s);
        return;
      case PacketType::voice: {
        // Unlike a poll, voice for another destination still reaches relay, marked as not ours.
        // With talk group 61000, a frame to 61000 with flags 0x09 is ours and also ends the
        // transmission; with flags 0x08 it is not a group call, so not ours.
        const bool ours = packet->dst_id == talkgroup_ && IsGroupCall(packet->flags);
        relay(s, packet->raw, ours, IsStreamEnd(packet->flags));
        return;
      }
    }
  }

 private:
  const std::uint16_t talkgroup_;
};

}  // namespace

Runtime::Runtime(logging::Logger logger, std::string listen_addr, std::uint16_t talkgroup, const Clock& clock)
    : frame::RoomRuntimeHandle(std::make_shared<State>(std::move(logger), std::move(listen_addr), talkgroup, clock)) {}

}  // namespace corvanta::nxdn
