/*
 * Reduces modes and instance names to normal forms and builds labels, map keys, URL paths and time
 * texts from them. The mode functions and both path builders start from publicModeKey, so letter
 * case and outer blanks in a mode make no difference to the result. The functions keep no state
 * and can be called in any order.
 */
#include "web/public/public_naming.hpp"

#include "core/instance_name.hpp"
#include "core/text.hpp"

namespace corvanta::web {

std::string publicModeKey(std::string_view mode) { return to_lower(trim(mode)); }

std::string publicModeValue(std::string_view mode) {
  std::string k = publicModeKey(mode);
  return k.empty() ? std::string("unknown") : k;
}

std::string publicModeLabel(std::string_view mode) {
  std::string k = publicModeKey(mode);
  if (k.empty()) return "UNKNOWN";
  for (char& c : k) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return k;
}

std::string publicDisplayName(std::string_view instance) {
  std::string_view t = trim(instance);
  return t.empty() ? std::string("(unnamed)") : std::string(t);
}

std::string publicInstanceKey(std::string_view mode, std::string_view instance) {
  std::string key = publicModeKey(mode);
  // The 0 byte marks where the mode ends, so mode "ab" with name "c" and mode "a" with name "bc"
  // get different keys. It is pushed as a char because appending the literal "\0" would add
  // nothing.
  key.push_back('\0');
  key += InstanceNameKey(instance);
  return key;
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size() + 8);
  // Bytes are read as unsigned so that one of 0x80 or above still gives a table index from 0 to
  // 15. For "/", 0x2F, the indexes are 2 and 15, giving "%2F".
  for (unsigned char c : segment) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

std::string path_below(std::string_view prefix, std::string_view mode, std::string_view instance) {
  std::string p(prefix);
  p += escapePathSegment(publicModeKey(mode));
  p += '/';
  p += escapePathSegment(trim(instance));
  return p;
}

}  // namespace

std::string publicAPIInstancePath(std::string_view mode, std::string_view instance) {
  return path_below("/api/public/v1/instances/", mode, instance);
}

std::string publicAPILivenessPath(std::string_view mode, std::string_view instance) {
  return path_below("/api/public/v1/liveness/", mode, instance);
}

std::pair<std::string, bool> canonicalizeInstance(std::string_view requested, std::string_view found) {
  std::string canonical(trim(found));
  // Decided before canonical is moved into the result.
  bool redirect = !canonical.empty() && !SameInstanceName(canonical, requested);
  return {std::move(canonical), redirect};
}

std::string_view publicStateClass(std::string_view state) {
  if (state == "failed") return "err";
  if (state == "running") return "ok";
  return "warn";
}

std::string publicTimeText(WallTime t) { return format_utc_seconds(t); }

std::string publicHeardTimeText(WallTime t) {
  std::string s = format_utc_seconds(t);  // YYYY-MM-DDTHH:MM:SSZ
  // The "T" becomes a blank, the final "Z" is dropped and " UTC" takes its place.
  if (auto pos = s.find('T'); pos != std::string::npos) s[pos] = ' ';
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  s += " UTC";
  return s;
}

}  // namespace corvanta::web
