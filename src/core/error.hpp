#pragma once
// Errors are values. An operation returns Result<T> (std::expected<T, Error>); a caller that
// adds context wraps the error ("create session: <cause>") and the kind survives the wrapping, so
// a handler several layers up can still map "not found" to 404 without comparing message texts.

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

// Result<T> is std::expected<T, Error> that a caller cannot drop by accident: a discarded
// Result is a compile error under -Werror. Where dropping one is meant, the call says so with
// (void). It converts both ways with std::expected<T, Error>, so the monadic helpers and code
// that names the expected type keep working.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace corvanta
