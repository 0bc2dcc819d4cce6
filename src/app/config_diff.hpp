#pragma once
// The audit summary of a settings update: which top-level keys changed, never their values.

#include <optional>
#include <string>

#include "app/mode_adapter.hpp"

namespace corvanta::app {

// `previous` is the settings read before the update (absent, or not an object, when that read
// failed: every key of `next` then counts as changed). A key changed when it is only in one
// of the two objects or its values differ (deep comparison; numbers compared as doubles, so 7
// equals 7.0). Gives "config updated" when `next` is not an object, "no fields changed", or
// "changed_fields=" and the changed keys in byte order joined by commas.
std::string diffConfigFields(const std::optional<SettingsJSON>& previous, const SettingsJSON& next);

}  // namespace corvanta::app
