/*
 * Runs a table of origins through the CORS origin check and compares each refusal with the message
 * of the rule that refused it. An origin is either the lone "*" or an http or https scheme with a
 * host and an optional port. The validator gets the name of the config key as an argument and
 * starts its message with it, followed by the quoted origin.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cors_origin.hpp"

namespace corvanta::config {
namespace {

// Names the expected outcome of a case. Each value but accepted stands for one message form in the
// switch below.
enum class Rule { accepted, unreadable, scheme, host, origin_only };

TEST(CORSOrigin, Table) {
  struct Case {
    std::string origin;
    Rule rule;
  };
  const std::vector<Case> cases = {
      {"*", Rule::accepted},
      {"https://example.org", Rule::accepted},
      {"https://example.org:8443", Rule::accepted},
      {"http://127.0.0.1:3000", Rule::accepted},
      {"HTTPS://Example.org", Rule::accepted},  // the scheme is read case-insensitively
      {"http://[::1]:8080", Rule::accepted},
      {"https://user:pw@example.org", Rule::accepted},  // user information is not looked at
      {"https://bücher.example", Rule::accepted},
      {"https://example.org/", Rule::origin_only},
      {"https://example.org/path", Rule::origin_only},
      {"https://example.org?x=1", Rule::origin_only},
      {"https://example.org#top", Rule::origin_only},
      {"ftp://example.org", Rule::scheme},
      {"example.org", Rule::scheme},
      {"localhost:8080", Rule::scheme},  // reads as scheme "localhost"
      {" *", Rule::scheme},
      {"**", Rule::scheme},
      {"", Rule::scheme},
      {"//example.org", Rule::scheme},
      {"https://", Rule::host},
      {"https://:443", Rule::host},
      {"https://[]", Rule::host},
      {"https:example.org", Rule::host},
      {" https://example.org", Rule::unreadable},  // blank before a scheme and colon
      {"https://example.org\n", Rule::unreadable},
      {"https://exa mple.org", Rule::unreadable},
      {"https://example.org:80a", Rule::unreadable},
      {"https://[::1", Rule::unreadable},
      {"://example.org", Rule::unreadable},
      {"https://example.org/%zz", Rule::unreadable},
      {"https://ex%41mple.org", Rule::unreadable},
  };
  const std::string key = "public_api.cors_allowed_origins";
  for (const auto& c : cases) {
    SCOPED_TRACE("origin " + c.origin);
    auto st = validatePublicAPICORSOrigin(c.origin, key);
    if (c.rule == Rule::accepted) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    // From here on the origin must have been refused; otherwise there is no message to compare.
    ASSERT_FALSE(st);
    const std::string& msg = st.error().message();
    std::string quoted = "\"" + c.origin + "\"";
    if (c.origin.back() == '\n') quoted = "\"" + c.origin.substr(0, c.origin.size() - 1) + "\\n\"";
    const std::string prefix = key + ": " + quoted;
    switch (c.rule) {
      case Rule::unreadable:
        // Only the start is fixed for unreadable origins, since the reason comes after it. The
        // next check demands that this reason is not empty.
        EXPECT_EQ(msg.rfind(prefix + " is not a valid origin: ", 0), 0u) << msg;
        EXPECT_GT(msg.size(), (prefix + " is not a valid origin: ").size()) << msg;
        break;
      case Rule::scheme:
        EXPECT_EQ(msg, prefix + " must use http or https");
        break;
      case Rule::host:
        EXPECT_EQ(msg, prefix + " must include a host");
        break;
      case Rule::origin_only:
        EXPECT_EQ(msg, prefix + " must be an origin only (scheme://host[:port]), not a full URL");
        break;
      // Not reached, as accepted cases have already left through continue. It is listed so that
      // the switch names every Rule.
      case Rule::accepted:
        break;
    }
  }
}

// The key is copied into the message as it stands, so a caller can pass a name other than the one
// used in the table.
TEST(CORSOrigin, KeyNameIsUsedAsGiven) {
  auto st = validatePublicAPICORSOrigin("ftp://x", "origins");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "origins: \"ftp://x\" must use http or https");
}

}  // namespace
}  // namespace corvanta::config
