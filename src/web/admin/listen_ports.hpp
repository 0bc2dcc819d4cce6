#pragma once
// Listen ports and designators that instances hold, for the checks of instance creation and
// settings update. A port is an integer 1..65535 compared by number only (the host plays no
// part); UDP listeners (every single-socket mode, QELB UDP and DTLS) and TCP listeners (QELB
// TCP, TLS, WebSocket, secure WebSocket) are searched apart, so a UDP and a TCP port with the
// same number never conflict. The web listeners of this process are in neither search.
//
// The searches read the application afresh (stored settings of every instance, then the
// runtime views) and stop at the first hit, whose owner label they report ("dmr/main",
// "qelb/hub (tls)", ...). They never fail: what cannot be read or decoded is passed over. They
// take no lock; a caller that must act on a result atomically serialises itself.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "web/helpers.hpp"  // parseUDPPort, which every check reads ports with
#include "web/runtime_controller.hpp"

namespace corvanta::web {

// The owner label of the first UDP (respectively TCP) listener that holds the port, or nullopt.
std::optional<std::string> findInUseUDPPort(RuntimeController& rt, int port);
std::optional<std::string> findInUseTCPPort(RuntimeController& rt, int port);

// The settings member that holds the one UDP listener of a mode ("listen_addr", D-STAR's
// "dextra_listen", M17's "listen_port") and the suffix of its owner label ("" or " (dextra)");
// nullopt for a mode with more listeners (QELB) or an unknown key.
struct SettingsListener {
  std::string_view member;
  std::string_view label_suffix;
};
std::optional<SettingsListener> singleUDPListener(std::string_view mode);

// The port that a member of a settings object names, as the searches read it: M17's
// `listen_port` number as it is, an address through parseUDPPort; nullopt when the member is
// absent, of another type or holds no port from 1 to 65535.
std::optional<int> settingsPort(const SettingsJSON& settings, std::string_view member);

// "dmr/main", "dstar/north (dextra)": what the searches report as the owner of a listener.
std::string ownerLabel(std::string_view mode, std::string_view name, std::string_view suffix);

// D-STAR reflector designator: 1 to 4 bytes of A-Z and 0-9.
Status validateDStarDesignator(std::string_view designator);
// The owner ("dstar/<name>") of the designator, trimmed and upper-cased, among the D-STAR
// instances; "decode dstar config for <name>: <cause>" when an instance's settings do not decode.
Result<std::optional<std::string>> findInUseDStarDesignator(RuntimeController& rt, std::string_view designator);

// YSF designator: exactly 5 digits. Room name: 1 to 13 bytes of A-Z and 0-9.
Status validateYSFDesignator(std::string_view designator);
Status validateYSFRoomName(std::string_view room_name);
// The owner ("ysf/<name>") of the trimmed designator, compared byte for byte; never fails.
std::optional<std::string> findInUseYSFDesignator(RuntimeController& rt, std::string_view designator);

}  // namespace corvanta::web
