#include "web/helpers.hpp"

#include <algorithm>

#include "auth/identity.hpp"
#include "core/text.hpp"

namespace corvanta::web {

std::vector<std::string> uniquePermissionNames(const auth::Identity* identity) {
  std::vector<std::string> names;
  if (identity == nullptr) return names;
  for (const auto& grant : identity->permissions) {
    std::string_view name = trim(grant.permission);
    if (name.empty()) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.emplace_back(name);
  }
  return names;
}

bool hasPermissionName(const std::vector<std::string>& names, std::string_view name) {
  name = trim(name);
  if (name.empty()) return false;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return trim(n) == name; });
}

}  // namespace corvanta::web
