#pragma once
// The two text forms in which the database holds times, and the lenient reader of both.
//
// Written by SQLite (CURRENT_TIMESTAMP): "2026-03-01 17:04:05", UTC, whole seconds.
// Written by the store (a bound time, only the session expiry): the UTC time as
// "2026-03-01 17:04:05.25 +0000 UTC" (fraction only when not zero, trailing zeros removed).

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace corvanta::storage {

// The store's own form, always in UTC.
std::string FormatStoredTime(WallTime t);

// Reads a stored time text, trying in order: the store's own form (anything from an "m="
// after the first character on ignored, blanks trimmed); then, after removing one trailing
// "Z", "YYYY-MM-DD HH:MM:SS±hh:mm", the same with "T", "YYYY-MM-DD HH:MM:SS", the same with
// "T" (seconds may carry up to nine fractional digits), "YYYY-MM-DD HH:MM", the same with
// "T", "YYYY-MM-DD". Texts without an offset are UTC. Anything else: an error naming the text.
Result<WallTime> ParseStoredTime(std::string_view text);

}  // namespace corvanta::storage
