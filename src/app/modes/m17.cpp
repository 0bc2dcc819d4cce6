/*
 * Moves M17 settings between a settings document, a stored row, the settings record and the
 * runtime's Config. The rules live in normalizeM17Config alone; reading a stored row runs through
 * it too and falls back on defaults built from the instance name. The other conversions take the
 * record as it stands, so it should be normalised before it is stored or run. The reflector
 * callsign is computed from the designator each time it is needed.
 */
#include "app/modes/m17.hpp"

#include <algorithm>

#include "app/designator_rules.hpp"
#include "app/settings_json.hpp"
#include "core/text.hpp"
#include "modes/m17/proto.hpp"

namespace corvanta::app {

namespace {

constexpr std::int64_t kDefaultPort = 17000;
constexpr std::string_view kAliasPrefix = "m17-";

// Lower-case letters are refused, so the text must be upper-cased first. A blank is refused too,
// although the rules accept one inside a designator.
bool designator_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == '.';
}

}  // namespace

std::string defaultM17Designator(std::string_view instance) {
  std::string out;
  for (char c : upperTrimmed(instance)) {
    if (designator_character(c)) out.push_back(c);
    if (out.size() == 5) break;
  }
  // The loop stops at five characters, so this only pads and never cuts: "a-b_c" loses its
  // underscore, becomes "A-BC" and ends as "A-BCA".
  out.resize(5, 'A');
  return out;
}

M17InstanceConfig defaultM17ConfigForInstance(std::string_view instance) {
  M17InstanceConfig c;
  c.reflector_designator = defaultM17Designator(instance);
  c.listen_port = kDefaultPort;
  c.modules_enabled = allModuleLetters();
  return c;
}

std::string m17ReflectorCallsign(std::string_view designator) { return "COR" + upperTrimmed(designator); }

std::string m17ListenAddr(std::int64_t port) { return "0.0.0.0:" + std::to_string(port); }

Result<M17InstanceConfig> normalizeM17Config(const M17InstanceConfig& in) {
  M17InstanceConfig c;
  c.reflector_designator = upperTrimmed(in.reflector_designator);
  if (c.reflector_designator.empty() || c.reflector_designator.size() > 5) {
    return fail("reflector_designator must be 1 to 5 characters");
  }
  for (char ch : c.reflector_designator) {
    if (!m17::isCallsignCharacter(ch)) {
      return fail("reflector_designator contains unsupported character " + quotedByte(static_cast<unsigned char>(ch)));
    }
  }
  // The port is held in 64 bits, so 70000 arrives here as 70000 and is refused; a 16-bit field
  // would have wrapped it to 4464.
  if (in.listen_port < 1 || in.listen_port > 65535) return fail("listen_port must be between 1 and 65535");
  c.listen_port = in.listen_port;
  if (in.modules_enabled.empty()) return fail("modules_enabled must contain at least one module");
  for (const std::string& m : in.modules_enabled) {
    std::string u = upperTrimmed(m);
    if (u.size() != 1 || u[0] < 'A' || u[0] > 'Z') return fail("modules_enabled contains invalid module " + quote(m));
    // Repeats are looked for after upper-casing, so "b", "A", "B" leaves "B", "A", which the sort
    // below turns into "A", "B".
    if (std::find(c.modules_enabled.begin(), c.modules_enabled.end(), u) == c.modules_enabled.end()) {
      c.modules_enabled.push_back(std::move(u));
    }
  }
  // A fixed order lets two records with the same modules compare equal, whatever order they were
  // entered in.
  std::sort(c.modules_enabled.begin(), c.modules_enabled.end());
  c.public_endpoint = std::string(trim(in.public_endpoint));
  return c;
}

M17InstanceConfig m17ConfigFromRecord(const storage::M17InstanceConfigRecord& r) {
  M17InstanceConfig stored;
  stored.reflector_designator = r.reflector_designator;
  stored.listen_port = r.listen_port;
  stored.public_endpoint = r.public_endpoint;
  stored.modules_enabled = r.modules_enabled;
  auto normalized = normalizeM17Config(stored);
  // One broken field discards the whole row: a row named alpha with port 0 comes back as ALPHA on
  // port 17000, its own endpoint and modules gone.
  return normalized ? *normalized : defaultM17ConfigForInstance(r.instance);
}

storage::M17InstanceConfigRecord m17RecordFromConfig(std::string_view instance, const M17InstanceConfig& c) {
  storage::M17InstanceConfigRecord r;
  r.instance = std::string(instance);
  r.reflector_designator = c.reflector_designator;
  r.listen_port = c.listen_port;
  r.public_endpoint = c.public_endpoint;
  r.modules_enabled = c.modules_enabled;
  return r;
}

m17::Config m17RuntimeConfigFromInstance(const M17InstanceConfig& c) {
  // The values go in by position, so their order must follow that of m17::Config.
  return m17::Config{m17ListenAddr(c.listen_port), m17ReflectorCallsign(c.reflector_designator), c.modules_enabled};
}

namespace {

const SettingsDocument<M17InstanceConfig>& m17Document() {
  using C = M17InstanceConfig;
  // Built once, on the first call, and shared by encoding and decoding; a new field needs its key
  // here to appear in either.
  static const SettingsDocument<C> document{
      {"reflector_designator", &C::reflector_designator},
      {"listen_port", &C::listen_port},
      {"public_endpoint", &C::public_endpoint},
      {"modules_enabled", &C::modules_enabled},
  };
  return document;
}

}  // namespace

SettingsJSON encodeM17Config(const M17InstanceConfig& c) {
  SettingsJSON j = m17Document().Encode(c);
  j["reflector_callsign"] = m17ReflectorCallsign(c.reflector_designator);
  return j;
}

Result<M17InstanceConfig> decodeM17Config(const SettingsJSON& document) { return m17Document().Decode(document); }

NameMatch m17InstanceAliasMatch(std::string_view stored, std::string_view request) {
  return MatchInstanceAlias(stored, kAliasPrefix, request);
}

bool m17InstanceAliasMatches(std::string_view stored, std::string_view lowered_request) {
  return m17InstanceAliasMatch(stored, lowered_request) != NameMatch::none;
}

}  // namespace corvanta::app
