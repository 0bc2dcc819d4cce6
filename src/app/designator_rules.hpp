#pragma once
// Small text rules that the modes' settings share: the ASCII upper case they compare designators,
// names and modules in, how a refused byte is shown in a message, and the full module list.

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::app {

// The text with its ASCII letters upper-cased.
std::string upper(std::string_view text);

// The text trimmed (ASCII white space).
std::string trimmed(std::string_view text);

// The text trimmed (ASCII white space) and its ASCII letters upper-cased.
std::string upperTrimmed(std::string_view text);

// One byte as the character with that code, in double quotes with backslash escapes: 'a' gives
// "a", 0xC3 gives "Ã". Each byte of a multi-byte character is judged and shown by itself.
std::string quotedByte(unsigned char c);

// The 26 one-letter texts "A" to "Z", in order: every module.
std::vector<std::string> allModuleLetters();

}  // namespace corvanta::app
