/*
 * Finds which instance already holds a port or designator, and checks the form of designators and
 * room names. Constant tables list, for each mode, the keys that hold its listeners; one pair of
 * search functions walks them for UDP and for TCP. A port is looked up in the stored settings
 * first and in the runtime views second, and the first hit becomes the owner label. Designator
 * searches read the stored settings of a single mode. Nothing is cached, so each call asks the
 * controller again.
 */
#include "web/admin/listen_ports.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/text.hpp"
#include "modes/frame/mode_keys.hpp"
#include "web/admin/instances.hpp"
#include "web/helpers.hpp"
#include "web/instance_lookup.hpp"

namespace corvanta::web {

namespace {

// A member of one of the searches: where a port sits in the stored settings and in the
// runtime view, and the label that names its owner.
struct Listener {
  // Empty in the runtime-only table, just as runtime_key is empty in the stored-only one; each
  // search reads only its own key.
  std::string_view settings_key;  // in the settings JSON
  std::string_view runtime_key;   // in the runtime snapshot's listen addresses
  std::string_view label_suffix;  // "" or " (tls)", ...
};

// One mode with its listeners. The array has a fixed size so that the tables can be constexpr;
// only the first count members are filled, and loops must stop there.
struct ModeListeners {
  std::string_view mode;
  std::array<Listener, 4> members;
  std::size_t count;
};

// The stored settings of each mode, by the member holding its UDP port. M17 stores a number.
constexpr ModeListeners kUDPStored[] = {
    {"m17", {{{"listen_port", "", ""}}}, 1},
    {"dstar", {{{"dextra_listen", "", " (dextra)"}}}, 1},
    {"dmr", {{{"listen_addr", "", ""}}}, 1},
    {"ysf", {{{"listen_addr", "", ""}}}, 1},
    {"nxdn", {{{"listen_addr", "", ""}}}, 1},
    {"p25", {{{"listen_addr", "", ""}}}, 1},
    {"qelb", {{{"udp_listen_addr", "", " (udp)"}, {"dtls_listen_addr", "", " (dtls)"}}}, 2},
};

// The runtime views after the stored settings, in the order whose first hit names the owner.
constexpr ModeListeners kUDPRuntime[] = {
    {"m17", {{{"", "listen_addr", ""}}}, 1},
    {"dmr", {{{"", "listen_addr", ""}}}, 1},
    {"nxdn", {{{"", "listen_addr", ""}}}, 1},
    {"p25", {{{"", "listen_addr", ""}}}, 1},
    {"ysf", {{{"", "listen_addr", ""}}}, 1},
    {"qelb", {{{"", "udp_listen", " (udp)"}, {"", "dtls_listen", " (dtls)"}}}, 2},
    {"dstar", {{{"", "dextra_listen", " (dextra)"}}}, 1},
};

// Both keys are filled in here because this one entry is given to the stored and to the runtime
// search.
constexpr ModeListeners kTCP = {
    "qelb",
    {{{"tcp_listen_addr", "tcp_listen", " (tcp)"},
      {"tls_listen_addr", "tls_listen", " (tls)"},
      {"ws_listen_addr", "ws_listen", " (ws)"},
      {"wss_listen_addr", "wss_listen", " (wss)"}}},
    4};

// Joins the parts into "mode/name" plus suffix, for example "qelb/hub (tls)".
std::string label(std::string_view mode, std::string_view name, std::string_view suffix) {
  std::string s(mode);
  s.append("/").append(name).append(suffix);
  return s;
}

// The port a stored member holds: M17's number as it is, the others' address through the
// parser. A member of another type holds none.
std::optional<int> stored_port(const SettingsJSON& settings, std::string_view key) {
  auto it = settings.find(std::string(key));
  if (it == settings.end()) return std::nullopt;
  if (key == "listen_port") {
    if (!it->is_number_integer()) return std::nullopt;
    // Clamping comes before the narrowing to int, which could otherwise turn a huge number into a
    // real port: 4294967376 would wrap to 80, but is held at 1048576, which is no port.
    return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -1, 1 << 20));
  }
  if (!it->is_string()) return std::nullopt;
  return parseUDPPort(it->get_ref<const std::string&>());
}

