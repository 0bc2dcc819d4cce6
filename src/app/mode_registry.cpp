/*
 * Looks adapters up by mode key: find returns a borrowed pointer the registry still owns, and in
 * keeps the caller's key order.
 */
#include "app/mode_registry.hpp"

namespace corvanta::app {

ModeAdapter* ModeRegistry::find(std::string_view key) const {
  auto it = adapters_.find(key);
  return it == adapters_.end() ? nullptr : it->second.get();
}

std::vector<ModeAdapter*> ModeRegistry::in(frame::ModeOrder order) const {
  std::vector<ModeAdapter*> out;
  for (std::string_view key : order) {
    if (ModeAdapter* a = find(key)) out.push_back(a);
  }
  return out;
}

}  // namespace corvanta::app
