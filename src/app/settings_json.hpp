#pragma once
// Decoding a settings document into a mode's settings record, the way every mode's update
// reads its body: the record starts empty (not at the defaults), each member of the document
// goes to the field of the same key (an exact match first, else one that differs only in
// letter case), later members overwrite earlier ones, unknown members are ignored and a null
// member leaves its field as it is. A member of the wrong JSON type, or a number outside its
// field's range (negative, fractional, too large), makes the whole document undecodable.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace corvanta::app {

inline constexpr std::string_view kInvalidConfigJSON = "invalid config JSON";

// One field of a record: its JSON key and how a value is stored into it (false: the value does
// not fit the field). The referenced field must outlive the decoding call.
struct SettingsField {
  std::string_view key;
  std::function<bool(const nlohmann::ordered_json&)> assign;
};

SettingsField TextField(std::string_view key, std::string& out);
SettingsField BoolField(std::string_view key, bool& out);
SettingsField UInt32Field(std::string_view key, std::uint32_t& out);
SettingsField UInt16Field(std::string_view key, std::uint16_t& out);
SettingsField Int64Field(std::string_view key, std::int64_t& out);
SettingsField TextListField(std::string_view key, std::vector<std::string>& out);

// A JSON object (or null, which decodes to nothing) into the fields; anything else, or any
// member that does not fit its field, fails with "invalid config JSON".
Status DecodeSettings(const nlohmann::ordered_json& document, std::initializer_list<SettingsField> fields);

}  // namespace corvanta::app
