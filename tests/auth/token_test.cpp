#include <gtest/gtest.h>

#include <set>

#include "auth/token.hpp"

namespace corvanta::auth {
namespace {

TEST(AuthToken, FormAndHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = NewSessionToken();
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->token.size(), 43u);
    for (char c : t->token) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_')
          << t->token;
    }
    ASSERT_EQ(t->hash.size(), 64u);
    for (char c : t->hash) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t->hash;
    EXPECT_EQ(t->hash, HashToken(t->token));
    EXPECT_TRUE(seen.insert(t->token).second);
  }
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AuthToken, Base64URLWithoutPadding) {
  EXPECT_EQ(Base64URLEncode(""), "");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLEncode("fo"), "Zm8");
  EXPECT_EQ(Base64URLEncode("foo"), "Zm9v");
  EXPECT_EQ(Base64URLEncode("\xfb\xff\xfe"), "-__-");
}

TEST(AuthToken, FromHeaders) {
  struct Case {
    std::string authorization;
    std::string cookie;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Bearer abc", "cor_admin_session=cookie", "abc"},
      {"  bEaReR   abc  ", "", "abc"},
      {"BEARER abc def", "", "abc def"},
      // The Bearer scheme wins even when its token is no valid token; the cookie is not looked at.
      {"Bearer  !! \t", "cor_admin_session=cookie", "!!"},
      // "Bearer" with only blanks trims to six characters and is no Bearer header.
      {"Bearer", "cor_admin_session=cookie", "cookie"},
      {"Bearer   ", "cor_admin_session=cookie", "cookie"},
      {"Basic dXNlcjpwYXNz", "cor_admin_session=cookie", "cookie"},
      {"Bearerabc", "cor_admin_session=cookie", "cookie"},
      {"", "a=1; cor_admin_session=tok; b=2", "tok"},
      {"", "cor_admin_session=first; cor_admin_session=second", "first"},
      {"", "cor_admin_session=\"quoted\"", "quoted"},
      {"", "cor_admin_session=  spaced  ", "spaced"},
      // A value with a byte a cookie may not carry is skipped; the next cookie of the name counts.
      {"", "cor_admin_session=bad\\value; cor_admin_session=good", "good"},
      {"", "Cor_Admin_Session=other; session=x", ""},
      {"", "", ""},
      {"", ";;  ; =x; cor_admin_session", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionTokenFromHeaders(c.authorization, c.cookie), c.want)
        << "authorization '" << c.authorization << "' cookie '" << c.cookie << "'";
  }
}

}  // namespace
}  // namespace corvanta::auth
