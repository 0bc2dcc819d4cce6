// The modes built into the process: one include of the mode's settings file and one
// registration line per mode (docs/architecture.md, "Adding a mode").

#include "app/mode_registry.hpp"
#include "app/modes/dmr.hpp"
#include "app/modes/dstar.hpp"
#include "app/modes/m17.hpp"
#include "app/modes/nxdn.hpp"
#include "app/modes/p25.hpp"
#include "app/modes/qelb.hpp"
#include "app/modes/ysf.hpp"

namespace corvanta::app {

void RegisterModes(ModeRegistry& registry) {
  registry.add<DMRMode>();
  registry.add<DStarMode>();
  registry.add<M17Mode>();
  registry.add<NXDNMode>();
  registry.add<P25Mode>();
  registry.add<YSFMode>();
  registry.add<QELBMode>();
}

}  // namespace corvanta::app
