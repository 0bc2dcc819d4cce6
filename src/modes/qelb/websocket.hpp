#pragma once
// The WebSocket side of QELB: the HTTP upgrade answer and the frames, as pure functions and a
// reader fed arbitrary chunks. One binary message carries one packet. Beast parses the upgrade
// request; the frames are done here so that every write to a connection, the answers to a
// client's pings included, goes through the connection's one send lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modes/qelb/proto.hpp"

namespace corvanta::qelb {

inline constexpr std::string_view kDefaultWSPath = "/qelb";
// The upgrade request may not be longer than this.
inline constexpr std::size_t kMaxUpgradeRequest = 8192;

// What to answer an upgrade request, from the bytes received so far on a new connection.
struct UpgradeAnswer {
  enum class Outcome { incomplete, upgrade, refuse } outcome = Outcome::incomplete;
  std::string response;  // the whole HTTP response to write (upgrade and refuse)
  std::size_t consumed = 0;  // bytes of the request; what follows is already WebSocket frames
};

// Any origin is accepted and nothing is negotiated (no subprotocol, no extension). A request for
// another path is answered 404, one on the path that is not a valid WebSocket upgrade (method,
// version, Upgrade and Connection headers, Sec-WebSocket-Key, Sec-WebSocket-Version 13) 400; a
// request that cannot be parsed or exceeds kMaxUpgradeRequest is refused with 400 too.
UpgradeAnswer AnswerUpgrade(Bytes received, std::string_view path);

// base64(SHA-1(key + the WebSocket GUID)).
std::string WebSocketAccept(std::string_view key);

// The header of one unmasked, final binary frame of `payload_len` bytes (server to client); the
// bytes to send are header then payload.
struct FrameHeader {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
};
FrameHeader BinaryFrameHeader(std::size_t payload_len);
// A complete pong frame answering a ping with `payload` (at most 125 bytes).
std::vector<std::uint8_t> PongFrame(Bytes payload);

// Client frames in, events out. A client must mask every frame; control frames are final and
// at most 125 bytes; a message may come in fragments and is limited to `max_message` bytes.
class WebSocketReader {
 public:
  enum class Kind {
    binary,  // a whole binary message: one packet
    ping,    // to be answered with a pong carrying the payload
    pong,    // nothing to do
    end,     // the connection ends: a close frame, a text message, a message too large, a
             // protocol error (unmasked frame, reserved bits, bad opcode, bad control frame)
  };
  struct Event {
    Kind kind;
    Bytes payload;  // binary and ping: valid until the next append() or next()
  };

  explicit WebSocketReader(std::size_t max_message = kMaxPacket) : max_(max_message) {}
  void append(Bytes chunk);
  // The next event, none when more bytes are needed. After `end` every call returns `end`.
  std::optional<Event> next();

 private:
  std::size_t max_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::vector<std::uint8_t> message_;  // the binary message being assembled
  bool in_message_ = false;
  std::vector<std::uint8_t> control_;
  bool ended_ = false;
};

}  // namespace corvanta::qelb
