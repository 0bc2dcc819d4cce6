/*
 * Connects the YSF packet format to the shared room engine. Each datagram is parsed, then passed
 * by type to the base class's link, unlink, relay or counting calls, and replies go out through
 * the same Sender. Sessions and streams are kept by the base; State adds only the instance's texts
 * and a poll reply built once.
 */
#include "modes/ysf/runtime.hpp"

#include "modes/ysf/proto.hpp"
#include "net/endpoint.hpp"

namespace corvanta::ysf {

namespace {

using frame::Instant;

constexpr std::size_t kReadBuffer = 1024;
constexpr std::chrono::seconds kCleanupEvery{30};
// Expiry is acted on only by the cleanup, so a silent station can stay for up to about 150 s: 120
// s plus one 30 s interval.
constexpr std::chrono::seconds kSessionExpiry{120};

class State final : public frame::RoomRuntime {
 public:
  State(logging::Logger logger, std::string listen_addr, std::string designator, std::string room_name,
        std::string description, const Clock& clock)
      : RoomRuntime(std::move(logger), clock,
                    Values{"ysf", std::move(listen_addr), kReadBuffer, kCleanupEvery, frame::StatsKeys::common},
                    RoomRules{kSessionExpiry, /*expiry_counts_disconnect=*/false, /*empty_poll_keeps_callsign=*/true}),
        designator_(std::move(designator)),
        name_(std::move(room_name)),
        description_(std::move(description)),
        poll_reply_(BuildPollAck(CallsignFromString(name_))) {}

 protected:
  void on_datagram(std::span<const std::uint8_t> d, const net::Endpoint& from, const Instant& now,
                   frame::Outbox& outbox) override {
    const auto packet = ParsePacket(d);
    if (!packet) return count_parse_error();
    // A named local because Sender is given a view of its text, which has to last through the
    // switch.
    const net::AddressText key(from);
    const Sender s{key.view(), from, now, outbox};
    switch (packet->type) {
      case PacketType::poll:
        // The poll is answered only when link accepts the station.
        if (link(s, CallsignToString(packet->callsign))) reply(s, poll_reply_);
        return;
      case PacketType::unlink:
        unlink(s);
        return;
      case PacketType::data:
        relay(s, packet->raw, /*relayable=*/true, IsStreamEnd(*packet));
        return;
      case PacketType::status: {
        count_control_in();
        // Built anew for each request, since the session count changes; the poll reply never does.
        const auto status = BuildStatus(designator_, name_, description_, static_cast<long long>(session_count()));
        reply(s, status);
        return;
      }
      case PacketType::info:
        count_control_in();
        return;
    }
  }

 private:
  const std::string designator_;
  const std::string name_;
  const std::string description_;
  // Must stay declared after name_: members are initialised in declaration order, and this one is
  // built from name_.
  const std::array<std::uint8_t, kPollLen> poll_reply_;
};

}  // namespace

Runtime::Runtime(logging::Logger logger, std::string listen_addr, std::string designator, std::string room_name,
                 std::string description, const Clock& clock)
    : frame::RoomRuntimeHandle(std::make_shared<State>(std::move(logger), std::move(listen_addr), std::move(designator),
                                                std::move(room_name), std::move(description), clock)) {}

}  // namespace corvanta::ysf
