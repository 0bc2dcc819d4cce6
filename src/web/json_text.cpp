#include "web/json_text.hpp"

namespace corvanta::web {

namespace {

// nlohmann writes strings with raw UTF-8 and the short escapes \b \f \n \r \t \" \\ and \u00XX
// for other control characters. This pass rewrites the dump into the web form; it has to know
// where strings are, because outside them a backslash cannot occur and "<" ">" "&" cannot
// either, but "\\b" inside one is an escaped backslash followed by a letter.
std::string web_escape(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    switch (c) {
      case '"':
        in_string = false;
        out += c;
        break;
      case '\\': {
        char e = i + 1 < dumped.size() ? dumped[i + 1] : '\0';
        ++i;
        if (e == 'b') {
          out += "\\u0008";
        } else if (e == 'f') {
          out += "\\u000c";
        } else {
          out += '\\';
          out += e;
        }
        break;
      }
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
            (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
          out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
        break;
      default:
        out += c;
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
