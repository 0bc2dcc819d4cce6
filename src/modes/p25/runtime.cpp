/*
 * Runs each received datagram through ParsePacket and turns the result into one call on the room
 * base class: link, unlink or relay. The base gets its timings and rules in the constructor, and
 * State adds no fields of its own. Runtime wraps a shared State in the handle.
 */
#include "modes/p25/runtime.hpp"

#include "modes/p25/proto.hpp"
#include "net/endpoint.hpp"

namespace corvanta::p25 {

namespace {

using frame::Instant;

constexpr std::size_t kReadBuffer = 1024;
constexpr std::chrono::seconds kCleanupEvery{30};
constexpr std::chrono::seconds kSessionExpiry{120};

class State final : public frame::RoomRuntime {
 public:
  State(logging::Logger logger, std::string listen_addr, const Clock& clock)
      : RoomRuntime(std::move(logger), clock,
                    Values{"p25", std::move(listen_addr), kReadBuffer, kCleanupEvery, frame::StatsKeys::common},
                    RoomRules{kSessionExpiry, /*expiry_counts_disconnect=*/true, /*empty_poll_keeps_callsign=*/false}) {}

 protected:
  void on_datagram(std::span<const std::uint8_t> d, const net::Endpoint& from, const Instant& now,
                   frame::Outbox& outbox) override {
    const auto packet = ParsePacket(d);
    // Nothing that fails to parse reaches the room; it is only counted.
    if (!packet) return count_parse_error();
    const net::AddressText key(from);
    const Sender s{key.view(), from, now, outbox};
    switch (packet->type) {
      case PacketType::poll:
        // The answer goes out only if link returns true. It repeats the raw bytes, padding
        // included, while link gets the trimmed text.
        if (link(s, CallsignToString(packet->callsign))) reply(s, BuildPollAck(packet->callsign));
        return;
      case PacketType::unlink:
        unlink(s);
        return;
      case PacketType::voice:
        relay(s, packet->raw, /*relayable=*/true, IsStreamEnd(packet->raw));
        return;
    }
  }
};

}  // namespace

Runtime::Runtime(logging::Logger logger, std::string listen_addr, const Clock& clock)
    : frame::RoomRuntimeHandle(std::make_shared<State>(std::move(logger), std::move(listen_addr), clock)) {}

}  // namespace corvanta::p25