// Goes through the instances in the controller's order, finds the table entry of each one's mode
// and compares its stored ports. An instance whose mode is not in the table is passed over.
std::optional<std::string> search_stored(RuntimeController& rt, std::span<const ModeListeners> modes, int port) {
  for (const InstanceSnapshot& s : rt.ListInstances(Deadline::none())) {
    std::string_view name = trim(s.instance);
    if (name.empty()) continue;
    std::string mode = to_lower(s.mode);
    for (const ModeListeners& m : modes) {
      if (m.mode != mode) continue;
      auto settings = rt.GetInstanceConfig(Deadline::none(), m.mode, name);
      // This leaves the table loop only; the search goes on with the next instance.
      if (!settings || !settings->is_object()) break;
      // A member of the wrong type makes the whole document undecodable: none of its ports count.
      bool decodes = true;
      for (std::size_t i = 0; i < m.count; ++i) {
        auto it = settings->find(std::string(m.members[i].settings_key));
        // An absent or null member is simply unset and does not spoil the document.
        if (it == settings->end() || it->is_null()) continue;
        bool ok = m.members[i].settings_key == "listen_port" ? it->is_number() : it->is_string();
        if (!ok) decodes = false;
      }
      if (!decodes) break;
      for (std::size_t i = 0; i < m.count; ++i) {
        // An empty optional equals no integer, so a member without a port can never match.
        if (stored_port(*settings, m.members[i].settings_key) == port) {
          return label(m.mode, name, m.members[i].label_suffix);
        }
      }
      // A mode occurs once in a table, so the entries after it need no look.
      break;
    }
  }
  return std::nullopt;
}

// Here the table order is the outer loop, so when two modes show the same port, the mode listed
// first is named as owner.
std::optional<std::string> search_runtime(RuntimeController& rt, std::span<const ModeListeners> modes, int port) {
  for (const ModeListeners& m : modes) {
    for (const auto& view : rt.ListModeInstances(Deadline::none(), m.mode)) {
      for (std::size_t i = 0; i < m.count; ++i) {
        if (parseUDPPort(view.runtime.listen_address(m.members[i].runtime_key)) == port) {
          return label(m.mode, view.instance, m.members[i].label_suffix);
        }
      }
    }
  }
  return std::nullopt;
}

// Plain ASCII ranges, so the result does not depend on the locale. The unsigned parameter keeps
// bytes from 0x80 up out of both ranges.
bool upper_or_digit(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The byte as the character of that code, quoted ("\"!\"", "\"é\"" for 0xE9).
std::string quoted_byte(unsigned char b) {
  std::string s;
  if (b < 0x80) {
    s += static_cast<char>(b);
  } else {
    // Codes from 0x80 up become two UTF-8 bytes, which keeps the message valid text: 0xE9 gives
    // 0xC3 0xA9.
    s += static_cast<char>(0xC0 | (b >> 6));
    s += static_cast<char>(0x80 | (b & 0x3F));
  }
  return quote(s);
}

}  // namespace

// The returned views point into the constant table, so they stay valid for the life of the
// program.
std::optional<SettingsListener> singleUDPListener(std::string_view mode) {
  for (const ModeListeners& m : kUDPStored) {
    if (m.mode == mode && m.count == 1) return SettingsListener{m.members[0].settings_key, m.members[0].label_suffix};
  }
  return std::nullopt;
}

std::optional<int> settingsPort(const SettingsJSON& settings, std::string_view member) {
  if (!settings.is_object()) return std::nullopt;
  auto port = stored_port(settings, member);
  // The range test also drops the limits that the clamp in stored_port can return, -1 and 1048576.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return port;
}

std::string ownerLabel(std::string_view mode, std::string_view name, std::string_view suffix) {
  return label(mode, name, suffix);
}

// When settings and runtime both show the port, the stored settings name the owner; the runtime
// views add ports that only a live instance reports.
std::optional<std::string> findInUseUDPPort(RuntimeController& rt, int port) {
  if (auto owner = search_stored(rt, kUDPStored, port)) return owner;
  return search_runtime(rt, kUDPRuntime, port);
}

