// Arbitrary request parts through the web server's decoders. The input is split at the first
// two newlines into a request target, a header value and a body. Nothing may crash, and the
// answers keep their contracts: the router answers every target, JSON answers are valid JSON
// on one line, bound text fields stay valid UTF-8. The JSON body parser, which checks a body
// with a fast validator and copies only one with bytes to replace, answers exactly as parsing
// a copy cleaned byte by byte with decode_utf8 does, for the body and for the whole input.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "auth/token.hpp"
#include "core/text.hpp"
#include "web/client_address.hpp"
#include "web/context.hpp"
#include "web/cookies.hpp"
#include "web/json_binding.hpp"
#include "web/json_text.hpp"
#include "web/middleware.hpp"
#include "web/router.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using namespace corvanta;
using namespace corvanta::web;

namespace {

// Where decode_utf8, walking from the start, first finds no valid sequence; s.size() if nowhere.
std::size_t first_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (decode_utf8(s, i, len) < 0) return i;
    i += len;
  }
  return s.size();
}

bool valid_utf8(std::string_view s) { return first_invalid_utf8(s) == s.size(); }

// The JSON body parser's answer as it was made from a whole copy of the body, every byte that
// begins no valid sequence replaced by U+FFFD one at a time.
Result<nlohmann::ordered_json> parse_cleaned_copy(std::string_view body) {
  if (trim(body).empty()) return fail("unexpected end of JSON input");
  std::string clean;
  for (std::size_t i = 0; i < body.size();) {
    std::size_t len = 1;
    if (decode_utf8(body, i, len) < 0) {
      clean += "\xEF\xBF\xBD";
      i += 1;
    } else {
      clean.append(body.substr(i, len));
      i += len;
    }
  }
  try {
    return nlohmann::ordered_json::parse(clean);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

void check_json_body(std::string_view body) {
  check(valid_utf8_prefix(body) == first_invalid_utf8(body));
  auto fast = ParseJSONBody(body);
  auto slow = parse_cleaned_copy(body);
  check(fast.has_value() == slow.has_value());
  if (fast && slow) {
    check(*fast == *slow && fast->dump() == slow->dump());
  } else if (!fast && !slow) {
    check(fast.error().message() == slow.error().message());
  }
}

const Router& router() {
  static Router* r = [] {
    auto* r = new Router();
    r->use(Recovery());
    r->use(maxRequestBodySize(64));
    r->use(routeScopeMiddleware(ListenerScope::admin));
    r->use(securityHeaders());
    auto echo = [](Context& c) {
      nlohmann::ordered_json j;
      j["instance"] = std::string(c.param("instance"));
      j["rest"] = std::string(c.param("rest"));
      auto body = c.request().body();
      j["body"] = body ? std::string(*body) : body.error().message();
      c.json(200, j);
    };
    r->add(boost::beast::http::verb::get, "/api/admin/v2/:mode/instances/:instance", {echo});
    r->add(boost::beast::http::verb::get, "/api/admin/v2/dmr/instances/fixed", {echo});
    r->add(boost::beast::http::verb::get, "/admin/assets/*rest", {echo});
    r->add(boost::beast::http::verb::get, "/admin/", {echo});
    r->set_trusted_proxies(*TrustedProxies::FromEntries({"10.0.0.0/8", "::1"}));
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl1 = in.find('\n');
  std::string_view target = in.substr(0, nl1);
  std::string_view rest = nl1 == std::string_view::npos ? std::string_view{} : in.substr(nl1 + 1);
  auto nl2 = rest.find('\n');
  std::string_view header = rest.substr(0, nl2);
  std::string_view body = nl2 == std::string_view::npos ? std::string_view{} : rest.substr(nl2 + 1);

  // Routing and the chain, as the connection does it after decoding the target.
  namespace http = boost::beast::http;
  corvanta::http::RequestMessage msg;
  msg.method(http::verb::get);
  msg.body() = std::string(body);
  std::string h(header);
  for (char& c : h) {
    if (c == '\r' || c == '\0') c = ' ';
  }
  msg.set("X-Forwarded-For", h);
  msg.set(http::field::cookie, h);
  if (auto url = boost::urls::parse_origin_form(target)) {
    std::string path = url->path();
    Request req(msg, path, std::string(url->encoded_path()), std::string(url->encoded_query()), "10.1.2.3", 1,
                nullptr);
    Context ctx(req, nullptr);
    router().dispatch(ctx);
    int status = ctx.response().status;
    check(status == 200 || status == 301 || status == 307 || status == 404);
    if (status == 200) {
      auto answer = nlohmann::json::parse(ctx.response().body, nullptr, false);
      check(!answer.is_discarded());
      // The path is split before it is decoded: only an escaped "/" puts one into a parameter.
      std::string_view raw = url->encoded_path();
      bool escaped_slash = raw.find("%2F") != std::string_view::npos || raw.find("%2f") != std::string_view::npos;
      if (!escaped_slash) check(answer["instance"].get<std::string>().find('/') == std::string::npos);
    }
    check(ctx.response().body.find('\n') == std::string::npos || status != 200);
    std::string client = ctx.client_address();
    check(client.empty() || ParseIP(client).has_value());
  }

  check_json_body(body);
  check_json_body(in);

  // The binder: text fields come out as valid UTF-8.
  std::string a, b;
  bool flag = false;
  std::int32_t n = 0;
  std::vector<std::string> list;
  if (BindJSON(body, {bind::Text("username", a), bind::Text("password", b), bind::Bool("enabled", flag),
                      bind::Integer("port", n), bind::TextList("modules", list)})) {
    check(valid_utf8(a) && valid_utf8(b));
    for (const auto& s : list) check(valid_utf8(s));
  }

  // JSON answers of arbitrary text: one line, parseable, no raw < > &.
  std::string encoded = EncodeJSON(nlohmann::ordered_json{{"v", std::string(in)}});
  check(encoded.find_first_of("<>&\n") == std::string::npos);
  check(!nlohmann::json::parse(encoded, nullptr, false).is_discarded());

  // Cookies and session tokens.
  (void)FindCookie({header}, "cor_admin_session");
  (void)auth::SessionTokenFromHeaders(header, header);
  (void)CIDRBlock::Parse(header);
  return 0;
}
