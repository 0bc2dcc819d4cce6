// The stream de-framer fed the input in chunks whose sizes the input itself chooses: every
// frame it returns must be exactly what a one-piece decode of the same stream returns, in the
// same order, and an error must come at the same point.
//
// Layout: the first byte seeds the chunk sizes (1..64 bytes, from a simple generator); the rest
// is the stream.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "modes/qelb/proto.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta::qelb;

namespace {
struct Outcome {
  std::vector<std::vector<std::uint8_t>> frames;
  bool failed = false;
};

// The reference: DecodeTCPFrame over the whole stream at once.
Outcome decode_whole(Bytes stream) {
  Outcome o;
  for (;;) {
    auto split = DecodeTCPFrame(stream);
    if (!split) {
      o.failed = true;
      return o;
    }
    if (!*split) return o;
    o.frames.emplace_back((*split)->frame.begin(), (*split)->frame.end());
    stream = (*split)->rest;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0] | 1u;
  Bytes stream(data + 1, size - 1);
  const Outcome want = decode_whole(stream);

  Outcome got;
  TCPDeframer d(16);
  std::size_t at = 0;
  while (at < stream.size() && !got.failed) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = 1 + (seed >> 16) % 64;
    if (n > stream.size() - at) n = stream.size() - at;
    d.append(stream.subspan(at, n));
    at += n;
    for (;;) {
      auto f = d.next();
      if (!f) {
        got.failed = true;
        break;
      }
      if (!*f) break;
      check((*f)->size() >= 1 && (*f)->size() <= kMaxPacket);
      got.frames.emplace_back((*f)->begin(), (*f)->end());
    }
    check(got.failed || d.pending() <= kFramePrefixLen + kMaxPacket);
  }
  check(got.failed == want.failed);
  check(got.frames == want.frames);
  return 0;
}
