#pragma once
// The WebSocket side of QELB: the HTTP upgrade answer and the frames, as pure functions and a
// reader fed arbitrary chunks. One binary message carries one packet. Beast parses the upgrade
// request; the frames are done here so that every write to a connection, the answers to a
// client's pings included, goes through the connection's one send lock. The fuzz target holds
// this reader's reading of any byte stream to Beast's own.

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
// version, Upgrade and Connection headers, Sec-WebSocket-Key, Sec-WebSocket-Version 13, and no
// body announced: no Transfer-Encoding, no Content-Length but 0) 400; a request that cannot be
// parsed, exceeds kMaxUpgradeRequest or has a folded header line (one that begins with a space
// or a tab), on any path, is refused with 400 too.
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

// Client frames in, events out, as RFC 6455 has a server read them with no extension
// negotiated. A client must mask every frame; control frames are final and at most 125 bytes; a
// length must be in its shortest form; a message may come in fragments, between which control
// frames may come, and all of its fragments together are limited to `max_message` bytes. Each
// frame is judged from its header before its payload is buffered, so a frame that ends the
// connection ends it as soon as its header is in, whatever its length says.
class WebSocketReader {
 public:
  enum class Kind {
    binary,  // a whole binary message: one packet
    ping,    // to be answered with a pong carrying the payload
    pong,    // nothing to do
    end,     // the connection ends: a close frame, a text frame, a reserved opcode, a message
             // over the limit, or a protocol error (unmasked frame, reserved bits, a length not
             // in its shortest form, a bad control frame, a continuation without a message or a
             // new message before the last one's final fragment)
  };
  struct Event {
    Kind kind;
    Bytes payload;  // binary and ping: valid until the next append() or next()
  };

  explicit WebSocketReader(std::size_t max_message = kMaxPacket) : max_(max_message) {}
  void append(Bytes chunk);
  // The next event, none when more bytes are needed. After `end` every call returns `end`.
  std::optional<Event> next();
  // Bytes of the stream that whole frames have taken so far; after `end`, where the frame that
  // ended it begins.
  std::uint64_t consumed() const { return consumed_; }

 private:
  std::size_t max_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::vector<std::uint8_t> message_;  // the binary message being assembled
  bool in_message_ = false;
  std::vector<std::uint8_t> control_;
  bool ended_ = false;
  std::uint64_t consumed_ = 0;
};

}  // namespace corvanta::qelb
