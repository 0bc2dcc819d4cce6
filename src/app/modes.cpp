// The modes built into the process: one include of the mode's settings file and one
// registration line per mode (docs/architecture.md, "Adding a mode").

#include "app/mode_registry.hpp"
#include "app/modes/dmr.hpp"

namespace corvanta::app {

void RegisterModes(ModeRegistry& registry) {
  registry.add<DMRMode>();
}

}  // namespace corvanta::app
