#pragma once
// Ending every session of one account (but the caller's own) after its password changed.
// The store offers this as one statement when it has `RevokeUserSessions`; the check is made at
// compile time so the service builds against a store without it (then nothing is revoked and
// the service logs a warning at each password change).

#include <concepts>
#include <cstdint>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace corvanta::auth {

// Revokes every live session of `user_id` except the one whose token hash is `keep_token_hash`
// (none kept when it is empty).
template <class S>
concept EndsUserSessions = requires(S& s, const Deadline& d, std::int64_t id, std::string_view keep) {
  { s.RevokeUserSessions(d, id, keep) } -> std::same_as<Status>;
};

// True when the sessions were ended, false when the store cannot do it, an error when it failed.
template <class S>
Result<bool> RevokeUserSessions(S& store, const Deadline& deadline, std::int64_t user_id,
                                std::string_view keep_token_hash) {
  if constexpr (EndsUserSessions<S>) {
    auto s = store.RevokeUserSessions(deadline, user_id, keep_token_hash);
    if (!s) return std::unexpected(s.error());
    return true;
  } else {
    return false;
  }
}

}  // namespace corvanta::auth
