#pragma once
// Input rules shared by the login, password and administration operations.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvanta::auth {

// The refusal of a change after which no enabled account could manage users and roles at global
// scope: nobody could undo it through the administration, and a restart restores neither a
// disabled flag nor a narrowed assignment.
inline constexpr std::string_view kLastAdministratorMessage =
    "at least one enabled account must keep user and role management at global scope";

// User and role names, after lower-casing and trimming, must match this in full.
inline constexpr std::string_view kManagedNamePattern = "^[a-z0-9._-]{3,32}$";

inline constexpr std::size_t kMinPasswordBytes = 12;
// bcrypt reads only this many bytes; a longer password would be silently cut, so it is refused.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// Lower-cased and trimmed: the form in which every name is compared and stored.
std::string NormalizeName(std::string_view s);

// A login audit row keeps at most this many bytes of a user name that may belong to no account
// (unknown or throttled): anyone can send a name of a megabyte, and each failure writes a row.
inline constexpr std::size_t kMaxAuditedNameBytes = 64;
// The marker after a name that was cut.
inline constexpr std::string_view kCutMarker = "…";

// `name` itself when it has at most kMaxAuditedNameBytes bytes; otherwise its longest prefix
// of whole UTF-8 characters within that many bytes followed by kCutMarker.
std::string AuditedUserName(std::string_view name);

// "<label> must match ^[a-z0-9._-]{3,32}$" unless `name` matches the pattern.
Status ValidateManagedName(std::string_view label, std::string_view name);

// For a new password, already trimmed: at least 12 bytes ("password must be at least 12
// characters") and at most 72 ("password must be at most 72 bytes").
Status ValidateNewPassword(std::string_view password);

// Whether `role` (already normalised) is one of the stored role names, compared trimmed and
// without regard to letter case.
bool RoleExists(const std::vector<std::string>& roles, std::string_view role);

// The store's "not found" becomes the service's own; other errors pass unchanged. Both carry
// the same kind, so this only makes the intent of each call site explicit.
std::unexpected<Error> NotFoundOr(const Error& e);

}  // namespace corvanta::auth
