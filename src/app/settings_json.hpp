#pragma once
// Decoding a settings document into a mode's settings record, the way every mode's update
// reads its body: the record starts empty (not at the defaults), each member of the document
// goes to the field of the same key (an exact match first, else one that differs only in
// letter case), later members overwrite earlier ones, unknown members are ignored and a null
// member leaves its field as it is. A member of the wrong JSON type, or a number outside its
// field's range (negative, fractional, too large), makes the whole document undecodable.
//
// A mode states its document once, as a SettingsDocument: the keys in order and the member of
// its settings record each one holds. Encoding and decoding both follow that one list.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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

// The field of the member's type.
inline SettingsField FieldOf(std::string_view key, std::string& out) { return TextField(key, out); }
inline SettingsField FieldOf(std::string_view key, bool& out) { return BoolField(key, out); }
inline SettingsField FieldOf(std::string_view key, std::uint32_t& out) { return UInt32Field(key, out); }
inline SettingsField FieldOf(std::string_view key, std::uint16_t& out) { return UInt16Field(key, out); }
inline SettingsField FieldOf(std::string_view key, std::int64_t& out) { return Int64Field(key, out); }
inline SettingsField FieldOf(std::string_view key, std::vector<std::string>& out) { return TextListField(key, out); }

// A JSON object (or null, which decodes to nothing) into the fields; anything else, or any
// member that does not fit its field, fails with "invalid config JSON".
Status DecodeSettings(const nlohmann::ordered_json& document, std::span<const SettingsField> fields);

// A mode's settings document: its keys in order, each with the member of `Settings` it holds.
template <class Settings>
class SettingsDocument {
 public:
  using Member = std::variant<std::string Settings::*, bool Settings::*, std::uint32_t Settings::*,
                              std::uint16_t Settings::*, std::int64_t Settings::*,
                              std::vector<std::string> Settings::*>;
  struct Key {
    std::string_view key;
    Member member;
  };

  SettingsDocument(std::initializer_list<Key> keys) : keys_(keys) {}

  const std::vector<Key>& keys() const { return keys_; }

  // Every key, in order, with the member's value (texts as they are, secrets too).
  nlohmann::ordered_json Encode(const Settings& s) const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const Key& k : keys_) std::visit([&](auto member) { j[std::string(k.key)] = s.*member; }, k.member);
    return j;
  }

  // A document into an empty record, by the rules above ("invalid config JSON").
  Result<Settings> Decode(const nlohmann::ordered_json& document) const {
    Settings s;
    std::vector<SettingsField> fields;
    fields.reserve(keys_.size());
    for (const Key& k : keys_) {
      fields.push_back(std::visit([&](auto member) { return FieldOf(k.key, s.*member); }, k.member));
    }
    if (auto st = DecodeSettings(document, fields); !st) return fail(st.error());
    return s;
  }

 private:
  std::vector<Key> keys_;
};

}  // namespace corvanta::app
