/*
 * Turns a message and its attributes into one line of JSON or key=value text and hands it to a
 * sink. log() filters by level, takes the time from the sink, builds the head, then adds the bound
 * attributes, the call's own and a line feed. Attributes given to with() are rendered once and
 * carried as finished text. Derived loggers share their parent's sink, so its mutex orders the
 * lines of them all.
 */
#include "logging/logger.hpp"

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "core/text.hpp"

namespace corvanta::logging {

// A padded or misspelt word such as " debug" ends up as info, so a bad setting still lets warnings
// and errors through.
Level parseLevel(std::string_view word) {
  std::string w = to_lower(word);
  if (w == "debug") return Level::debug;
  if (w == "warn" || w == "warning") return Level::warn;
  if (w == "error") return Level::error;
  return Level::info;
}

Format parseFormat(std::string_view word) { return iequals(word, "text") ? Format::text : Format::json; }

std::shared_ptr<Sink> Sink::stdout_sink() {
  return std::shared_ptr<Sink>(new Sink(
      [](std::string_view line) {
        // One write per record keeps lines whole even when another process shares stdout.
        const char* p = line.data();
        std::size_t left = line.size();
        // write() may take only part of the record; p and left then step past what was taken and
        // the loop sends the rest.
        while (left > 0) {
          ssize_t n = ::write(STDOUT_FILENO, p, left);
          if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again. Any other
            // error drops the rest of the record; with SIGPIPE ignored in main, a closed pipe ends
            // here as EPIPE.
            if (errno == EINTR) continue;
            return;
          }
          p += n;
          left -= static_cast<std::size_t>(n);
        }
      },
      &Clock::real()));
}

// The clock is kept as a bare pointer and must outlive the sink.
std::shared_ptr<Sink> Sink::custom(Writer w, const Clock* clock) {
  return std::shared_ptr<Sink>(new Sink(std::move(w), clock));
}

void Sink::write(std::string_view line) {
  // Held while the writer runs, so a custom writer needs no lock of its own but must not log to
  // this same sink: the mutex is not recursive.
  std::lock_guard lock(mu_);
  writer_(line);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII is handled byte by byte and everything above it as whole UTF-8 sequences, so malformed
// input cannot make the JSON invalid.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 1;
    int cp = decode_utf8(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// A text value needs quotes when it is empty or holds a blank, a quote, an equals sign, a
// control character or anything that is not printable UTF-8.
bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The first test covers the blank and all controls below it; 0x7F is the one ASCII control
      // above. A backslash alone does not force quotes.
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    std::size_t len = 1;
    int cp = decode_utf8(s, i, len);
    // Besides malformed bytes this catches the controls U+0080 to U+009F and a replacement
    // character that was already in the input.
    if (cp < 0 || cp == 0xFFFD || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) return true;
    i += len;
  }
  return false;
}

void append_text_string(std::string& out, std::string_view s) {
  if (needs_quoting(s))
    append_quoted(out, s);
  else
    out += s;
}

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest form that reads back the same value.
  for (int prec = 1; prec <= 17; ++prec) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "%.*g", prec, d);
    if (std::strtod(tmp, nullptr) == d) return tmp;
  }
  return buf;
}

void append_value(std::string& out, const Value& v, Format f) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (f == Format::json)
            append_json_string(out, x);
          else
            append_text_string(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Needs its own branch: std::to_string in the last one would print 1 or 0.
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          std::string d = format_double(x);
          // JSON has no number for NaN or the infinities, so they go out as strings.
          if (f == Format::json && (std::isnan(x) || std::isinf(x)))
            append_json_string(out, d);
          else
            out += d;
        } else {
          out += std::to_string(x);
        }
      },
      v);
}

// The separator comes first because an attribute always follows the head or another attribute. Key
// "n" with value 5 gives ,"n":5 in JSON and n=5 after a blank in text. Repeated keys are not
// merged.
void append_attr(std::string& out, const Attr& a, Format f) {
  if (f == Format::json) {
    out += ',';
    append_json_string(out, a.key);
    out += ':';
  } else {
    out += ' ';
    append_text_string(out, a.key);
    out += '=';
  }
  append_value(out, a.value, f);
}

std::string_view level_text(Level l) {
  switch (l) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

// sink_ stays null, which enabled() reads as off for every level.
Logger::Logger() = default;

Logger::Logger(Level min, Format format, std::shared_ptr<Sink> sink)
    : min_(min), format_(format), sink_(std::move(sink)) {}

Logger Logger::New(std::string_view level_word, std::string_view format_word) {
  return Logger(parseLevel(level_word), parseFormat(format_word), Sink::stdout_sink());
}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  // The copy keeps the parent's bound text and format, so new attributes land after the inherited
  // ones and the parent is unchanged.
  Logger l = *this;
  for (const auto& a : attrs) append_attr(l.bound_, a, format_);
  return l;
}

Logger Logger::with(const std::vector<Attr>& attrs) const {
  Logger l = *this;
  for (const auto& a : attrs) append_attr(l.bound_, a, format_);
  return l;
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Must come before the sink is used, since it also turns away a logger without one.
  if (!enabled(l)) return;
  std::string line;
  line.reserve(96 + bound_.size() + msg.size());
  std::string t = format_log_time(sink_->now());
  if (format_ == Format::json) {
    line += "{\"time\":";
    append_json_string(line, t);
    line += ",\"level\":\"";
    line += level_text(l);
    line += "\",\"msg\":";
    append_json_string(line, msg);
  } else {
    line += "time=";
    line += t;
    line += " level=";
    line += level_text(l);
    line += " msg=";
    append_text_string(line, msg);
  }
  line += bound_;
  for (const auto& a : attrs) append_attr(line, a, format_);
  if (format_ == Format::json) line += '}';
  // Part of the same string, so the record and its line end reach the writer in one call.
  line += '\n';
  sink_->write(line);
}

}  // namespace corvanta::logging
