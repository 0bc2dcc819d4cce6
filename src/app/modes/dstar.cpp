/*
 * Converts and checks D-Star settings on their way between JSON document, stored row and listener
 * config. Normalising an update refuses a bad designator, an empty listen address or a module list
 * with nothing usable; reading a row applies the same tidying but refuses nothing. The callsign is
 * not stored: it is derived from the designator each time a document is encoded or a listener
 * config is made.
 */
#include "app/modes/dstar.hpp"

#include <algorithm>

#include "app/designator_rules.hpp"
#include "app/settings_json.hpp"
#include "core/text.hpp"

namespace corvanta::app {

std::vector<std::string> defaultDStarModules() { return allModuleLetters(); }

DStarInstanceConfig defaultDStarConfig() {
  DStarInstanceConfig c;
  c.reflector_designator = "KA";
  c.dextra_listen = "0.0.0.0:30001";
  c.modules_enabled = defaultDStarModules();
  return c;
}

// Entries that are not one letter A-Z are dropped without an error, and repeats are kept once: {"
// b", "A", "B", "7"} becomes {"A", "B"}.
std::vector<std::string> normalizeModulesEnabled(const std::vector<std::string>& modules) {
  std::vector<std::string> out;
  for (const std::string& m : modules) {
    std::string u = upperTrimmed(m);
    if (u.size() != 1 || u[0] < 'A' || u[0] > 'Z') continue;
    if (std::find(out.begin(), out.end(), u) != out.end()) continue;
    out.push_back(std::move(u));
  }
  // Sorted, so the same set of modules gives the same list whatever order it was entered in.
  std::sort(out.begin(), out.end());
  return out;
}

// Expects text already trimmed and upper-cased: "ka" is refused here.
Status validateDStarReflectorDesignator(std::string_view designator) {
  if (designator.empty() || designator.size() > 4) return fail("reflector_designator must be 1 to 4 characters");
  for (char ch : designator) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return fail("reflector_designator contains unsupported character " + quotedByte(c));
    }
  }
  return {};
}

// "KA" gives "CORKA"; a checked designator has at most 4 characters, so the result has at most 7.
std::string dstarReflectorCallsign(std::string_view designator) { return "COR" + upperTrimmed(designator); }

Result<DStarInstanceConfig> normalizeDStarConfig(const DStarInstanceConfig& in) {
  // Starts from an empty record, so a setting not copied below would be lost on each update.
  DStarInstanceConfig c;
  c.reflector_designator = upperTrimmed(in.reflector_designator);
  if (auto st = validateDStarReflectorDesignator(c.reflector_designator); !st) return fail(st.error());
  c.dextra_listen = std::string(trim(in.dextra_listen));
  if (c.dextra_listen.empty()) return fail("dextra_listen is required");
  c.modules_enabled = normalizeModulesEnabled(in.modules_enabled);
  if (c.modules_enabled.empty()) return fail("modules_enabled must contain at least one module");
  c.dextra_public_endpoint = std::string(trim(in.dextra_public_endpoint));
  return c;
}

DStarInstanceConfig dstarConfigFromRecord(const storage::DStarInstanceConfigRecord& r) {
  DStarInstanceConfig c;
  c.reflector_designator = upperTrimmed(r.reflector_designator);
  c.dextra_listen = std::string(trim(r.dextra_listen));
  c.dextra_public_endpoint = std::string(trim(r.dextra_public_endpoint));
  c.modules_enabled = normalizeModulesEnabled(r.modules_enabled);
  // Where an update would be refused, a row without a usable module falls back to the default
  // list.
  if (c.modules_enabled.empty()) c.modules_enabled = defaultDStarModules();
  return c;
}

storage::DStarInstanceConfigRecord dstarRecordFromConfig(std::string_view instance, const DStarInstanceConfig& c) {
  storage::DStarInstanceConfigRecord r;
  r.instance = std::string(instance);
  r.reflector_designator = c.reflector_designator;
  r.dextra_listen = c.dextra_listen;
  r.dextra_public_endpoint = c.dextra_public_endpoint;
  r.modules_enabled = c.modules_enabled;
  return r;
}

dstar::ListenerConfig dstarRuntimeConfigFromInstance(const DStarInstanceConfig& c) {
  // Only these two values reach the listener; the enabled modules and the public endpoint stay in
  // the settings.
  return dstar::ListenerConfig{c.dextra_listen, dstarReflectorCallsign(c.reflector_designator)};
}

namespace {

const SettingsDocument<DStarInstanceConfig>& dstarDocument() {
  using C = DStarInstanceConfig;
  static const SettingsDocument<C> document{
      {"reflector_designator", &C::reflector_designator},
      {"dextra_listen", &C::dextra_listen},
      {"dextra_public_endpoint", &C::dextra_public_endpoint},
      {"modules_enabled", &C::modules_enabled},
  };
  return document;
}

}  // namespace

SettingsJSON encodeDStarConfig(const DStarInstanceConfig& c) {
  SettingsJSON j = dstarDocument().Encode(c);
  // Set outside the field table because it is derived, not a member of the settings record.
  j["reflector_callsign"] = dstarReflectorCallsign(c.reflector_designator);
  return j;
}

Result<DStarInstanceConfig> decodeDStarConfig(const SettingsJSON& document) { return dstarDocument().Decode(document); }

}  // namespace corvanta::app
