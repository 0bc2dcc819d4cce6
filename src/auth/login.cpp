// Login, logout and the two ways an account sets its own password.

#include "auth/dummy_hash.hpp"
#include "auth/rules.hpp"
#include "auth/service.hpp"
#include "auth/token.hpp"
#include "config/secrets.hpp"
#include "core/text.hpp"
#include "storage/password.hpp"
#include "storage/store.hpp"

namespace corvanta::auth {

Result<LoginResult> Service::Login(const Deadline& deadline, std::string_view username_in,
                                   std::string_view password, std::string_view source, std::string_view user_agent) {
  if (!store_) return fail("auth service unavailable");
  const std::string username = NormalizeName(username_in);
  if (username.empty() || password.empty()) return fail(Error::unauthorized());

  const std::string key = LoginThrottle::Key(username, source);
  // Checked and counted in one step: concurrent attempts on one key cannot all slip through
  // before the first of them is recorded. A throttled attempt compares no password and does
  // not extend the back-off; only its key's first refusal per back-off window is audited, the
  // others are counted.
  const LoginThrottle::Admission admission = throttle_.Admit(key);
  if (admission.throttled) {
    throttled_attempts_.fetch_add(1, std::memory_order_relaxed);
    if (admission.first_refusal) {
      AuditLogin(deadline, 0, AuditedUserName(username), "throttled", "rate limited", source);
    }
    return fail(Error::unauthorized());
  }

  // The failure itself was recorded by Admit.
  auto refuse = [&](std::string_view name, std::string_view details) {
    failed_attempts_.fetch_add(1, std::memory_order_relaxed);
    AuditLogin(deadline, 0, name, "failure", details, source);
  };

  auto user = store_->GetAdminUserByUsername(deadline, username);
  if (!user) {
    (void)storage::VerifyPassword(DummyHash(), password);
    refuse(AuditedUserName(username), "invalid credentials");
    if (user.error().is(ErrorKind::not_found)) return fail(Error::unauthorized());
    return fail(user.error());
  }
  // Checked before the password, so the right password of a disabled account is refused too.
  if (!user->enabled) {
    (void)storage::VerifyPassword(DummyHash(), password);
    refuse(username, "account disabled");
    return fail(Error::unauthorized());
  }
  if (!storage::VerifyPassword(user->password_hash, password)) {
    refuse(username, "invalid credentials");
    return fail(Error::unauthorized());
  }

  throttle_.Clear(key);
  auto token = NewSessionToken();
  if (!token) return fail(token.error());
  const WallTime expires_at = clock_->wall_now() + kSessionTTL;
  if (auto s = store_->CreateSession(deadline, user->id, token->hash, expires_at, source, user_agent); !s) {
    return fail(s.error());
  }
  AuditLogin(deadline, user->id, user->username, "success", "", source);
  return LoginResult{std::move(token->token), expires_at, user->username, user->force_reset};
}

Status Service::Logout(const Deadline& deadline, std::string_view token, const Identity* identity,
                       std::string_view source) {
  const std::string_view t = trim(token);
  if (!store_ || t.empty()) return fail(Error::unauthorized());
  if (auto s = store_->RevokeSession(deadline, HashToken(t)); !s) return s;
  if (identity != nullptr) {
    AuditChange(deadline, *identity, "admin.auth.logout", "auth", identity->username, "session revoked", source,
                "audit logout failed");
  }
  return {};
}

Status Service::RotateBootstrapPassword(const Deadline& deadline, const Identity* identity,
                                        std::string_view new_password_in, std::string_view source) {
  if (!store_ || identity == nullptr) return fail(Error::unauthorized());
  // Rotation sets a password without proving the current one, so it is only for an account
  // that was told to rotate; everyone else changes the password with the current one.
  if (!identity->must_rotate) return fail(Error::forbidden());
  const std::string_view new_password = trim(new_password_in);
  if (auto s = ValidateNewPassword(new_password); !s) return s;
  if (iequals(new_password, config::kDefaultBootstrapPassword)) {
    return fail("new password cannot match bootstrap default");
  }
  // A forced rotation must replace the password it was forced for (a reset one, say); the
  // comparison with the stored hash costs a second bcrypt run.
  auto user = store_->GetAdminUserByUsername(deadline, identity->username);
  if (!user) {
    if (user.error().is(ErrorKind::not_found)) return fail(Error::unauthorized());
    return fail(user.error());
  }
  if (storage::VerifyPassword(user->password_hash, new_password)) {
    return fail("new password must differ from current password");
  }
  auto hash = storage::HashPassword(new_password);
  if (!hash) return fail(hash.error().wrap("hash new password"));
  // Stored only while the account still must rotate: of two rotations at once, the one that
  // comes second finds the flag cleared, stores nothing and is refused as a rotation of an
  // account that need not rotate.
  if (auto s = store_->RotateAdminPassword(deadline, identity->user_id, *hash); !s) {
    if (s.error().is(ErrorKind::conflict)) return fail(Error::forbidden());
    return s;
  }
  // The password is changed either way, so it is audited before a failure to end the other
  // sessions is reported.
  const Status ended = EndSessionsOfUser(deadline, identity->user_id, identity->session_token_hash);
  AuditChange(deadline, *identity, "admin.auth.rotate_password", "auth", identity->username,
              "credential rotation completed", source, "audit credential rotation failed");
  return ended;
}

Status Service::ChangeOwnPassword(const Deadline& deadline, const Identity* identity,
                                  std::string_view current_in, std::string_view new_in, std::string_view source) {
  if (!store_ || identity == nullptr) return fail(Error::unauthorized());
  if (identity->must_rotate) return fail(Error::forbidden());
  const std::string_view current = trim(current_in);
  const std::string_view next = trim(new_in);
  if (current.empty() || next.empty()) return fail("current and new passwords are required");
  if (auto s = ValidateNewPassword(next); !s) return s;
  if (current == next) return fail("new password must differ from current password");

  auto user = store_->GetAdminUserByUsername(deadline, identity->username);
  if (!user) {
    if (user.error().is(ErrorKind::not_found)) return fail(Error::unauthorized());
    return fail(user.error());
  }
  if (!storage::VerifyPassword(user->password_hash, current)) return fail(Error::unauthorized());
  auto hash = storage::HashPassword(next);
  if (!hash) return fail(hash.error().wrap("hash new password"));
  if (auto s = store_->UpdateAdminPassword(deadline, identity->user_id, *hash, true); !s) return s;
  const Status ended = EndSessionsOfUser(deadline, identity->user_id, identity->session_token_hash);
  AuditChange(deadline, *identity, "admin.auth.change_password", "auth", identity->username,
              "self-service password change", source, "audit change password failed");
  return ended;
}

}  // namespace corvanta::auth
