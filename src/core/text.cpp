/*
 * Turns raw bytes and clock values into text fit for messages, logs and comparisons. Quoting and
 * case folding both walk their input with decode_utf8, which reports a bad byte as -1 with a
 * length of 1, so their loops always move on and broken input does not stop them. The time
 * formatters share one path: break_down splits the instant into calendar fields, nanoseconds and
 * offset, and small append helpers add the pieces to one string. The only state kept between calls
 * is the locale facet behind fold_case, set up on first use.
 */
#include "core/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale>

namespace corvanta {

// The caller must keep i below s.size(), since the first byte is read unchecked. Example: C3 A9
// gives cp = 3 from the lead byte, then (3 << 6) | 0x29 = 0xE9, with len = 2.
int decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  int need;
  int cp;
  int min;
  // C0 and C1 are left out as lead bytes because they could only spell values below 0x80, and F5
  // upwards because they would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; cp = c & 0x07; min = 0x10000; }
  else return -1;
  if (i + static_cast<std::size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min catches overlong forms that the lead byte alone lets through: E0 80 80 decodes to 0, which
  // is below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<std::size_t>(need) + 1;
  return cp;
}

// Accepts the same sequences as decode_utf8 by a different test, so a change to one of them needs
// the same change in the other.
std::size_t valid_utf8_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // A set top bit in any of the eight bytes stops the jump, whatever the byte order; memcpy lets
    // the word start at an unaligned address. After the break i is still at the word's start, and
    // the ASCII bytes before the other one are passed singly below.
    for (std::uint64_t word; n - i >= sizeof word; i += sizeof word) {
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range is what excludes overlong forms (E0, F0), surrogates (ED) and
    // code points past U+10FFFF (F4); every later byte is any continuation byte.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // The length test comes first: it guarantees that p[i + 1] to p[i + need] exist before they
    // are read.
    if (n - i <= need || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += need + 1;
  }
  return n;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable in the sense of the quoting rule: not a control character, not a surrogate, not a
// line/paragraph separator or other format character that would hide the text's shape.
bool printable(int cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // The mask ignores the plane and the lowest bit, so this matches the last two code points of
  // every plane, such as 0xFFFF and 0x1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;        // non-characters
  return true;
}

void append_escaped_cp(std::string& out, int cp) {
  if (cp < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    int cp = decode_utf8(s, i, len);
    if (cp < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          append_escaped_cp(out, cp);
        }
    }
    i += len;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

namespace {

struct Broken {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

Broken break_down(WallTime t, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long nanos = static_cast<long>(ns % 1'000'000'000);
  // Division rounds towards zero, so a time before 1970 can leave a negative remainder. Half a
  // second before the epoch gives secs = 0 and nanos = -500000000, which becomes secs = -1 and
  // nanos = 500000000.
  if (nanos < 0) { nanos += 1'000'000'000; secs -= 1; }
  std::time_t tt = static_cast<std::time_t>(secs);
  Broken b;
  b.nanos = nanos;
  if (utc) {
    gmtime_r(&tt, &b.tm);
  } else {
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  }
  return b;
}

// `n` (0 to 99) as two digits.
void put2(char* at, long n) {
  at[0] = static_cast<char>('0' + n / 10);
  at[1] = static_cast<char>('0' + n % 10);
}

// Every record of the large answers carries two or three of these times: the usual years and
// fields are written digit by digit, the rest through snprintf, in the same form.
void append_date_time(std::string& out, const std::tm& tm) {
  const long year = tm.tm_year + 1900L;
  auto usual = [](long n, long hi) { return n >= 0 && n <= hi; };
  if (usual(year, 9999) && usual(tm.tm_mon + 1, 99) && usual(tm.tm_mday, 99) && usual(tm.tm_hour, 99) &&
      usual(tm.tm_min, 99) && usual(tm.tm_sec, 99)) {
    char buf[19] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
    put2(buf, year / 100);
    put2(buf + 2, year % 100);
    put2(buf + 5, tm.tm_mon + 1);
    put2(buf + 8, tm.tm_mday);
    put2(buf + 11, tm.tm_hour);
    put2(buf + 14, tm.tm_min);
    put2(buf + 17, tm.tm_sec);
    out.append(buf, sizeof buf);
    return;
  }
  char buf[80];  // room for any int in every field, so no truncation is possible
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += buf;
}

// ".<nanos>" without trailing zeros; nothing for zero nanoseconds (0 to 999999999).
void append_fraction(std::string& out, long nanos) {
  if (nanos == 0) return;
  char buf[10];
  buf[0] = '.';
  // Fills from the right so that leading zeros are kept: 5000000 gives .005000000, cut to .005
  // below. The cut stops in time because a nonzero value has at least one nonzero digit.
  for (int i = 9; i >= 1; --i, nanos /= 10) buf[i] = static_cast<char>('0' + nanos % 10);
  std::size_t n = sizeof buf;
  while (buf[n - 1] == '0') --n;
  out.append(buf, n);
}

void append_offset(std::string& out, long offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // Hours and minutes are taken from the magnitude, so the sign appears once: -12600 gives '-', 3
  // and 30, written -03:30. Seconds left over in an offset are dropped.
  long a = offset < 0 ? -offset : offset;
  if (a / 3600 <= 99) {
    char buf[6] = {sign, 0, 0, ':', 0, 0};
    put2(buf + 1, a / 3600);
    put2(buf + 4, (a / 60) % 60);
    out.append(buf, sizeof buf);
    return;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
  out += buf;
}

}  // namespace

std::string format_local_time(WallTime t) {
  Broken b = break_down(t, false);
  std::string out;
  out.reserve(40);
  append_date_time(out, b.tm);
  append_fraction(out, b.nanos);
  append_offset(out, b.offset);
  return out;
}

std::string format_utc_seconds(WallTime t) {
  Broken b = break_down(t, true);
  std::string out;
  append_date_time(out, b.tm);
  out += 'Z';
  return out;
}

std::string format_log_time(WallTime t) {
  Broken b = break_down(t, false);
  std::string out;
  out.reserve(32);
  append_date_time(out, b.tm);
  char buf[24];
  // Cuts rather than rounds, so 999999999 ns shows as .999 and never has to carry into the
  // seconds.
  std::snprintf(buf, sizeof buf, ".%03ld", b.nanos / 1'000'000);
  out += buf;
  append_offset(out, b.offset);
  return out;
}

// The result points into the caller's text and copies nothing, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so texts of unequal size cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// The inverse of decode_utf8 without its checks: cp must already be a valid code point. Example:
// 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C library's Unicode case tables, read through a locale object so that the process's
// global locale stays untouched. Lower of upper puts the members of a folding orbit together
// (the long s and "s", the Kelvin sign and "k").
const std::ctype<wchar_t>* unicode_ctype() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Static because the facet lives only as long as some locale object holds it, and the
      // pointer to it is kept for all later calls.
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      return nullptr;  // no UTF-8 locale: ASCII folding only
    }
  }();
  return facet;
}

}  // namespace

std::string fold_case(std::string_view s) {
  const std::ctype<wchar_t>* ct = unicode_ctype();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    int cp = decode_utf8(s, i, len);
    if (cp < 0) {
      out += s[i];
    } else if (cp < 0x80 || ct == nullptr) {
      char c = s[i];
      if (len == 1 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (len == 1) out += c; else out.append(s.substr(i, len));
    } else {
      wchar_t w = ct->tolower(ct->toupper(static_cast<wchar_t>(cp)));
      append_utf8(out, static_cast<std::uint32_t>(w));
    }
    i += len;
  }
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
  // An ASCII match saves building two folded strings. Unequal sizes prove nothing here, since
  // folding can change the byte length: the long s takes two bytes and folds to a one-byte "s".
  if (a.size() == b.size() && iequals(a, b)) return true;
  return fold_case(a) == fold_case(b);
}

}  // namespace corvanta
