#include "auth/permission.hpp"

#include "core/text.hpp"

namespace corvanta::auth {

namespace {

// Lower-cased and trimmed, without allocating when the text is already in that form (the
// common case for grants read from the store, which runs on every guarded request).
class Folded {
 public:
  explicit Folded(std::string_view s) : view_(trim(s)) {
    for (char c : view_) {
      if (c >= 'A' && c <= 'Z') {
        owned_ = to_lower(view_);
        view_ = owned_;
        break;
      }
    }
  }
  Folded(const Folded&) = delete;
  Folded& operator=(const Folded&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};

}  // namespace

bool GrantSatisfies(const PermissionGrant& grant, std::string_view permission, std::string_view mode,
                    std::string_view instance) {
  Folded perm(grant.permission);
  if (perm.view() != permission) return false;
  Folded type(grant.scope_type);
  Folded value(grant.scope_value);
  const std::string_view v = value.view();
  if (type.view() == kScopeGlobal) return v == "*" || v.empty();
  if (type.view() == kScopeMode) return !mode.empty() && (v == "*" || v == mode);
  // An instance grant names the instance alone, so it covers that name in every mode.
  if (type.view() == kScopeInstance) return !instance.empty() && (v == "*" || v == instance);
  return false;
}

bool RBACEvaluator::HasPermission(const std::vector<PermissionGrant>& grants, std::string_view permission,
                                  const Scope& scope) const {
  Folded perm(permission);
  if (perm.view().empty()) return false;
  Folded mode(scope.mode);
  Folded instance(scope.instance);
  for (const PermissionGrant& g : grants) {
    if (GrantSatisfies(g, perm.view(), mode.view(), instance.view())) return true;
  }
  return false;
}

}  // namespace corvanta::auth
