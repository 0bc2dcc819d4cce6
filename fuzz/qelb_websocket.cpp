// The WebSocket side on arbitrary bytes: the upgrade answer, and the frame reader fed in chunks
// whose sizes the input chooses. Nothing may crash or read out of bounds, a binary message is
// never longer than a packet, after `end` the reader stays ended, and the reader must agree
// with an independent one: Beast's WebSocket stream in the server role, after a real upgrade,
// with the same 4128-byte message limit, over an in-memory stream.
//
// Agreement: the same binary messages and the same pings and pongs, in the same order, and the
// same end. A text message, a close frame and every Beast error count as the end; running out
// of bytes does not. Beast reads a whole frame header (and a text or close frame's payload)
// before it decides, where the reader decides from fewer bytes, so when the reader has ended
// Beast is given the input followed by enough bytes to finish any frame it waits for, and must
// then end as well; on the bytes before the reader's last frame it must not.
//
// The upgrade answer is held to Beast's accept for requests that announce a body and for
// requests with a folded header line (see CompareUpgradeWithBeast).
//
// Layout: byte 0 picks the chunk sizes; with its top bit set the rest is an upgrade request,
// else a stream of client frames.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modes/qelb/websocket.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta::qelb;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using Event = std::pair<WebSocketReader::Kind, std::vector<std::uint8_t>>;

struct Outcome {
  std::vector<Event> events;
  bool ended = false;  // text, close or an error; false: it ran out of bytes
  bool text = false;   // the message in progress at the end was a text message
};

