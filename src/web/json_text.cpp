#include "web/json_text.hpp"

#include <array>
#include <charconv>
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

// nlohmann's text of one value, in the web form.
template <class Json>
std::string through_dump(const Json& value) {
  return web_escape(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

template <class Json>
void append_dumped(std::string& out, const Json& value) {
  out += through_dump(value);
}

// The bytes a string keeps as they are in both nlohmann's text and the web form: printable
// ASCII but the quote, the backslash, "<", ">" and "&".
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

// A string (a value or a key) as the dump and the web pass together would write it. The texts
// of a large answer are nearly all plain: those are written quoted as they are; any other goes
// through nlohmann's escapes, its replacement of invalid UTF-8 and the web pass.
template <class Json>
void append_string(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    if (!kPlainBytes[c]) {
      append_dumped(out, Json(s));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

template <class Integer>
void append_integer(std::string& out, Integer n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// The compact text of `value` in the web form, written in one walk over the tree: the same bytes
// as web_escape(value.dump(...)) without the dump's intermediate text. Numbers with a fraction
// (nlohmann's own shortest form) and the kinds the answers never hold are written by nlohmann.
template <class Json>
void append_json(std::string& out, const Json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.template get_ref<const typename Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_string<Json>(out, key);
        out += ':';
        append_json(out, member);
      }
      out += '}';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.template get_ref<const typename Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case value_t::string:
      append_string<Json>(out, value.template get_ref<const std::string&>());
      return;
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::null:
      out += "null";
      return;
    case value_t::number_integer:
      append_integer(out, value.template get<typename Json::number_integer_t>());
      return;
    case value_t::number_unsigned:
      append_integer(out, value.template get<typename Json::number_unsigned_t>());
      return;
    default:
      append_dumped(out, value);
  }
}

// How many bytes append_json writes for `value`, or a little more: the body is made in one
// block of that size. Growing it by doubling instead costs a copy and a new block at each step,
// and under the allocator's arrangement (core/allocator.hpp) the larger of those blocks are
// given back and faulted in again on every answer.
template <class Json>
std::size_t encoded_size(const Json& value) {
  using value_t = nlohmann::json::value_t;
  auto string_size = [](const std::string& s) {
    for (unsigned char c : s) {
      // Each byte is written as at most six ("\u003c"); a U+FFFD of three stands for at least one.
      if (!kPlainBytes[c]) return 6 * s.size() + 2;
    }
    return s.size() + 2;
  };
  switch (value.type()) {
    case value_t::object: {
      const auto& members = value.template get_ref<const typename Json::object_t&>();
      std::size_t n = 2 + members.size();  // braces, colons, commas
      for (const auto& [key, member] : members) n += string_size(key) + encoded_size(member);
      return n;
    }
    case value_t::array: {
      const auto& items = value.template get_ref<const typename Json::array_t&>();
      std::size_t n = 2 + items.size();
      for (const Json& item : items) n += encoded_size(item);
      return n;
    }
    case value_t::string:
      return string_size(value.template get_ref<const std::string&>());
    case value_t::boolean:
    case value_t::null:
      return 5;
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
      return 32;
    default:
      return 0;  // never in an answer; written by nlohmann, the body grows for it
  }
}

template <class Json>
std::string encode(const Json& value) {
  std::string out;
  out.reserve(encoded_size(value));
  append_json(out, value);
  return out;
}

}  // namespace

std::string EncodeJSON(const nlohmann::ordered_json& value) { return encode(value); }

std::string EncodeJSON(const nlohmann::json& value) { return encode(value); }

std::string EncodeJSONThroughDump(const nlohmann::ordered_json& value) { return through_dump(value); }

std::string EncodeJSONThroughDump(const nlohmann::json& value) { return through_dump(value); }

nlohmann::ordered_json errorResponse(std::string_view text, int status) {
  nlohmann::ordered_json body;
  body["error"] = std::string(text);
  body["status"] = status;
  return body;
}

}  // namespace corvanta::web
