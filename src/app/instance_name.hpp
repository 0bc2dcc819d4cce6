#pragma once
// The rule for a reflector's `name` setting (DMR, QELB): the value comes in already trimmed and
// upper-cased; its bytes must spell 1 to 32 characters of blank, A-Z, 0-9, '-', '_', '.', '/'.

#include <string_view>

#include "core/error.hpp"

namespace corvanta::app {

// "<key> must be 1 to 32 characters" for a length (in bytes) of 0 or above 32;
// "<key> contains unsupported character \"<c>\"" for the first other byte, shown as the
// character of that code point.
Status validateInstanceName(std::string_view key, std::string_view value);

}  // namespace corvanta::app
