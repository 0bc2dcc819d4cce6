#pragma once
// The two per-mode reads of the RuntimeController, by mode key: the runtime views of a mode as
// mode-independent records, and an instance's settings document. A mode that is not
// registered gives no views and "unsupported mode %q".

#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "web/runtime_controller.hpp"

namespace corvanta::web {

struct ModeView;

std::vector<ModeView> ReadModeViews(RuntimeController& rt, const Deadline& deadline, std::string_view mode);
Result<SettingsJSON> ReadModeSettings(RuntimeController& rt, const Deadline& deadline, std::string_view mode,
                                      std::string_view instance);

}  // namespace corvanta::web