std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Beast's reading of `frames` (then `padding` bytes of 0xFF) on a freshly upgraded connection.
Outcome ReadWithBeast(Bytes frames, std::size_t padding) {
  static boost::asio::io_context io;
  websocket::stream<beast::test::stream> ws(io);
  beast::test::stream client(io);
  ws.next_layer().connect(client);
  ws.next_layer().append(
      "GET /qelb HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  beast::error_code ec;
  ws.accept(ec);
  check(!ec);
  ws.read_message_max(kMaxPacket);
  Outcome out;
  ws.control_callback([&out](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    out.events.emplace_back(kind == websocket::frame_type::ping ? WebSocketReader::Kind::ping
                                                                : WebSocketReader::Kind::pong,
                            std::vector<std::uint8_t>(payload.begin(), payload.end()));
  });
  ws.next_layer().append(as_text(frames));
  ws.next_layer().append(std::string(padding, '\xFF'));
  ws.next_layer().close_remote();
  for (;;) {
    beast::flat_buffer message;
    ws.read(message, ec);
    out.text = ws.got_text();
    if (ec == boost::asio::error::eof) return out;
    if (ec || ws.got_text()) {
      out.ended = true;
      return out;
    }
    const auto* p = static_cast<const std::uint8_t*>(message.data().data());
    out.events.emplace_back(WebSocketReader::Kind::binary, std::vector<std::uint8_t>(p, p + message.size()));
  }
}

// Whether Beast's WebSocket stream in the server role accepts `request` (and nothing after it:
// the peer has closed its side, so a body that is announced and missing fails the read).
bool AcceptedByBeast(Bytes request) {
  static boost::asio::io_context io;
  websocket::stream<beast::test::stream> ws(io);
  beast::test::stream client(io);
  ws.next_layer().connect(client);
  ws.next_layer().append(as_text(request));
  ws.next_layer().close_remote();
  beast::error_code ec;
  ws.accept(ec);
  return !ec;
}

// The request's header as Beast reads it: whether it announces a body (a Content-Length other
// than 0, or a Transfer-Encoding), and whether that body is chunked.
struct Announced {
  bool body = false;
  bool transfer_encoding = false;
  bool chunked = false;
  std::uint64_t length = 0;
};
std::optional<Announced> AnnouncedBody(Bytes request, std::size_t header_end) {
  beast::http::request_parser<beast::http::empty_body> parser;
  beast::error_code ec;
  parser.put(boost::asio::buffer(request.data(), header_end), ec);
  if ((ec && ec != beast::http::error::need_more) || !parser.is_header_done()) return std::nullopt;
  const auto& req = parser.get();
  Announced a;
  a.transfer_encoding = req.find(beast::http::field::transfer_encoding) != req.end();
  a.length = parser.content_length().value_or(0);
  a.body = a.length != 0 || a.transfer_encoding;
  a.chunked = parser.chunked();
  return a;
}

// Whether Beast, reading a request's header, joins some field's value from more than one line
// (obsolete line folding): the value it reports is not taken from the line of the field's name,
// but from a later line or from a buffer of its own where it joined the lines.
class FoldSpotter final : public beast::http::basic_parser<true> {
 public:
  explicit FoldSpotter(Bytes request) : request_(as_text(request)) {}
  bool folded() const { return folded_; }

 private:
  using string_view = beast::string_view;
  using error_code = beast::error_code;
  void on_request_impl(beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(beast::http::field, string_view name, string_view value, error_code&) override {
    // Offsets into the request; a value in Beast's own buffer lies outside it either way.
    const auto at = [this](const char* p) {
      return reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(request_.data());
    };
    const std::size_t name_end = at(name.data() + name.size());
    const std::size_t value_at = at(value.data());
    if (value_at > request_.size() || value_at < name_end ||
        request_.substr(name_end, value_at - name_end).find('\n') != std::string_view::npos) {
      folded_ = true;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  std::string_view request_;
  bool folded_ = false;
};
// None when Beast cannot read the header.
std::optional<bool> FoldedForBeast(Bytes request, std::size_t header_end) {
  FoldSpotter spotter(request);
  spotter.header_limit(std::numeric_limits<std::uint32_t>::max());
  beast::error_code ec;
  // One contiguous buffer: Beast reads it in place, so its values point into the request.
  spotter.put(boost::asio::buffer(request.data(), header_end), ec);
  if ((ec && ec != beast::http::error::need_more) || !spotter.is_header_done()) return std::nullopt;
  return spotter.folded();
}

// The upgrade answered on the whole request at once, against Beast's accept. A request with a
// folded header line is refused here with 400, on any path. Beast joins the folded line to the
// line before and accepts such a request when the rest is in order (a folded "Content-Length:
// 14" is then no header, and the bytes after the header are frames), where an intermediary that
// reads the folded line as a header of its own sees a body: on these the two differ by design,
// and the fold is judged by where Beast's own reading takes each value from. A request that
// announces a body is refused here, with 400 (404 off the path). Beast refuses it too, except
// where it reads no body bytes and so takes the bytes after the header as frames: a chunked
// body of only its last chunk, and a Transfer-Encoding whose last coding is not chunked (Beast
// then reads the request as having no body, where an intermediary may not).
void CompareUpgradeWithBeast(Bytes request, const UpgradeAnswer& ours) {
  if (ours.outcome == UpgradeAnswer::Outcome::incomplete) return;
  if (FoldedForBeast(request, ours.consumed).value_or(false)) {
    check(ours.outcome == UpgradeAnswer::Outcome::refuse && ours.response.starts_with("HTTP/1.1 400 "));
  }
  const auto announced = AnnouncedBody(request, ours.consumed);
  if (!announced || !announced->body) return;
  check(ours.outcome == UpgradeAnswer::Outcome::refuse &&
        (ours.response.starts_with("HTTP/1.1 400 ") || ours.response.starts_with("HTTP/1.1 404 ")));
  if (!AcceptedByBeast(request)) return;
  if (announced->chunked) {
    // Only the last chunk (with any extensions and trailers) leaves nothing for the body.
    beast::http::request_parser<beast::http::string_body> whole;
    whole.eager(true);
    beast::error_code ec;
    whole.put(boost::asio::buffer(request.data(), request.size()), ec);
    check(whole.is_done() && whole.get().body().empty());
  } else {
    check(announced->transfer_encoding && announced->length == 0);
  }
}

void CompareWithBeast(Bytes frames, const Outcome& ours, std::uint64_t consumed) {
  if (!ours.ended) {
    // Waiting for more: Beast takes every whole frame the same way and waits too.
    const Outcome theirs = ReadWithBeast(frames, 0);
    check(!theirs.ended && theirs.events == ours.events);
    return;
  }
  // Every frame before the one that ended the reader is taken alike.
  check(consumed <= frames.size());
  const Outcome before = ReadWithBeast(frames.first(static_cast<std::size_t>(consumed)), 0);
  check(!before.ended && before.events == ours.events);
  // And that frame ends Beast too, once it has the bytes it waits for. Inside a text message it
  // may still have taken control frames before the text ended; never another binary message.
  const Outcome theirs = ReadWithBeast(frames, kMaxPacket + 14);
  check(theirs.ended);
  check(theirs.events.size() >= ours.events.size() &&
        std::equal(ours.events.begin(), ours.events.end(), theirs.events.begin()));
  for (std::size_t i = ours.events.size(); i < theirs.events.size(); ++i) {
    check(theirs.text && theirs.events[i].first != WebSocketReader::Kind::binary);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes rest(data + 1, size - 1);
  if (data[0] & 0x80) {
    UpgradeAnswer a = AnswerUpgrade(rest, "/qelb");
    check(a.consumed <= rest.size());
    if (a.outcome != UpgradeAnswer::Outcome::incomplete) check(a.response.starts_with("HTTP/1.1 "));
    CompareUpgradeWithBeast(rest, a);
    return 0;
  }
  WebSocketReader r;
  Outcome ours;
  std::uint32_t seed = data[0] | 1u;
  for (std::size_t at = 0; at < rest.size() && !ours.ended;) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = 1 + (seed >> 16) % 300;
    if (n > rest.size() - at) n = rest.size() - at;
    r.append(rest.subspan(at, n));
    at += n;
    while (auto e = r.next()) {
      if (e->kind == WebSocketReader::Kind::end) {
        ours.ended = true;
        auto again = r.next();
        check(again && again->kind == WebSocketReader::Kind::end);
        break;
      }
      if (e->kind == WebSocketReader::Kind::binary) check(e->payload.size() <= kMaxPacket);
      if (e->kind == WebSocketReader::Kind::ping) check(PongFrame(e->payload).size() <= 127);
      ours.events.emplace_back(e->kind, std::vector<std::uint8_t>(e->payload.begin(), e->payload.end()));
    }
  }
  CompareWithBeast(rest, ours, r.consumed());
  return 0;
}
