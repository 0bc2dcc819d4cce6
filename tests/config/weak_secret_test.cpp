/*
 * Checks the deny list of known weak secrets and the function that compares a value with it. The
 * result reads the other way round from the name: success means the value is acceptable, and an
 * error means it is on the list.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/secrets.hpp"
#include "config/weak_secret.hpp"

namespace corvanta::config {
namespace {

TEST(IsWeakSecret, DenyListHasFiveLowerCaseEntriesWithTheBootstrapDefault) {
  EXPECT_EQ(kWeakSecrets.size(), 5u);
  bool has_default = false;
  for (auto e : kWeakSecrets) {
    for (char ch : e) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << e;
    has_default = has_default || e == kDefaultBootstrapPassword;
  }
  EXPECT_TRUE(has_default);
  EXPECT_EQ(kDefaultBootstrapPassword.size(), 8u);
}

TEST(IsWeakSecret, RefusesDenyListedValuesInAnyCaseAndQuotesTheEntry) {
  std::string shouted = "  " + std::string(kDefaultBootstrapPassword) + " \t";
  // The cast to unsigned char is needed because toupper is undefined for negative char values
  // other than EOF.
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto st = IsWeakSecret(shouted);
  ASSERT_FALSE(st);
  // The message quotes the entry of the list and not the input, so the added blanks and capitals
  // do not appear in it.
  EXPECT_EQ(st.error().message(),
            "must not use the known weak default value \"" + std::string(kDefaultBootstrapPassword) + "\"");

  for (auto entry : kWeakSecrets) {
    SCOPED_TRACE(std::string(entry));
    auto r = IsWeakSecret(entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "must not use the known weak default value \"" + std::string(entry) + "\"");
  }
  auto mixed = IsWeakSecret("PassWord");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "must not use the known weak default value \"password\"");
}

// Empty and blank values pass, so a caller that needs a secret to be present must check that
// itself.
TEST(IsWeakSecret, AcceptsEmptyBlankAndOtherValues) {
  EXPECT_TRUE(IsWeakSecret(""));
  EXPECT_TRUE(IsWeakSecret("   "));
  EXPECT_TRUE(IsWeakSecret("password1"));         // only whole values are refused
  EXPECT_TRUE(IsWeakSecret("pass word"));
  EXPECT_TRUE(IsWeakSecret("correct horse battery staple"));
}

}  // namespace
}  // namespace corvanta::config
