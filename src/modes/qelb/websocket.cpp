#include "modes/qelb/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstring>

#include "core/text.hpp"

namespace corvanta::qelb {

namespace http = boost::beast::http;

namespace {

std::string response(std::string_view status, std::string_view extra_headers = {}) {
  std::string r = "HTTP/1.1 ";
  r.append(status).append("\r\n");
  r.append(extra_headers);
  if (extra_headers.empty()) r.append("Content-Length: 0\r\nConnection: close\r\n");
  r.append("\r\n");
  return r;
}

bool header_has_token(std::string_view value, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    if (iequals(trim(value.substr(pos, comma - pos)), token)) return true;
    pos = comma + 1;
  }
  return false;
}

// A line of the header that begins with a space or a tab continues the one before it (obsolete
// line folding). Beast joins it to that line's value; an intermediary in front may instead read
// it as a header of its own, so a folded "Content-Length: 14" is no header here and a body
// there. `header` runs up to and including the blank line that ends it.
bool has_folded_line(std::string_view header) {
  return header.find("\r\n ") != std::string_view::npos || header.find("\r\n\t") != std::string_view::npos;
}

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input.append(kGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

UpgradeAnswer AnswerUpgrade(Bytes received, std::string_view path) {
  UpgradeAnswer a;
  const std::string_view text(reinterpret_cast<const char*>(received.data()), received.size());
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (received.size() >= kMaxUpgradeRequest) {
      a.outcome = UpgradeAnswer::Outcome::refuse;
      a.response = response("400 Bad Request");
    }
    return a;
  }
  a.consumed = end + 4;
  a.outcome = UpgradeAnswer::Outcome::refuse;
  // Refused whatever the folded line carries or the path: the two readings of the header may
  // disagree on where the request ends.
  if (has_folded_line(text.substr(0, a.consumed))) {
    a.response = response("400 Bad Request");
    return a;
  }
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(text.data(), a.consumed), ec);
  if (ec || !parser.is_header_done()) {
    a.response = response("400 Bad Request");
    return a;
  }
  const auto& req = parser.get();
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  if (target != path) {
    a.response = response("404 Not Found");
    return a;
  }
  const auto key = req[http::field::sec_websocket_key];
  const auto version = req[http::field::sec_websocket_version];
  const auto connection = req[http::field::connection];
  const auto upgrade = req[http::field::upgrade];
  // An upgrade request has no body. One that announces a body would have an intermediary in
  // front read the bytes after the header as that body, where here they would be frames.
  const bool announces_body =
      parser.content_length().value_or(0) != 0 || req.find(http::field::transfer_encoding) != req.end();
  if (announces_body || req.method() != http::verb::get || req.version() < 11 || key.empty() || version != "13" ||
      !header_has_token(std::string_view(connection.data(), connection.size()), "upgrade") ||
      !iequals(trim(std::string_view(upgrade.data(), upgrade.size())), "websocket")) {
    a.response = response("400 Bad Request", version != "13" && !key.empty()
                                                 ? "Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: close\r\n"
                                                 : "");
    return a;
  }
  a.outcome = UpgradeAnswer::Outcome::upgrade;
  a.response = response("101 Switching Protocols",
                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                            WebSocketAccept(std::string_view(key.data(), key.size())) + "\r\n");
  return a;
}

FrameHeader BinaryFrameHeader(std::size_t len) {
  FrameHeader h;
  h.bytes[0] = 0x82;  // final, binary
  if (len < 126) {
    h.bytes[1] = static_cast<std::uint8_t>(len);
    h.size = 2;
  } else if (len <= 0xFFFF) {
    h.bytes[1] = 126;
    h.bytes[2] = static_cast<std::uint8_t>(len >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(len);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(len) >> (56 - 8 * i));
    h.size = 10;
  }
  return h;
}

std::vector<std::uint8_t> PongFrame(Bytes payload) {
  const std::size_t n = std::min<std::size_t>(payload.size(), 125);
  // Sized once and filled: g++ 12 reports a false -Warray-bounds for an insert after a
  // two-byte initialiser list.
  std::vector<std::uint8_t> f(2 + n);
  f[0] = 0x8A;
  f[1] = static_cast<std::uint8_t>(n);
  std::copy_n(payload.begin(), n, f.begin() + 2);
  return f;
}

void WebSocketReader::append(Bytes chunk) {
  if (ended_) return;
  if (start_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), chunk.begin(), chunk.end());
}

std::optional<WebSocketReader::Event> WebSocketReader::next() {
  const Event end{Kind::end, {}};
  if (ended_) return end;
  auto stop = [&] {
    ended_ = true;
    return std::optional<Event>(end);
  };
  for (;;) {
    const std::size_t avail = buf_.size() - start_;
    const std::uint8_t* p = buf_.data() + start_;
    if (avail < 2) return std::nullopt;
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t rsv = p[0] & 0x70;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t len = p[1] & 0x7F;
    // Everything the first two bytes can tell is judged before any payload is buffered: no
    // extension is negotiated, so reserved bits are an error; a client masks every frame.
    if (rsv != 0 || !masked) return stop();
    switch (opcode) {
      case 0x0:  // continuation: only within a message
        if (!in_message_) return stop();
        break;
      case 0x2:  // binary: only outside one
        if (in_message_) return stop();
        break;
      case 0x9:  // ping
      case 0xA:  // pong: final and at most 125 bytes, so never an extended length
        if (!fin || len > 125) return stop();
        break;
      default:  // text, close and the reserved opcodes end the connection at once
        return stop();
    }
    std::size_t header = 2;
    if (len == 126) {
      if (avail < 4) return std::nullopt;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
      if (len < 126) return stop();  // the shortest form of a length is the only valid one
    } else if (len == 127) {
      if (avail < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      header = 10;
      if (len <= 0xFFFF) return stop();
    }
    // The message so far (none when this frame starts one) plus this frame, checked before the
    // payload arrives so a peer cannot make us buffer more than one packet.
    const std::size_t before = opcode == 0x0 ? message_.size() : 0;
    if (opcode != 0x9 && opcode != 0xA && len > max_ - before) return stop();
    if (avail < header + 4 + len) return std::nullopt;
    const std::uint8_t* mask = p + header;
    const std::uint8_t* data = mask + 4;
    start_ += header + 4 + static_cast<std::size_t>(len);
    consumed_ += header + 4 + len;
    if (opcode == 0x9 || opcode == 0xA) {
      control_.resize(static_cast<std::size_t>(len));
      for (std::size_t i = 0; i < len; ++i) control_[i] = data[i] ^ mask[i & 3];
      return Event{opcode == 0x9 ? Kind::ping : Kind::pong, Bytes(control_.data(), control_.size())};
    }
    if (opcode == 0x2) message_.clear();
    const std::size_t at = message_.size();
    message_.resize(at + static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < len; ++i) message_[at + i] = data[i] ^ mask[i & 3];
    in_message_ = !fin;
    if (fin) return Event{Kind::binary, Bytes(message_.data(), message_.size())};
  }
}

}  // namespace corvanta::qelb
