#include "auth/rules.hpp"

#include "core/text.hpp"

namespace corvanta::auth {

std::string NormalizeName(std::string_view s) { return to_lower(trim(s)); }

Status ValidateManagedName(std::string_view label, std::string_view name) {
  // The pattern written out by hand: one character class, anchored, 3 to 32 long.
  bool ok = name.size() >= 3 && name.size() <= 32;
  for (char c : name) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  }
  if (ok) return {};
  std::string msg(label);
  msg.append(" must match ").append(kManagedNamePattern);
  return fail(std::move(msg));
}

Status ValidateNewPassword(std::string_view password) {
  if (password.size() < kMinPasswordBytes) return fail("password must be at least 12 characters");
  if (password.size() > kMaxPasswordBytes) return fail("password must be at most 72 bytes");
  return {};
}

}  // namespace corvanta::auth
