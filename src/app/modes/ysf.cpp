/*
 * Carries YSF settings between the JSON document, the stored row and the checked record. A
 * submitted document goes through decodeYSFConfig, which looks only at JSON types, and then needs
 * normalizeYSFConfig, which applies the rules and returns a cleaned copy. A stored row takes
 * ysfConfigFromRecord instead, which cleans the texts but refuses nothing.
 */
#include "app/modes/ysf.hpp"

#include "app/designator_rules.hpp"
#include "app/settings_json.hpp"
#include "core/text.hpp"
#include "modes/ysf/proto.hpp"

namespace corvanta::app {

namespace {

constexpr std::size_t kMaxRoomName = 13;
constexpr std::size_t kMaxDescription = 14;

}  // namespace

// The values reach the members by position and all five are strings, so reordering
// YSFInstanceConfig would misplace them without a compile error.
YSFInstanceConfig defaultYSFConfig() { return YSFInstanceConfig{"12345", "CORKA", "Corvanta", "0.0.0.0:42000", ""}; }

Status validateYSFRoomName(std::string_view name) {
  if (name.empty() || name.size() > kMaxRoomName) return fail("room_name must be 1 to 13 characters");
  for (char ch : name) {
    // Keeps a byte such as 0xC3 at 195 instead of a negative number where char is signed.
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return fail("room_name contains unsupported character " + quotedByte(c));
    }
  }
  return {};
}

Result<YSFInstanceConfig> normalizeYSFConfig(const YSFInstanceConfig& in) {
  YSFInstanceConfig c;
  c.designator = trimmed(in.designator);
  if (!ysf::isFiveDigitDesignator(c.designator)) return fail("designator must be exactly 5 digits");
  // Upper-casing precedes the check, so " corka " is accepted as CORKA.
  c.room_name = upperTrimmed(in.room_name);
  if (auto st = validateYSFRoomName(c.room_name); !st) return fail(st.error());
  c.description = trimmed(in.description);
  if (c.description.size() > kMaxDescription) return fail("description must be at most 14 characters");
  c.listen_addr = trimmed(in.listen_addr);
  if (c.listen_addr.empty()) return fail("listen_addr is required");
  c.public_endpoint = trimmed(in.public_endpoint);
  return c;
}

YSFInstanceConfig ysfConfigFromRecord(const storage::YSFInstanceConfigRecord& r) {
  YSFInstanceConfig c;
  c.designator = trimmed(r.designator);
  c.room_name = upperTrimmed(r.room_name);
  c.description = trimmed(r.description);
  c.listen_addr = trimmed(r.listen_addr);
  c.public_endpoint = trimmed(r.public_endpoint);
  return c;
}

storage::YSFInstanceConfigRecord ysfRecordFromConfig(std::string_view instance, const YSFInstanceConfig& c) {
  storage::YSFInstanceConfigRecord r;
  r.instance = std::string(instance);
  r.designator = c.designator;
  r.room_name = c.room_name;
  r.description = c.description;
  r.listen_addr = c.listen_addr;
  r.public_endpoint = c.public_endpoint;
  return r;
}

namespace {

const SettingsDocument<YSFInstanceConfig>& ysfDocument() {
  using C = YSFInstanceConfig;
  // Built once, on the first call; the member pointers let one table serve both reading a record
  // and filling it.
  static const SettingsDocument<C> document{
      {"designator", &C::designator},
      {"room_name", &C::room_name},
      {"description", &C::description},
      {"listen_addr", &C::listen_addr},
      {"public_endpoint", &C::public_endpoint},
  };
  return document;
}

}  // namespace

SettingsJSON encodeYSFConfig(const YSFInstanceConfig& c) { return ysfDocument().Encode(c); }

Result<YSFInstanceConfig> decodeYSFConfig(const SettingsJSON& document) { return ysfDocument().Decode(document); }

}  // namespace corvanta::app
