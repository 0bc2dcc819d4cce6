/*
 * Checks the length first, then scans the bytes against a fixed set and fails at the first one
 * outside it.
 */
#include "app/instance_name.hpp"

#include <string>

#include "core/text.hpp"

namespace corvanta::app {

namespace {

bool allowed(unsigned char c) {
  return c == ' ' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '/';
}

// The byte as the character of the same code point, in UTF-8.
std::string byte_as_character(unsigned char c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    // Splits the byte into two and six bits: 0xE9 becomes 0xC3 0xA9.
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

}  // namespace

Status validateInstanceName(std::string_view key, std::string_view value) {
  if (value.empty() || value.size() > 32) return fail(std::string(key) + " must be 1 to 32 characters");
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // A multi-byte letter is refused at its lead byte: "É" (0xC3 0x89) is reported as "Ã".
    if (!allowed(c)) return fail(std::string(key) + " contains unsupported character " + quote(byte_as_character(c)));
  }
  return {};
}

}  // namespace corvanta::app
