/*
 * Puts names into one canonical form and checks names and passwords before the service acts on
 * them. Callers normalise first and validate afterwards, since the validators neither trim nor
 * change case; refusals come back as ready-made messages.
 */
#include "auth/rules.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace corvanta::auth {

std::string NormalizeName(std::string_view s) { return to_lower(trim(s)); }

std::string AuditedUserName(std::string_view name) {
  if (name.size() <= kMaxAuditedNameBytes) return std::string(name);
  // Index 64 exists because the name is longer than that. If a three-byte character starts at byte
  // 63, byte 64 is a continuation, so the cut moves back to 63 and the whole character is dropped.
  std::size_t cut = kMaxAuditedNameBytes;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::string out(name.substr(0, cut));
  out.append(kCutMarker);
  return out;
}

Status ValidateManagedName(std::string_view label, std::string_view name) {
  // The pattern written out by hand: one character class, anchored, 3 to 32 long.
  bool ok = name.size() >= 3 && name.size() <= 32;
  for (char c : name) {
    // A wrong length ends the loop at once, so an overlong name is never scanned.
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

bool RoleExists(const std::vector<std::string>& roles, std::string_view role) {
  return std::any_of(roles.begin(), roles.end(), [&](const std::string& r) { return iequals(trim(r), role); });
}

std::unexpected<Error> NotFoundOr(const Error& e) {
  if (e.is(ErrorKind::not_found)) return fail(Error::not_found());
  return fail(e);
}

}  // namespace corvanta::auth
