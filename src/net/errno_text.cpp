/*
 * Gives strerror's text for an errno value with a leading ASCII capital lowered.
 */
#include "net/errno_text.hpp"

#include <cstring>

namespace corvanta::net {

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace corvanta::net
