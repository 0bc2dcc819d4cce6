// The WebSocket side on arbitrary bytes: the upgrade answer and the frame reader fed in chunks
// whose sizes the input chooses. Nothing may crash or read out of bounds, a binary message is
// never longer than a packet, and after `end` the reader stays ended.
//
// Layout: byte 0 picks the chunk sizes; with its top bit set the rest is an upgrade request,
// else a stream of client frames.

#include <cstdint>
#include <cstdlib>

#include "modes/qelb/websocket.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta::qelb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes rest(data + 1, size - 1);
  if (data[0] & 0x80) {
    UpgradeAnswer a = AnswerUpgrade(rest, "/qelb");
    check(a.consumed <= rest.size());
    if (a.outcome != UpgradeAnswer::Outcome::incomplete) check(a.response.starts_with("HTTP/1.1 "));
    return 0;
  }
  WebSocketReader r;
  std::uint32_t seed = data[0] | 1u;
  bool ended = false;
  for (std::size_t at = 0; at < rest.size();) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = 1 + (seed >> 16) % 300;
    if (n > rest.size() - at) n = rest.size() - at;
    r.append(rest.subspan(at, n));
    at += n;
    while (auto e = r.next()) {
      if (e->kind == WebSocketReader::Kind::end) {
        ended = true;
        break;
      }
      check(!ended);
      if (e->kind == WebSocketReader::Kind::binary) check(e->payload.size() <= kMaxPacket);
      if (e->kind == WebSocketReader::Kind::ping) check(PongFrame(e->payload).size() <= 127);
    }
    if (ended) {
      auto again = r.next();
      check(again && again->kind == WebSocketReader::Kind::end);
      break;
    }
  }
  return 0;
}
