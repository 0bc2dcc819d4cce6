/*
 * Formats the HTTP date and answers a handler's questions about a request: headers, query
 * parameters and body. Header lookups return views into the parsed message, so they are valid only
 * as long as it is. Query parameters are decoded anew on each call, while the body is fetched
 * once, through the exchange if there is one, and its result remembered.
 */
#include "http/message.hpp"

#include <cstdio>
#include <ctime>

namespace corvanta::http {

std::string FormatHTTPTime(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Fixed English names keep the date independent of the process locale. gmtime_r counts weekdays
  // from Sunday and months from January, both from zero, so the order here matters.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Sized for any int year, so that the compiler sees no possible truncation.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string_view Request::header(std::string_view name) const {
  auto it = message_.find(name);
  return it == message_.end() ? std::string_view{} : std::string_view(it->value());
}

std::string_view Request::header(beast_http::field f) const {
  auto it = message_.find(f);
  return it == message_.end() ? std::string_view{} : std::string_view(it->value());
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded key or value: "+" is a blank, "%XX" a byte; nullopt for a broken escape.
std::optional<std::string> decode_form_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist, so "%4" at the end fails; "%41" gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Request::query(std::string_view name) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Pairs are split before decoding, so an escaped "&" or "=" stays part of its key or value.
    // For the name a, "a=%zz&a=2" yields "2", and a bare "a" yields an empty text.
    auto key = decode_form_component(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = decode_form_component(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

Result<std::string_view> Request::body() {
  // A failure is remembered too, and a body limit set after the first call has no effect.
  if (!body_) {
    if (exchange_ == nullptr) {
      body_ = Result<std::string_view>(std::string_view(message_.body()));
    } else {
      body_ = exchange_->read_body(body_limit_);
    }
  }
  return *body_;
}

}  // namespace corvanta::http
