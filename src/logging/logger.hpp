#pragma once
// The structured logger. One root is built at start from the level and format words; every
// component derives its own with `with` (component, instance, ...). A record is a fixed
// message plus key/value attributes: bound attributes first, then the call's. Each record
// is written whole as one line, from any thread.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace corvanta::logging {

enum class Level : int { debug = -4, info = 0, warn = 4, error = 8 };
enum class Format { json, text };

// Lower-cased, not trimmed: "debug", "warn"/"warning", "error"; anything else is info.
Level parseLevel(std::string_view word);
// "text" in any letter case is text; anything else is JSON.
Format parseFormat(std::string_view word);

using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && std::is_unsigned_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<std::uint64_t>(v)) {}
};

// The error's text under the key "error".
inline Attr err(const Error& e) { return Attr("error", e.message()); }
inline Attr err(std::string_view text) { return Attr("error", text); }

// Where records go. Shared by a root logger and everything derived from it.
class Sink {
 public:
  using Writer = std::function<void(std::string_view line)>;
  // Writes to standard output.
  static std::shared_ptr<Sink> stdout_sink();
  // Writes to the given function (tests collect lines this way).
  static std::shared_ptr<Sink> custom(Writer w, const Clock* clock = &Clock::real());

  void write(std::string_view line);
  WallTime now() const { return clock_->wall_now(); }

 private:
  Sink(Writer w, const Clock* clock) : writer_(std::move(w)), clock_(clock) {}
  std::mutex mu_;
  Writer writer_;
  const Clock* clock_;
};

class Logger {
 public:
  // A logger that drops everything (for components built without one).
  Logger();
  Logger(Level min, Format format, std::shared_ptr<Sink> sink);

  // The root logger of the process: standard output.
  static Logger New(std::string_view level_word, std::string_view format_word);

  // A derived logger that carries these attributes before every call's own.
  Logger with(std::initializer_list<Attr> attrs) const;
  Logger with(const std::vector<Attr>& attrs) const;

  bool enabled(Level l) const { return sink_ && static_cast<int>(l) >= static_cast<int>(min_); }
  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::error, msg, attrs); }

  Level level() const { return min_; }
  Format format() const { return format_; }

 private:
  Level min_ = Level::info;
  Format format_ = Format::json;
  std::shared_ptr<Sink> sink_;
  // Bound attributes, already rendered in the logger's format (with a leading separator),
  // so a derived logger costs nothing per record.
  std::string bound_;
};

}  // namespace corvanta::logging
