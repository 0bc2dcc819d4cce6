#pragma once
// How every public view names modes, instances and states, links to the detail resources of
// other views, and writes its two time forms. Free functions without state; none of them fails.

#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"

namespace corvanta::web {

// The mode lower-cased and trimmed.
std::string publicModeKey(std::string_view mode);
// The mode key, or "unknown" when that is empty (`mode_value` of list entries).
std::string publicModeValue(std::string_view mode);
// The mode key upper-cased, or "UNKNOWN" when empty.
std::string publicModeLabel(std::string_view mode);
// The name trimmed (letter case kept), or "(unnamed)" when that is empty.
std::string publicDisplayName(std::string_view instance);

// Keys every per-instance map of the public views: mode key, one 0 byte, the name's form under
// the rule of instance names (InstanceNameKey). Names that are one name share a key.
std::string publicInstanceKey(std::string_view mode, std::string_view instance);

// One path segment: ASCII letters and digits and - _ . ~ $ & + : = @ kept, every other byte as
// %XX with upper-case hexadecimal digits ("a/b" gives "a%2Fb", a blank "%20").
std::string escapePathSegment(std::string_view segment);
// "/api/public/v1/instances/<mode key>/<name trimmed>", both segments escaped.
std::string publicAPIInstancePath(std::string_view mode, std::string_view instance);
// The same below "/api/public/v1/liveness/".
std::string publicAPILivenessPath(std::string_view mode, std::string_view instance);

// The found name trimmed, and whether the request must be redirected to it: only when it is
// not empty and is not the same name as the requested one (SameInstanceName).
std::pair<std::string, bool> canonicalizeInstance(std::string_view requested, std::string_view found);

// "failed" gives "err", "running" "ok", any other text "warn" (compared exactly).
std::string_view publicStateClass(std::string_view state);

// Time form 1: UTC, whole seconds, "Z" (2026-03-01T09:05:07Z).
std::string publicTimeText(WallTime t);
// Time form 2 of the last-heard timestamp: "2026-03-01 09:05:07 UTC".
std::string publicHeardTimeText(WallTime t);

}  // namespace corvanta::web