std::optional<std::string> findInUseTCPPort(RuntimeController& rt, int port) {
  // A span of length one over the single entry lets TCP use the same search code as the UDP
  // tables.
  std::span<const ModeListeners> tcp(&kTCP, 1);
  if (auto owner = search_stored(rt, tcp, port)) return owner;
  return search_runtime(rt, tcp, port);
}

Status validateDStarDesignator(std::string_view designator) {
  if (designator.empty() || designator.size() > 4) return fail("reflector_designator must be 1 to 4 characters");
  for (char c : designator) {
    auto b = static_cast<unsigned char>(c);
    if (!upper_or_digit(b)) return fail("reflector_designator contains unsupported character " + quoted_byte(b));
  }
  return {};
}

// Unlike the port searches this one can fail: settings of the wrong shape end it with an error,
// since a duplicate could hide there. Settings that cannot be fetched are still skipped.
Result<std::optional<std::string>> findInUseDStarDesignator(RuntimeController& rt, std::string_view designator) {
  const std::string key = upperASCII(trim(designator));
  // Without this return an empty key would match each instance that has no designator stored.
  if (key.empty()) return std::optional<std::string>();
  for (const auto& listed : listModeInstances(rt, *findInstanceMode("dstar"))) {
    std::string_view name = trim(listed.view.instance);
    if (name.empty()) continue;
    auto settings = rt.GetInstanceConfig(Deadline::none(), "dstar", name);
    if (!settings) continue;
    std::string stored;
    if (settings->is_object()) {
      auto it = settings->find("reflector_designator");
      if (it != settings->end() && !it->is_null()) {
        if (!it->is_string()) {
          return fail("decode dstar config for " + std::string(name) + ": json: cannot unmarshal " +
                      std::string(it->type_name()) + " into field reflector_designator");
        }
        stored = it->get<std::string>();
      }
    } else if (!settings->is_null()) {
      return fail("decode dstar config for " + std::string(name) + ": json: cannot unmarshal " +
                  std::string(settings->type_name()) + " into an object");
    }
    // Null settings or an unset designator leave the stored text empty, which cannot equal the
    // non-empty key. Both sides are trimmed and upper-cased, so "ab1" collides with "AB1".
    if (upperASCII(trim(stored)) == key) return std::optional<std::string>("dstar/" + std::string(name));
  }
  return std::optional<std::string>();
}

Status validateYSFDesignator(std::string_view designator) {
  bool ok = designator.size() == 5;
  // Digits are tested one by one instead of converting to a number, so leading zeros are kept:
  // "00042" is a valid designator.
  for (char c : designator) ok = ok && c >= '0' && c <= '9';
  if (!ok) return fail("designator must be exactly 5 digits");
  return {};
}

// Lower-case letters are refused here, so callers upper-case the name first.
Status validateYSFRoomName(std::string_view room_name) {
  if (room_name.empty() || room_name.size() > 13) return fail("room_name must be 1 to 13 characters");
  for (char c : room_name) {
    auto b = static_cast<unsigned char>(c);
    if (!upper_or_digit(b)) return fail("room_name contains unsupported character " + quoted_byte(b));
  }
  return {};
}

std::optional<std::string> findInUseYSFDesignator(RuntimeController& rt, std::string_view designator) {
  const std::string_view key = trim(designator);
  for (const auto& listed : listModeInstances(rt, *findInstanceMode("ysf"))) {
    std::string_view name = trim(listed.view.instance);
    auto settings = rt.GetInstanceConfig(Deadline::none(), "ysf", name);
    if (!settings || !settings->is_object()) continue;
    auto it = settings->find("designator");
    if (it == settings->end() || !it->is_string()) continue;
    // Compared as text after trimming both sides. Missing or non-text designators were passed over
    // above.
    if (trim(it->get_ref<const std::string&>()) == key) return "ysf/" + listed.view.instance;
  }
  return std::nullopt;
}

}  // namespace corvanta::web
