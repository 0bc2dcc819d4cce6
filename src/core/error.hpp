#pragma once
// Errors are values. An operation returns std::expected<T, Error>; a caller that adds context
// wraps the error ("create session: <cause>") and the kind survives the wrapping, so a handler
// several layers up can still map "not found" to 404 without comparing message texts.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvanta {

enum class ErrorKind {
  other,
  not_found,        // what was named does not exist ("not found", "instance not found")
  session_expired,  // bare text "session expired"
  unauthorized,
  forbidden,
  conflict,
  deadline,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
      : kind_(kind), message_(std::move(message)) {}

  static Error not_found() { return Error("not found", ErrorKind::not_found); }
  static Error session_expired() { return Error("session expired", ErrorKind::session_expired); }
  static Error unauthorized() { return Error("unauthorized", ErrorKind::unauthorized); }
  static Error forbidden() { return Error("forbidden", ErrorKind::forbidden); }
  static Error deadline_exceeded() { return Error("context deadline exceeded", ErrorKind::deadline); }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // "<op>: <message>", same kind.
  Error wrap(std::string_view op) const {
    std::string m;
    m.reserve(op.size() + 2 + message_.size());
    m.append(op).append(": ").append(message_);
    return Error(std::move(m), kind_);
  }

 private:
  ErrorKind kind_ = ErrorKind::other;
  std::string message_;
};

inline Error wrap(std::string_view op, const Error& cause) { return cause.wrap(op); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace corvanta
