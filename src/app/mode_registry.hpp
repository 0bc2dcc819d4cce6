#pragma once
// ModeRegistry: the modes built into this process, one adapter per mode key. Each mode is in
// it through one registration line in app/modes.cpp (RegisterModes), which names the mode's
// traits from its settings file; the application object asks the registry for a mode by key,
// or for every registered mode in the order of the place that asks (frame/mode_keys.hpp: the
// shutdown order, the metrics order, ...). A mode key without a registration is a mode that is
// not built in yet: its lifecycle and settings calls fail with "unsupported mode \"<mode>\""
// (the key through `quote`), its read
// models are empty and its counters zero.
//
// Built once by the application object, before any other thread exists; read-only afterwards,
// so it takes no lock of its own. The adapters use the application's ModeContext.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/mode_adapter.hpp"
#include "app/mode_instances.hpp"
#include "modes/frame/mode_keys.hpp"

namespace corvanta::app {

class ModeRegistry {
 public:
  explicit ModeRegistry(ModeContext& ctx) : ctx_(ctx) {}
  ModeRegistry(const ModeRegistry&) = delete;
  ModeRegistry& operator=(const ModeRegistry&) = delete;

  // The one registration of a mode: `Mode` is its traits type (see mode_instances.hpp).
  template <class Mode>
  void add() {
    static_assert(frame::IsModeKey(Mode::kKey), "a mode's key must be one of frame::kModes");
    adapters_.insert_or_assign(std::string(Mode::kKey), std::make_unique<ModeInstances<Mode>>(ctx_));
  }

  // The adapter of an exact (lower-case, trimmed) mode key, or nullptr.
  ModeAdapter* find(std::string_view key) const;
  // The registered adapters in `order`; keys without a registration are left out.
  std::vector<ModeAdapter*> in(frame::ModeOrder order) const;

 private:
  ModeContext& ctx_;
  std::map<std::string, std::unique_ptr<ModeAdapter>, std::less<>> adapters_;
};

// Registers every mode built into the process (app/modes.cpp).
void RegisterModes(ModeRegistry& registry);

}  // namespace corvanta::app
