/*
 * Matches the members of a JSON document to a list of fields and stores each value through its
 * field's assign function. The field factories return closures that refer to the caller's
 * variable, test the value first and write only when it fits. DecodeSettings does the matching and
 * merges the outcomes into one status.
 */
#include "app/settings_json.hpp"

#include <limits>

#include "core/text.hpp"

namespace corvanta::app {

namespace {

using json = nlohmann::ordered_json;

template <class U>
SettingsField unsigned_field(std::string_view key, U& out) {
  return {key, [&out](const json& v) {
            // A whole number that is not negative fits, whichever way the document holds it:
            // parsed text gives an unsigned value, a document built from a signed variable a
            // signed one. A negative number or any fraction never fits.
            if (!v.is_number_integer()) return false;
            // Tested while the value is still read as signed, since the conversion below would
            // turn -1 into 18446744073709551615.
            if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return false;
            auto n = v.get<std::uint64_t>();
            // For a 16-bit field 65535 passes and 65536 is refused; the cast alone would wrap it
            // to 0.
            if (n > std::numeric_limits<U>::max()) return false;
            out = static_cast<U>(n);
            return true;
          }};
}

}  // namespace

SettingsField TextField(std::string_view key, std::string& out) {
  return {key, [&out](const json& v) {
            if (!v.is_string()) return false;
            out = v.get<std::string>();
            return true;
          }};
}

SettingsField BoolField(std::string_view key, bool& out) {
  return {key, [&out](const json& v) {
            if (!v.is_boolean()) return false;
            out = v.get<bool>();
            return true;
          }};
}

SettingsField UInt32Field(std::string_view key, std::uint32_t& out) { return unsigned_field(key, out); }
SettingsField UInt16Field(std::string_view key, std::uint16_t& out) { return unsigned_field(key, out); }

SettingsField Int64Field(std::string_view key, std::int64_t& out) {
  return {key, [&out](const json& v) {
            // is_number_integer is true for unsigned values too, so the second test singles out
            // the signed ones, which fit as they are.
            if (v.is_number_integer() && !v.is_number_unsigned()) {
              out = v.get<std::int64_t>();
              return true;
            }
            if (v.is_number_unsigned()) {
              auto n = v.get<std::uint64_t>();
              if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
              out = static_cast<std::int64_t>(n);
              return true;
            }
            return false;
          }};
}

SettingsField TextListField(std::string_view key, std::vector<std::string>& out) {
  return {key, [&out](const json& v) {
            if (!v.is_array()) return false;
            // Gathered apart, so an item that is not a string leaves the caller's list untouched.
            std::vector<std::string> items;
            items.reserve(v.size());
            for (const json& item : v) {
              if (!item.is_string()) return false;
              items.push_back(item.get<std::string>());
            }
            out = std::move(items);
            return true;
          }};
}

Status DecodeSettings(const json& document, std::span<const SettingsField> fields) {
  if (document.is_null()) return {};
  if (!document.is_object()) return fail(std::string(kInvalidConfigJSON));
  // A misfit does not end the loop and later members are still stored, so a failed call can leave
  // the record partly filled.
  bool ok = true;
  for (const auto& [key, value] : document.items()) {
    const SettingsField* target = nullptr;
    for (const SettingsField& f : fields) {
      if (f.key == key) {
        target = &f;
        break;
      }
    }
    // Runs only when no key matched exactly. With {"talkgroup": 5, "TALKGROUP": 7} both members
    // reach one field and 7 remains.
    if (target == nullptr) {
      for (const SettingsField& f : fields) {
        if (iequals(f.key, key)) {
          target = &f;
          break;
        }
      }
    }
    // Null is skipped before assign, whose type tests would refuse it.
    if (target == nullptr || value.is_null()) continue;
    if (!target->assign(value)) ok = false;
  }
  if (!ok) return fail(std::string(kInvalidConfigJSON));
  return {};
}

}  // namespace corvanta::app
