// JSON answers, the strict body binder and cookies: the text forms clients depend on.

#include <gtest/gtest.h>

#include <chrono>

#include "web/cookies.hpp"
#include "web/json_binding.hpp"
#include "web/json_text.hpp"

namespace corvanta::web {
namespace {

TEST(EncodeJSON, KeepsDeclaredOrderAndEscapesLikeTheWebAnswers) {
  nlohmann::ordered_json j;
  j["zeta"] = "<script>a && b</script>";
  j["alpha"] = 1;
  j["list"] = nlohmann::ordered_json::array({"x\ny", "tab\there", "bell\b", "ff\f", "q\"\\"});
  j["none"] = nullptr;
  EXPECT_EQ(EncodeJSON(j),
            R"({"zeta":"\u003cscript\u003ea \u0026\u0026 b\u003c/script\u003e","alpha":1,)"
            R"("list":["x\ny","tab\there","bell\u0008","ff\u000c","q\"\\"],"none":null})");
}

TEST(EncodeJSON, ReplacesInvalidUTF8AndEscapesLineSeparators) {
  nlohmann::ordered_json j;
  // \xff and \xfe can't start a UTF-8 sequence, so each becomes its own U+FFFD (EF BF BD). The
  // next two groups are U+2028 and U+2029, valid text that is still written as an escape, and C3
  // A9 is an ordinary letter that passes through unchanged.
  j["name"] = std::string("ok\xff\xfe") + "\xE2\x80\xA8" + "\xE2\x80\xA9" + "\xC3\xA9";
  EXPECT_EQ(EncodeJSON(j), "{\"name\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\\u2028\\u2029\xC3\xA9\"}");
  // A backslash followed by "b" in the text is an escaped backslash, not a backspace escape.
  nlohmann::ordered_json k;
  k["p"] = "\\b\\f";
  EXPECT_EQ(EncodeJSON(k), R"({"p":"\\b\\f"})");
}

