/*
 * Turns wall-clock times into the text kept in the database and reads such text back. Writing
 * splits the time since the epoch into calendar fields and a nanosecond remainder. Reading moves a
 * cursor over the text and fills a record of calendar fields, which one shared function checks and
 * converts to a time. The store's own form is tried first, then a table of looser shapes in order;
 * each attempt starts with a fresh cursor and record, so a failed one leaves nothing behind.
 */
#include "storage/time_text.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include "core/text.hpp"

namespace corvanta::storage {

namespace {

using namespace std::chrono;

// A cursor over the text; every reader advances only on success.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n decimal digits.
  std::optional<int> digits(int n) {
    // Tested before any character is read, so the loop cannot run past the end of the text.
    if (i + static_cast<std::size_t>(n) > s.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    return v;
  }
  // "." and 1 to 9 digits, as nanoseconds; 0 when there is no point.
  std::optional<std::int64_t> fraction() {
    if (!lit('.')) return 0;
    std::int64_t ns = 0;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // A tenth digit is refused, not rounded away.
      if (n == 9) return std::nullopt;
      ns = ns * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    // Scales by the missing places: ".25" gives ns = 25 and n = 2, and seven multiplications by
    // ten make 250000000.
    for (int k = n; k < 9; ++k) ns *= 10;
    return ns;
  }
};

struct Civil {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::int64_t ns = 0;
  int offset_seconds = 0;  // east of UTC
};

std::optional<WallTime> to_time(const Civil& c) {
  year_month_day ymd{year(c.y), month(static_cast<unsigned>(c.mo)), day(static_cast<unsigned>(c.d))};
  // The readers check digit counts only, so the ranges are checked here: 2026-02-30 fails ok(),
  // and a leap second written as 60 is refused.
  if (!ymd.ok() || c.h > 23 || c.mi > 59 || c.sec > 59) return std::nullopt;
  // Whole seconds first: a four-digit year can lie outside what the nanosecond clock holds
  // (about 1678 to 2262), and such a text is refused rather than overflowing into a wrong time.
  sys_seconds secs = sys_days(ymd) + hours(c.h) + minutes(c.mi) + seconds(c.sec) - seconds(c.offset_seconds);
  // The second held back at each end leaves room for the fraction, which is below one second, to
  // be added without overflow.
  constexpr auto kLimit = duration_cast<seconds>(WallTime::duration::max()) - seconds(1);
  if (secs.time_since_epoch() > kLimit || secs.time_since_epoch() < -kLimit) return std::nullopt;
  return WallTime(duration_cast<WallTime::duration>(secs.time_since_epoch()) +
                  duration_cast<WallTime::duration>(nanoseconds(c.ns)));
}

// The fields are stored only once all three parts are read; whether they form a real date is left
// to to_time.
bool read_date(Cursor& c, Civil& out) {
  auto y = c.digits(4);
  if (!y || !c.lit('-')) return false;
  auto mo = c.digits(2);
  if (!mo || !c.lit('-')) return false;
  auto d = c.digits(2);
  if (!d) return false;
  out.y = *y;
  out.mo = *mo;
  out.d = *d;
  return true;
}

bool read_hm(Cursor& c, Civil& out) {
  auto h = c.digits(2);
  if (!h || !c.lit(':')) return false;
  auto mi = c.digits(2);
  if (!mi) return false;
  out.h = *h;
  out.mi = *mi;
  return true;
}

bool read_seconds(Cursor& c, Civil& out) {
  if (!c.lit(':')) return false;
  auto sec = c.digits(2);
  if (!sec) return false;
  // Without a point this holds 0, not an empty optional, so only a malformed fraction fails here.
  auto ns = c.fraction();
  if (!ns) return false;
  out.sec = *sec;
  out.ns = *ns;
  return true;
}

// The store's own form: "YYYY-MM-DD HH:MM:SS[.f] ±hhmm ZONE".
std::optional<WallTime> parse_own_form(std::string_view s) {
  Cursor c{s};
  Civil v;
  if (!read_date(c, v) || !c.lit(' ') || !read_hm(c, v) || !read_seconds(c, v) || !c.lit(' ')) return std::nullopt;
  int sign = c.lit('+') ? 1 : (c.lit('-') ? -1 : 0);
  if (sign == 0) return std::nullopt;
  auto oh = c.digits(2);
  // The minutes are read only if the hours were, so the one test of om covers both.
  auto om = oh ? c.digits(2) : std::nullopt;
  if (!om || !c.lit(' ')) return std::nullopt;
  // The zone abbreviation: letters (and the digits/signs of numeric abbreviations such as
  // "+03"); its meaning is carried by the numeric offset before it.
  if (c.done()) return std::nullopt;
  for (; !c.done(); ++c.i) {
    char ch = s[c.i];
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-';
    if (!ok) return std::nullopt;
  }
  // "+0130" gives 5400, which to_time subtracts: 12:00 at that offset is 10:30 UTC.
  v.offset_seconds = sign * (*oh * 3600 + *om * 60);
  return to_time(v);
}

enum class Sep { blank, t };
enum class Shape { seconds_offset, seconds, minutes, date };

std::optional<WallTime> parse_shape(std::string_view s, Shape shape, Sep sep) {
  Cursor c{s};
  Civil v;
  if (!read_date(c, v)) return std::nullopt;
  if (shape != Shape::date) {
    if (!c.lit(sep == Sep::blank ? ' ' : 'T') || !read_hm(c, v)) return std::nullopt;
    if (shape != Shape::minutes && !read_seconds(c, v)) return std::nullopt;
    if (shape == Shape::seconds_offset) {
      int sign = c.lit('+') ? 1 : (c.lit('-') ? -1 : 0);
      if (sign == 0) return std::nullopt;
      auto oh = c.digits(2);
      if (!oh || !c.lit(':')) return std::nullopt;
      auto om = c.digits(2);
      if (!om) return std::nullopt;
      v.offset_seconds = sign * (*oh * 3600 + *om * 60);
    }
  }
  // A shape must use up the whole text: "2026-03-01 17:04:05" read as minutes leaves ":05" and is
  // refused.
  if (!c.done()) return std::nullopt;
  return to_time(v);
}

}  // namespace

std::string FormatStoredTime(WallTime t) {
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Rounds down, not toward zero, so the remainder is never negative: 0.25 s before the epoch
  // gives second -1 and frac 750000000, written as 23:59:59.75 of the day before.
  auto secs = floor<seconds>(sys_time<nanoseconds>(nanoseconds(ns_total)));
  auto frac = ns_total - duration_cast<nanoseconds>(secs.time_since_epoch()).count();
  auto day_point = floor<days>(secs);
  year_month_day ymd(day_point);
  hh_mm_ss hms(secs - day_point);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out(buf);
  // Padding to nine places keeps leading zeros: 50000000 becomes ".050000000", then ".05". As frac
  // is not zero, a nonzero digit stops the stripping.
  if (frac != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%09lld", static_cast<long long>(frac));
    std::string f(fb);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += " +0000 UTC";
  return out;
}

Result<WallTime> ParseStoredTime(std::string_view text) {
  std::string_view own = text;
  // The cut can leave a blank at the end, which the zone check would refuse; hence the trim before
  // parsing.
  if (auto m = text.find("m="); m != std::string_view::npos && m > 0) own = text.substr(0, m);
  if (auto t = parse_own_form(trim(own))) return *t;

  // Starts again from the full text, neither cut nor trimmed, so a blank at either end fails every
  // shape below.
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  static constexpr struct {
    Shape shape;
    Sep sep;
  } kForms[] = {
      {Shape::seconds_offset, Sep::blank}, {Shape::seconds_offset, Sep::t}, {Shape::seconds, Sep::blank},
      {Shape::seconds, Sep::t},            {Shape::minutes, Sep::blank},    {Shape::minutes, Sep::t},
      {Shape::date, Sep::blank},
  };
  for (const auto& f : kForms) {
    if (auto t = parse_shape(s, f.shape, f.sep)) return *t;
  }
  return fail("cannot parse " + quote(text) + " as a time");
}

}  // namespace corvanta::storage
