#pragma once
// Session tokens. A token is 32 random bytes written as unpadded base64url (43 characters);
// it is handed to the client once and never stored. The store keys a session by the token's
// hash: SHA-256 over the token text, 64 lower-case hex characters.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvanta::auth {

// Name of the cookie that carries the session token.
inline constexpr std::string_view kSessionCookieName = "cor_admin_session";

struct SessionToken {
  std::string token;  // what the client presents
  std::string hash;   // what the store keeps
};

// A fresh token and its hash from the secure random source ("generate session token: ...").
Result<SessionToken> NewSessionToken();

// SHA-256 of the token text as lower-case hex.
std::string HashToken(std::string_view token);

// Unpadded base64 with the URL alphabet.
std::string Base64URLEncode(std::string_view bytes);

// The token a request presents, independent of the HTTP library:
//   1. `authorization` is the first "Authorization" header (empty when absent). Trimmed, when its
//      first seven characters are "bearer " in any letter case, the rest trimmed is the token,
//      and the cookie is not looked at even when that rest is empty.
//   2. Otherwise the trimmed value of the first `cor_admin_session` cookie in `cookie_header`,
//      the request's "Cookie" header (several Cookie headers may be passed joined by "; ").
//      Cookies whose value holds bytes a cookie may not carry are skipped; surrounding double
//      quotes are removed.
//   3. Otherwise the empty text.
std::string SessionTokenFromHeaders(std::string_view authorization, std::string_view cookie_header);

// The value of the first well-formed cookie of that name in a Cookie header, if any.
bool FindCookie(std::string_view cookie_header, std::string_view name, std::string& value);

}  // namespace corvanta::auth
