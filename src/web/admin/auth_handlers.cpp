// Login, logout and own-account endpoints of the administration API. The handlers keep no
// state: credentials, sessions, throttling, auditing and permissions are the authentication
// service's; the handlers translate between HTTP and it, and write and clear the session cookie.

#include "auth/service.hpp"
#include "auth/token.hpp"
#include "core/text.hpp"
#include "web/admin/admin_api.hpp"
#include "web/cookies.hpp"
#include "web/helpers.hpp"
#include "web/json_binding.hpp"
#include "web/json_text.hpp"
#include "web/request_body.hpp"
#include "web/request_identity.hpp"

namespace corvanta::web {

namespace {

constexpr std::string_view kAuthRequired = "authentication required";

// The request context has no deadline of its own; the store bounds its statements.
Deadline request_deadline() { return Deadline::none(); }

Cookie session_cookie(bool secure) {
  Cookie c;
  c.name = std::string(auth::kSessionCookieName);
  // assign(1, '/') rather than = "/": GCC 12 reports a false -Wrestrict overlap for a
  // one-character literal assigned to a string in optimised builds (GCC bug 105651).
  c.path.assign(1, '/');
  c.http_only = true;
  c.secure = secure;
  c.same_site = SameSite::lax;
  return c;
}

}  // namespace

void AdminAPI::v2Login(Context& ctx) {
  std::string username, password;
  if (!BindRequestBody(ctx, {bind::Text("username", username), bind::Text("password", password)})) return;
  auto result = auth_->Login(request_deadline(), username, password, ctx.client_address(),
                             ctx.request().header(http::field::user_agent));
  if (!result) {
    ctx.abort_with_error(401, "invalid credentials");
    return;
  }
  Cookie cookie = session_cookie(cookie_secure_);
  cookie.value = result->session_token;
  cookie.expires = result->expires_at;
  ctx.add_cookie(cookie);
  nlohmann::ordered_json body;
  body["username"] = result->username;
  body["expires_at"] = format_utc_seconds(result->expires_at);
  body["must_rotate"] = result->must_rotate;
  ctx.json(200, body);
}

void AdminAPI::v2Logout(Context& ctx) {
  std::string token = SessionTokenFromRequest(ctx);
  if (auto st = auth_->Logout(request_deadline(), token, IdentityFromContext(ctx), ctx.client_address()); !st) {
    ctx.abort_with_error(401, kAuthRequired);
    return;
  }
  Cookie cookie = session_cookie(cookie_secure_);
  cookie.expires = WallTime{};  // the Unix epoch
  cookie.max_age = -1;          // "Max-Age=0": drop it at once
  ctx.add_cookie(cookie);
  ctx.json(200, nlohmann::ordered_json{{"logged_out", true}});
}

void AdminAPI::v2RotateBootstrapPassword(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  if (identity == nullptr) {
    ctx.abort_with_error(401, kAuthRequired);
    return;
  }
  std::string new_password;
  if (!BindRequestBody(ctx, {bind::Text("new_password", new_password)})) return;
  // Only the forced rotation may skip the current password; everyone else changes it below.
  if (!identity->must_rotate) {
    ctx.abort_with_error(403, "forbidden");
    return;
  }
  if (auto st = auth_->RotateBootstrapPassword(request_deadline(), identity, new_password, ctx.client_address());
      !st) {
    // A rotation that another one of the account stored first is refused as above.
    ctx.abort_with_error(st.error().is(ErrorKind::forbidden) ? 403 : 400, st.error().message());
    return;
  }
  ctx.json(200, nlohmann::ordered_json{{"rotated", true}});
}

void AdminAPI::v2AccountProfile(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  if (identity == nullptr) {
    ctx.abort_with_error(401, kAuthRequired);
    return;
  }
  nlohmann::ordered_json body;
  body["username"] = identity->username;
  body["must_rotate"] = identity->must_rotate;
  body["session_expires"] = format_utc_seconds(identity->expires_at);
  body["permission_names"] = uniquePermissionNames(identity);  // [] without grants
  ctx.json(200, body);
}

void AdminAPI::v2ChangePassword(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  if (identity == nullptr) {
    ctx.abort_with_error(401, kAuthRequired);
    return;
  }
  std::string current_password, new_password;
  if (!BindRequestBody(ctx,
                       {bind::Text("current_password", current_password), bind::Text("new_password", new_password)})) {
    return;
  }
  auto st = auth_->ChangeOwnPassword(request_deadline(), identity, current_password, new_password,
                                     ctx.client_address());
  if (!st) {
    int status = st.error().is(ErrorKind::forbidden) ? 403 : st.error().is(ErrorKind::unauthorized) ? 401 : 400;
    ctx.abort_with_error(status, st.error().message());
    return;
  }
  ctx.json(200, nlohmann::ordered_json{{"changed", true}});
}

}  // namespace corvanta::web
