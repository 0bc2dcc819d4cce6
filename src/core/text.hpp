#pragma once
// Text forms shared by every component: quoted values in messages and the three time forms.

#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace corvanta {

// A value quoted the way messages show it (comments write such a part of a message as
// "\"<value>\"", a wrapped error as "<cause>"): double quotes, backslash escapes for
// quotes, backslashes and control characters, printable UTF-8 kept as it is, and each byte
// that is not valid UTF-8 written as \xNN.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// Local time, RFC 3339 with up to nine fractional digits (trailing zeros dropped, no dot
// when the fraction is zero) and the local offset ("Z" when the offset is zero).
// The form of runtime and supervisor records.
std::string format_local_time(WallTime t);

// UTC, whole seconds, ending in "Z": the form of every time the web side computes.
std::string format_utc_seconds(WallTime t);

// Local time with exactly three fractional digits: the log's "time".
std::string format_log_time(WallTime t);

// Trims ASCII whitespace (blank, tab, CR, LF, VT, FF) from both ends.
std::string_view trim(std::string_view s);
std::string to_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

// Unicode simple case folding, code point by code point (bytes that are not valid UTF-8 are kept
// as they are): "Ærø", "ærø" and "ÆRØ" fold alike. For names that users type, where ASCII-only
// folding would leave "Øst" and "øst" as two instances.
std::string fold_case(std::string_view s);
bool equal_fold(std::string_view a, std::string_view b);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len, or returns -1 with
// len = 1 for a byte that does not start a valid sequence.
int decode_utf8(std::string_view s, std::size_t i, std::size_t& len);

// Where the first byte lies that decode_utf8, walking s from its start sequence by sequence,
// finds no valid sequence at; s.size() when s is valid UTF-8 throughout. Runs of ASCII go eight
// bytes at a time: for request bodies of a MiB that are checked before they are parsed.
std::size_t valid_utf8_prefix(std::string_view s);

}  // namespace corvanta