// Every escape of the web form, alone, in runs, beside each other and at a string's ends, in
// keys as in values: the text as it stands in a string of the answer.
TEST(EncodeJSON, EveryEscapeInKeysAndValues) {
  struct Case {
    // The expected form without its surrounding quotes, so the same text can be set into a key, a
    // value and an array element below.
    std::string text, written;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The number of replacements depends on how a sequence breaks. A cut-off but so far valid start
  // such as E2 80 at the end gives one U+FFFD. ED A0 80 (a surrogate) and F4 90 80 80 (above
  // U+10FFFF) are wrong from their second byte on, so each byte is replaced alone, giving three
  // and four. 0x7f is not escaped.
  const Case cases[] = {
      {"", ""},
      {"plain text with no special bytes at all", "plain text with no special bytes at all"},
      {"<>&<>&", R"(\u003c\u003e\u0026\u003c\u003e\u0026)"},
      {"&amp;", R"(\u0026amp;)"},
      {"\xE2\x80\xA8", R"(\u2028)"},
      {"\xE2\x80\xA9x\xE2\x80\xA8", R"(\u2029x\u2028)"},
      {"\xE2\x80\xA7\xE2\x82\xAC", "\xE2\x80\xA7\xE2\x82\xAC"},  // neighbours of U+2028 stay as they are
      {"e\xCC\x81\xF0\x9F\x98\x80", "e\xCC\x81\xF0\x9F\x98\x80"},
      {"\x01\x1f\x7f", "\\u0001\\u001f\x7f"},
      {"\b\f\n\r\t", R"(\u0008\u000c\n\r\t)"},
      {"\\b\\f\\n", R"(\\b\\f\\n)"},
      {"\\", R"(\\)"},
      {"\"", R"(\")"},
      {"\xff", fffd},
      {"\xC3", fffd},
      {"\xE2", fffd},
      {"a\xE2\x80", "a" + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json j;
    // The prefix gives each key an escape of its own and keeps it from being empty, even for the
    // empty text. It also keeps the key apart from "n".
    j["k<" + c.text] = c.text;
    // Numbers, null and a boolean stand before the string to show that escaping leaves them as
    // they are.
    j["n"] = nlohmann::ordered_json::array({1, nullptr, true, 2.5, c.text});
    EXPECT_EQ(EncodeJSON(j),
              R"({"k\u003c)" + c.written + R"(":")" + c.written + R"(","n":[1,null,true,2.5,")" + c.written + R"("]})")
        << c.written;
    // Here the string is the whole document, with no object around it, and is passed as a plain
    // nlohmann::json.
    EXPECT_EQ(EncodeJSON(nlohmann::json(c.text)), "\"" + c.written + "\"") << c.written;
  }
}

TEST(EncodeJSON, ErrorResponseBody) {
  EXPECT_EQ(EncodeJSON(errorResponse("authentication required", 401)),
            R"({"error":"authentication required","status":401})");
}

// The two integer widths matter: the same bind::Integer has to refuse 70000 for port but take the
// smallest 64-bit value for id.
struct Record {
  std::string username;
  std::string password;
  bool enabled = false;
  std::uint16_t port = 0;
  std::int64_t id = 0;
  std::vector<std::string> modules;
};

// Ties each JSON member name to a field of r, which the caller reads after the call. The bind in
// bind::Text is not this function, because lookup to the left of :: ignores functions.
Status bind(std::string_view body, Record& r) {
  return BindJSON(body, {bind::Text("username", r.username), bind::Text("password", r.password),
                         bind::Bool("enabled", r.enabled), bind::Integer("port", r.port), bind::Integer("id", r.id),
                         bind::TextList("modules", r.modules)});
}

TEST(BindJSON, RefusesWhatCannotBeBound) {
  const char* refused[] = {
      "",                                   // empty
      "   ",                                // blank
      "not json",                           // not JSON
      R"({"username": 5})",                 // wrong type
      R"({"enabled": "true"})",             // wrong type
      R"({"port": 1.5})",                   // fraction
      R"({"port": 1e2})",                   // exponent form
      R"({"port": 70000})",                 // above uint16
      R"({"port": -1})",                    // below unsigned
      R"({"id": 99999999999999999999})",    // beyond 64 bits
      R"({"modules": "A"})",                // not a list
      R"({"modules": ["A", 1]})",           // element of the wrong type
      R"([1, 2])",                          // not an object
      R"({"username": "a"} trailing)",      // more than one value
      R"({"username": "a")",                // truncated
  };
  for (const char* body : refused) {
    // A fresh record for each body, so nothing an earlier body may have written can affect the
    // next one.
    Record r;
    EXPECT_FALSE(bind(body, r)) << body;
  }
}

TEST(BindJSON, BindsKnownMembersAndLeavesTheRest) {
  Record r;
  r.password = "kept";
  // The unknown member "extra" is skipped although it holds a nested object. 65535 and
  // -9223372036854775808 are the last values that fit their fields, so this is the accepting side
  // of the limits refused above.
  ASSERT_TRUE(bind(R"({"username":"Admin ","extra":{"x":[1]},"password":null,"port":65535,)"
                   R"("id":-9223372036854775808,"modules":["A",null,"B"],"enabled":true})",
                   r));
  EXPECT_EQ(r.username, "Admin ");
  EXPECT_EQ(r.password, "kept");  // null leaves the field alone
  EXPECT_EQ(r.port, 65535);
  EXPECT_EQ(r.id, INT64_MIN);
  // A null inside a list keeps its place as an empty string, unlike a null for a whole field,
  // which changes nothing.
  EXPECT_EQ(r.modules, (std::vector<std::string>{"A", "", "B"}));
  EXPECT_TRUE(r.enabled);

  Record n;
  // A body of just null is accepted and binds nothing, whereas an empty or blank body is refused.
  EXPECT_TRUE(bind("null", n));
  EXPECT_TRUE(n.username.empty());
}

TEST(BindJSON, MatchesNamesWithoutCaseAndLetsTheLastWin) {
  Record r;
  // USERNAME and username both name the same field, so "first" is written and then overwritten by
  // "second".
  ASSERT_TRUE(bind(R"({"USERNAME":"first","username":"second","Password":"p"})", r));
  EXPECT_EQ(r.username, "second");
  EXPECT_EQ(r.password, "p");
}

TEST(BindJSON, ReplacesInvalidUTF8InsteadOfRefusing) {
  Record r;
  ASSERT_TRUE(bind("{\"password\":\"pa\xffss\"}", r));
  // The bad byte is replaced rather than dropped, so the bound password is seven bytes long: pa,
  // the three bytes of U+FFFD, and ss.
  EXPECT_EQ(r.password, "pa\xEF\xBF\xBDss");
}

TEST(ParseJSONBody, ReplacesInvalidUTF8AndNamesWhatFailed) {
  // What comes out of a body, whether it is valid UTF-8 throughout or has bytes to replace
  // anywhere in it: the value as compact JSON, or the error's text.
  struct Case {
    std::string body;
    std::string want;
  };
  // Unlike in the encoder's output, every bad byte counts here: the cut-off E2 82 gives two
  // U+FFFD, not one. Columns are counted in bytes after replacement: {"a":1} fills columns 1 to 7,
  // so the first byte of the U+FFFD behind it is column 8. The wanted errors include nlohmann's
  // own wording, so a library version that words them differently fails these cases.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {R"({"a":"b","n":[1,null]})", R"({"a":"b","n":[1,null]})"},
      {"{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\"}", "{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {"{\"a\":\"x\xff" "y\"}", "{\"a\":\"x\xEF\xBF\xBDy\"}"},
      {"[\"\xed\xa0\x80\",\"\xe2\x82\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"[\"0123456789abcdef\xc0\xaf\"]", "[\"0123456789abcdef\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {std::string(1 << 20, 'x'),  // a MiB that is no JSON fails at its first byte
       "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: 'x'"},
      {"\xff",  // replaced before parsing: the parser sees U+FFFD's first bytes
       "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if given; last read: '\xEF\xBF'"},
      {"{\"a\":1}\xfe",
       "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 8: syntax error while "
       "parsing value - invalid literal; last read: '1}\xEF'; expected end of input"},
      {"{\"a\":\"b\"",
       "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
       "parsing object - unexpected end of input; expected '}'"},
  };
  for (const auto& c : cases) {
    auto got = ParseJSONBody(c.body);
    // dump() throws on invalid UTF-8 by default, so a byte left unreplaced in a parsed value would
    // also fail the test here.
    const std::string text = got ? got->dump() : got.error().message();
    EXPECT_EQ(text, c.want) << c.body.substr(0, 64);
  }
}

TEST(Cookies, SetCookieValuesOfLoginAndLogout) {
  using namespace std::chrono;
  Cookie login;
  login.name = "cor_admin_session";
  login.value = "tok-EN_123";
  login.path = "/";
  login.expires = system_clock::time_point(seconds(1740860107));  // 2025-03-01T20:15:07Z
  login.http_only = true;
  login.secure = true;
  login.same_site = SameSite::lax;
  EXPECT_EQ(SetCookieValue(login),
            "cor_admin_session=tok-EN_123; Path=/; Expires=Sat, 01 Mar 2025 20:15:07 GMT; HttpOnly; Secure; "
            "SameSite=Lax");

  // Starts as a copy so that name and path stay the same; a browser replaces a stored cookie only
  // when these match.
  Cookie logout = login;
  logout.value.clear();
  // A default time_point is the Unix epoch, which gives the 1970 date.
  logout.expires = system_clock::time_point{};
  // A negative max_age is written as Max-Age=0, which tells the browser to drop the cookie at
  // once. The login cookie never sets it, and its text has no Max-Age at all.
  logout.max_age = -1;
  logout.secure = false;
  EXPECT_EQ(SetCookieValue(logout),
            "cor_admin_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax");

  Cookie odd;
  odd.name = "n";
  // The semicolon and the quote are dropped from the value, while the space stays and causes the
  // value to be put in quotes. Attributes that were not set write nothing.
  odd.value = "a b;\"c";
  EXPECT_EQ(SetCookieValue(odd), "n=\"a bc\"");
}

TEST(Cookies, FindsTheFirstWellFormedCookieOfAName) {
  struct Case {
    // One entry for each Cookie header, searched in order. A malformed value such as bad\value is
    // passed over and the search goes on, spaces after the equals sign belong to the value, and
    // the name must match in case.
    std::vector<std::string_view> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"a=1; cor=x"}, "x"},
      {{"cor=\"quoted\""}, "quoted"},
      {{"cor=bad\\value; cor=good"}, "good"},
      {{"other=1", "cor=second-header"}, "second-header"},
      {{"cor=first; cor=second"}, "first"},
      {{"  ;;  cor=  spaced"}, "  spaced"},
      {{"Cor=case"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The first case has no headers, so headers[0] must not be read for its message.
    EXPECT_EQ(FindCookie(c.headers, "cor"), c.want) << (c.headers.empty() ? "" : c.headers[0]);
  }
}

}  // namespace
}  // namespace corvanta::web
