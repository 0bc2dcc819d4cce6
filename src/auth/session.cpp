// Turning a session token into the Identity of a request.

#include "auth/service.hpp"
#include "auth/token.hpp"
#include "core/text.hpp"
#include "storage/store.hpp"

namespace corvanta::auth {

Result<Identity> Service::AuthenticateSession(const Deadline& deadline, std::string_view token) {
  const std::string_view t = trim(token);
  // A missing store is refused just like a blank token, before anything is hashed or looked up.
  if (!store_ || t.empty()) return fail(Error::unauthorized());
  std::string hash = HashToken(t);

  auto session = store_->GetSessionByTokenHash(deadline, hash);
  if (!session) {
    // An unknown and an expired session become the same answer, so the caller cannot tell which it
    // was.
    if (session.error().is(ErrorKind::not_found) || session.error().is(ErrorKind::session_expired)) {
      return fail(Error::unauthorized());
    }
    return fail(session.error());
  }
  // Grants are read before the session is touched, so a failed read returns its error without
  // stamping the last use.
  auto grants = store_->ListPermissionGrantsByUserID(deadline, session->user_id);
  if (!grants) return fail(grants.error());
  if (auto s = store_->TouchSession(deadline, hash); !s) {
    logger_.warn("touch session failed", {logging::err(s.error())});
  }

  Identity id;
  id.user_id = session->user_id;
  id.username = std::move(session->username);
  id.permissions.reserve(grants->size());
  for (auto& g : *grants) {
    id.permissions.push_back({std::move(g.permission), std::move(g.scope_type), std::move(g.scope_value)});
  }
  id.expires_at = session->expires_at;
  id.must_rotate = session->force_reset;
  // The hash is moved only here, after the lookup and the touch have used it. The identity carries
  // it so that a password change can end the account's other sessions and keep this one.
  id.session_token_hash = std::move(hash);
  return id;
}

std::optional<Identity> Service::IdentifyRequest(const Deadline& deadline, std::string_view authorization_header,
                                                 std::string_view cookie_header) {
  if (!store_) return std::nullopt;
  const std::string token = SessionTokenFromHeaders(authorization_header, cookie_header);
  if (token.empty()) return std::nullopt;
  auto id = AuthenticateSession(deadline, token);
  if (!id) return std::nullopt;
  return *std::move(id);
}

}  // namespace corvanta::auth
