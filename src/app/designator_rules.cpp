/*
 * Stateless helpers that work byte by byte; upper-casing tests the a-z range directly, so the
 * locale plays no part and bytes of multi-byte characters pass unchanged.
 */
#include "app/designator_rules.hpp"

#include "core/text.hpp"

namespace corvanta::app {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

std::string upperTrimmed(std::string_view text) { return upper(trim(text)); }

std::string quotedByte(unsigned char c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    // Two-byte UTF-8: 0xC3 puts its top two bits in 0xC3 and its low six in 0x83.
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return quote(s);
}

std::vector<std::string> allModuleLetters() {
  std::vector<std::string> out;
  out.reserve(26);
  for (char c = 'A'; c <= 'Z'; ++c) out.emplace_back(1, c);
  return out;
}

}  // namespace corvanta::app
