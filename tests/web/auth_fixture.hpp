#pragma once
// A real store in a temporary folder with a few accounts, for the tests that log in over HTTP.
// bcrypt is slow under the sanitizers, so every account gets one password hash made once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/password.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::web::test {

inline constexpr std::string_view kPassword = "correct horse battery";
inline constexpr std::string_view kBootstrapPassword = "bootstrap-secret-123";

inline Deadline D() { return Deadline::after(std::chrono::seconds(10)); }

inline const std::string& PasswordHash() {
  static const std::string hash = *storage::HashPassword(kPassword);
  return hash;
}

class StoreFixture {
 public:
  StoreFixture() {
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", std::string(kBootstrapPassword).c_str(), 1);
    auto opened = storage::Store::Open(D(), "sqlite://" + dir_.file("web.db").string());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    if (opened) store_ = *opened;
  }
  ~StoreFixture() {
    if (store_) (void)store_->Close();
  }

  const std::shared_ptr<storage::Store>& store() const { return store_; }

  // An account with kPassword holding `role` (global scope unless a scope is given).
  void MakeUser(const std::string& name, const std::string& role = {}, bool force_reset = false,
                const std::string& scope_type = {}, const std::string& scope_value = {}) {
    ASSERT_TRUE(store_->CreateAdminUser(D(), name, PasswordHash(), true, force_reset).has_value()) << name;
    if (role.empty()) return;
    ASSERT_TRUE(store_->GrantUserRole(D(), name, role).has_value()) << name;
    if (!scope_type.empty()) {
      ASSERT_TRUE(store_->SetUserRoleScope(D(), name, role, scope_type, scope_value).has_value()) << name;
    }
  }

  // A role with the permissions at global scope.
  void MakeRole(const std::string& role, const std::vector<std::string_view>& permissions) {
    ASSERT_TRUE(store_->CreateRole(D(), role, "").has_value()) << role;
    for (auto p : permissions) {
      ASSERT_TRUE(store_->SetRolePermissionPolicy(D(), role, p, "global", "*").has_value()) << role;
    }
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<storage::Store> store_;
};

}  // namespace corvanta::web::test
