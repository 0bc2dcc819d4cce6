/*
 * Builds one Set-Cookie value from a Cookie and looks up a cookie in the Cookie request headers.
 * On the way out, value, path and domain pass through byte filters that drop what could end the
 * attribute early. On the way in, the requested name is checked first, then the header lines go to
 * auth::FindCookie in order until one matches.
 */
#include "web/cookies.hpp"

#include <ctime>

#include "auth/token.hpp"
#include "core/text.hpp"

namespace corvanta::web {

namespace {

bool token_char(char c) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned, they fail the second.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool valid_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!token_char(c)) return false;
  }
  return true;
}

bool value_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Bad bytes are dropped, not refused: a;b c becomes "ab c" in quotes. The filter removes quotes
// too, so the added pair is the only one in the result.
std::string sanitize_value(std::string_view v) {
  std::string out;
  bool quote = false;
  for (char c : v) {
    if (!value_byte(c)) continue;
    if (c == ' ' || c == ',') quote = true;
    out += c;
  }
  if (quote) return "\"" + out + "\"";
  return out;
}

// Spaces and commas stay and nothing is quoted; a semicolon has to go because it would start a new
// attribute.
std::string sanitize_path(std::string_view v) {
  std::string out;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != ';') out += c;
  }
  return out;
}

}  // namespace

std::string SetCookieValue(const Cookie& c) {
  std::string out;
  out.reserve(128);
  out.append(c.name).append("=").append(sanitize_value(c.value));
  if (!c.path.empty()) out.append("; Path=").append(sanitize_path(c.path));
  if (!c.domain.empty()) out.append("; Domain=").append(sanitize_path(c.domain));
  if (c.expires) {
    std::time_t secs = std::chrono::system_clock::to_time_t(*c.expires);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // tm_year counts from 1900, so year 1601 is -299. An earlier date leaves the attribute out
    // without an error.
    if (tm.tm_year + 1900 >= 1601) out.append("; Expires=").append(FormatHTTPTime(*c.expires));
  }
  if (c.max_age > 0) {
    out.append("; Max-Age=").append(std::to_string(c.max_age));
  } else if (c.max_age < 0) {
    out.append("; Max-Age=0");
  }
  if (c.http_only) out.append("; HttpOnly");
  if (c.secure) out.append("; Secure");
  switch (c.same_site) {
    case SameSite::lax: out.append("; SameSite=Lax"); break;
    case SameSite::strict: out.append("; SameSite=Strict"); break;
    case SameSite::none: out.append("; SameSite=None"); break;
    case SameSite::unset: break;
  }
  return out;
}

std::optional<std::string> FindCookie(const std::vector<std::string_view>& cookie_headers,
                                      std::string_view name) {
  // No entry with an invalid name can match a valid one, so only the name asked for is checked.
  if (!valid_name(name)) return std::nullopt;
  std::string value;
  for (std::string_view line : cookie_headers) {
    if (auth::FindCookie(line, name, value)) return value;
  }
  return std::nullopt;
}

}  // namespace corvanta::web
