#include "config/cors_origin.hpp"

#include <optional>
#include <string>

#include "core/text.hpp"

namespace corvanta::config {

namespace {

// The parts of a URL reference that the origin rule looks at. The reader is deliberately
// lenient in the way the rules expect: a text that is merely odd (a star with a blank in front,
// a bare host name) still reads as a reference without a scheme, so it is refused for its
// scheme rather than as unparsable; only texts that cannot be a reference at all (control
// characters, a colon in a scheme-less first segment, a broken escape or host) fail reading.
struct Reference {
  std::string scheme;  // lower-cased
  std::string opaque;  // "scheme:rest" without "//"
  std::string host;    // authority without user information, port still attached
  std::string path;
  std::string query;
  std::string fragment;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ":digits" or nothing.
bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

Status invalid_escape(std::string_view s, std::size_t i) {
  return fail("invalid URL escape " + quote(s.substr(i, 3)));
}

// Every '%' must start a two-digit hexadecimal escape.
Status check_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return invalid_escape(s, i);
    i += 2;
  }
  return {};
}

// Characters a host name may hold as they are: letters, digits, the unreserved marks, the
// sub-delimiters, the colon and brackets of ports and IPv6 literals, and any byte of a UTF-8
// sequence. Escapes may only stand for non-ASCII bytes, or for '%' itself.
Status check_host_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return invalid_escape(s, i);
      if (hex_value(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return invalid_escape(s, i);
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || is_alpha(c) || is_digit(c)) continue;
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        continue;
      default:
        return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
  }
  return {};
}

Status check_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!valid_optional_port(port)) return fail("invalid port " + quote(port) + " after host");
    // An IPv6 zone ("%25" onwards inside the brackets) may hold any escaped text.
    std::string_view literal = host.substr(0, close);
    std::size_t zone = literal.find("%25");
    if (zone != std::string_view::npos) {
      if (auto st = check_host_text(literal.substr(0, zone)); !st) return st;
      if (auto st = check_escapes(literal.substr(zone)); !st) return st;
      return check_host_text(host.substr(close));
    }
    return check_host_text(host);
  }
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !valid_optional_port(host.substr(colon))) {
    return fail("invalid port " + quote(host.substr(colon)) + " after host");
  }
  return check_host_text(host);
}

bool valid_userinfo(std::string_view s) {
  for (char c : s) {
    if (is_alpha(c) || is_digit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<Reference> read_reference(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  Reference ref;
  std::string_view rest = text;

  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (auto st = check_escapes(fragment); !st) return fail(st.error());
    ref.fragment = fragment;
    rest = rest.substr(0, hash);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"; anything else means no scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      ref.scheme = to_lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    ref.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!ref.scheme.empty()) {
      ref.opaque = rest;
      return ref;
    }
    // "host:port" without a scheme would read as a scheme; "a b:c" cannot be told apart from
    // one, so a colon in the first segment of a scheme-less reference is refused outright.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!ref.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    std::string_view host = authority;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!valid_userinfo(userinfo)) return fail("invalid userinfo");
      if (auto st = check_escapes(userinfo); !st) return fail(st.error());
      host = authority.substr(at + 1);
    }
    if (auto st = check_host(host); !st) return fail(st.error());
    ref.host = host;
  }

  if (auto st = check_escapes(rest); !st) return fail(st.error());
  ref.path = rest;
  return ref;
}

// The host without its port and without the brackets of an IPv6 literal.
std::string_view host_name(std::string_view host) {
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && valid_optional_port(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

Status validatePublicAPICORSOrigin(std::string_view origin, std::string_view key) {
  if (origin == "*") return {};
  std::string prefix = std::string(key) + ": " + quote(origin);
  auto ref = read_reference(origin);
  if (!ref) return fail(prefix + " is not a valid origin: " + ref.error().message());
  if (ref->scheme != "http" && ref->scheme != "https") return fail(prefix + " must use http or https");
  if (host_name(ref->host).empty()) return fail(prefix + " must include a host");
  if (!ref->path.empty() || !ref->query.empty() || !ref->fragment.empty()) {
    return fail(prefix + " must be an origin only (scheme://host[:port]), not a full URL");
  }
  return {};
}

}  // namespace corvanta::config
