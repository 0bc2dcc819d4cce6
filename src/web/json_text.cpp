#include "web/json_text.hpp"

#include <array>
#include <cstring>

namespace corvanta::web {

namespace {

// The bytes that end a run of plain text inside a string: the closing quote, a backslash
// escape, the characters the web form escapes and the first byte of U+2028 and U+2029.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : {'"', '\\', '<', '>', '&', '\xE2'}) stops[c] = true;
  return stops;
}();

// nlohmann writes strings with raw UTF-8 and the short escapes \b \f \n \r \t \" \\ and \u00XX
// for other control characters. This pass rewrites the dump into the web form; it has to know
// where strings are, because outside them a backslash cannot occur and "<" ">" "&" cannot
// either, but "\\b" inside one is an escaped backslash followed by a letter. Large answers are
// mostly plain text: it is copied in runs up to the next byte that may need rewriting.
std::string web_escape(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + dumped.size() / 32 + 16);
  const char* p = dumped.data();
  const char* const end = p + dumped.size();
  while (p != end) {
    // Outside a string, up to and with the quote that opens the next one.
    const void* quote = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (quote == nullptr) {
      out.append(p, end);
      break;
    }
    const char* open = static_cast<const char*>(quote) + 1;
    out.append(p, open);
    p = open;
    // Inside it, up to and with its closing quote.
    bool in_string = true;
    while (in_string && p != end) {
      const char* run = p;
      while (run != end && !kStringStops[static_cast<unsigned char>(*run)]) ++run;
      out.append(p, run);
      p = run;
      if (p == end) break;
      switch (*p) {
        case '"':
          in_string = false;
          out += '"';
          ++p;
          break;
        case '\\': {
          char e = p + 1 != end ? p[1] : '\0';
          if (e == 'b') {
            out += "\\u0008";
          } else if (e == 'f') {
            out += "\\u000c";
          } else {
            out += '\\';
            out += e;
          }
          p += p + 1 != end ? 2 : 1;
          break;
        }
        case '<': out += "\\u003c"; ++p; break;
        case '>': out += "\\u003e"; ++p; break;
        case '&': out += "\\u0026"; ++p; break;
        default:  // 0xE2
          if (end - p > 2 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
            out += p[2] == '\xA8' ? "\\u2028" : "\\u2029";
            p += 3;
          } else {
            out += *p;
            ++p;
          }
      }
    }
  }
  return out;
}

}  // namespace

std::string EncodeJSON(const nlohmann::ordered_json& value) {
  return web_escape(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJSON(const nlohmann::json& value) {
  return web_escape(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::ordered_json errorResponse(std::string_view text, int status) {
  nlohmann::ordered_json body;
  body["error"] = std::string(text);
  body["status"] = status;
  return body;
}

}  // namespace corvanta::web
