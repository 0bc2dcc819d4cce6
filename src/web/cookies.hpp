#pragma once
// HTTP cookies in both directions: reading the "Cookie" request headers and writing one
// "Set-Cookie" value. Attribute order and forms are fixed here: name=value, Path, Domain,
// Expires (IMF-fixdate in GMT), Max-Age, HttpOnly, Secure, SameSite.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "http/message.hpp"

namespace corvanta::web {

enum class SameSite { unset, lax, strict, none };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<WallTime> expires;  // written when set (any time from year 1601 on)
  // 0: no Max-Age attribute; negative: "Max-Age=0" (drop at once); positive: that many seconds.
  int max_age = 0;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::unset;
};

// The Set-Cookie header value. Bytes a cookie value may not carry are dropped from it; a value
// with a blank or a comma is written in double quotes.
std::string SetCookieValue(const Cookie& c);

// The value of the first cookie named `name` over all given "Cookie" header values, with
// surrounding double quotes removed; entries with an invalid name or value are skipped.
std::optional<std::string> FindCookie(const std::vector<std::string_view>& cookie_headers,
                                      std::string_view name);

using corvanta::http::FormatHTTPTime;

}  // namespace corvanta::web
