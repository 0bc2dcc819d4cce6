/*
 * Compares the trimmed secret with each listed value, ignoring letter case: " ChangeMe " fails and
 * the message quotes changeme, while "changeme1" passes.
 */
#include "config/weak_secret.hpp"

#include <string>

#include "core/text.hpp"

namespace corvanta::config {

Status IsWeakSecret(std::string_view value) {
  std::string_view v = trim(value);
  if (v.empty()) return {};
  for (std::string_view entry : kWeakSecrets) {
    if (iequals(v, entry)) {
      return fail("must not use the known weak default value " + quote(entry));
    }
  }
  return {};
}

}  // namespace corvanta::config
