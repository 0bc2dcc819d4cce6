/*
 * Collects and searches permission names and reads decimals and ports strictly. The port functions
 * build on each other: parsePortOrZero falls back to 0 when parseUDPPort finds nothing, and that
 * one leaves the digits to parseDecimal.
 */
#include "web/helpers.hpp"

#include <algorithm>
#include <charconv>

#include "auth/identity.hpp"
#include "core/text.hpp"

namespace corvanta::web {

std::vector<std::string> uniquePermissionNames(const auth::Identity* identity) {
  std::vector<std::string> names;
  if (identity == nullptr) return names;
  for (const auto& grant : identity->permissions) {
    std::string_view name = trim(grant.permission);
    if (name.empty()) continue;
    // A linear search in the result keeps the order of first appearance without a second
    // container.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.emplace_back(name);
  }
  return names;
}

bool hasPermissionName(const std::vector<std::string>& names, std::string_view name) {
  name = trim(name);
  if (name.empty()) return false;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return trim(n) == name; });
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // This also refuses a second sign. Otherwise "+-5" would reach from_chars as "-5" and be
  // accepted.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string_view number = negative ? s : digits;  // from_chars takes a '-' but no '+'
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // Overflow ends here as well: 9223372036854775808 is refused, while the same digits with a minus
  // sign just fit.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

std::optional<int> parseUDPPort(std::string_view address) {
  std::string_view s = trim(address);
  if (s.empty()) return std::nullopt;
  // The last colon counts, so "[::1]:8080" gives 8080; plain "8080" has no colon and no port.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Leading zeros are part of a decimal too ("000080" is 80).
  auto v = parseDecimal(s.substr(colon + 1));
  // The range test also removes signed results: ":-5" parses as -5 and fails, ":+80" passes as 80.
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

int parsePortOrZero(std::string_view address) { return parseUDPPort(address).value_or(0); }

}  // namespace corvanta::web
