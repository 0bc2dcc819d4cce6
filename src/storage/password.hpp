#pragma once
// bcrypt through libxcrypt, shared by the store (bootstrap administrator) and the
// authentication service. Thread-safe: every call uses its own crypt buffers.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvanta::storage {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes of a password; longer ones are refused, not cut.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// A "$2b$10$..." hash of the password's bytes with a fresh random salt. Errors: "password must
// be at most 72 bytes", "password must not contain NUL bytes", or the failure of the random
// salt / crypt call.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches `hash`. False for a wrong password, a hash that is no valid
// bcrypt hash, or a password bcrypt could not have hashed (too long, a NUL byte). The final
// comparison runs in constant time over the equal-length hashes.
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace corvanta::storage
