#pragma once
// Small helpers shared by the administration and public handlers: the list of modes, the
// permission names of an identity, the reading of a decimal and of a listen address's port.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::auth {
struct Identity;
}

namespace corvanta::web {

struct modeOption {
  std::string_view Value;  // the mode key
  std::string_view Label;  // shown for it (equal to the key)
};

// The seven modes in the order the pages and the summaries visit them.
inline constexpr std::array<modeOption, 7> adminModeOptions = {{
    {"dstar", "dstar"},
    {"dmr", "dmr"},
    {"m17", "m17"},
    {"nxdn", "nxdn"},
    {"p25", "p25"},
    {"ysf", "ysf"},
    {"qelb", "qelb"},
}};

// The identity's permission names, each trimmed, empty ones dropped, every name once, in the
// order of first appearance (not sorted). No identity gives an empty list.
std::vector<std::string> uniquePermissionNames(const auth::Identity* identity);

// Whether some element of `names`, trimmed, equals `name` trimmed (case-sensitive); an empty
// name gives false.
bool hasPermissionName(const std::vector<std::string>& names, std::string_view name);

// An optional sign and decimal digits (leading zeros included) within the 64-bit range,
// nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view s);

// The port after the last colon of a trimmed address: digits with at most one sign, 1..65535.
std::optional<int> parseUDPPort(std::string_view address);
// That port, or 0 when there is none.
int parsePortOrZero(std::string_view address);

}  // namespace corvanta::web
