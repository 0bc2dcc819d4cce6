#pragma once
// Strict binding of a JSON request body to a record. The body is read as JSON whatever its
// Content-Type; it must be one JSON object (or null, which binds nothing); members that no
// field names are ignored; a missing member leaves its field as it was; a member that is null
// leaves it as well. A value of the wrong JSON type for a known member, a fraction or an
// exponent for an integer field, or an integer outside the field's range fails the whole bind:
// the caller answers 400 "invalid request body" and calls nothing. Member names match exactly,
// else without regard to ASCII letter case; when several members match one field, the last
// one in the document wins. Invalid UTF-8 inside strings is replaced by U+FFFD, not refused.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace corvanta::web {

class BindField {
 public:
  using Setter = std::function<Status(const nlohmann::ordered_json&)>;
  BindField(std::string_view key, Setter set) : key_(key), set_(std::move(set)) {}
  std::string_view key() const { return key_; }
  Status apply(const nlohmann::ordered_json& v) const { return set_(v); }

 private:
  std::string_view key_;
  Setter set_;
};

namespace bind {

BindField Text(std::string_view key, std::string& out);
BindField Bool(std::string_view key, bool& out);
BindField TextList(std::string_view key, std::vector<std::string>& out);

// Any integer type; the JSON value must be an integer literal within T's range.
template <std::integral T>
BindField Integer(std::string_view key, T& out) {
  return BindField(key, [key, &out](const nlohmann::ordered_json& v) -> Status {
    if (!v.is_number_integer()) {
      return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key));
    }
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail("json: number out of range for field " + std::string(key));
      }
      out = static_cast<T>(u);
      return {};
    }
    auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) return fail("json: number out of range for field " + std::string(key));
      if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail("json: number out of range for field " + std::string(key));
      }
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return fail("json: number out of range for field " + std::string(key));
      }
    }
    out = static_cast<T>(s);
    return {};
  });
}

}  // namespace bind

Status BindJSON(std::string_view body, std::initializer_list<BindField> fields);

// Parses a body as one JSON value (invalid UTF-8 in strings replaced); the error's text says
// why it is not JSON. Used by binders and by endpoints that take a free-form document.
Result<nlohmann::ordered_json> ParseJSONBody(std::string_view body);

}  // namespace corvanta::web
