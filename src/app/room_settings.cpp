/*
 * Converts the settings of the NXDN, P25 and YSF modes between JSON document, stored row and
 * in-memory record, and applies their rules. NXDN and P25 go through shared templates, with thin
 * named functions that fix the types; YSF has its own functions. Decoding checks JSON types and
 * number ranges only, so a decoded record still has to pass the matching normalize function before
 * its values obey the rules. The functions keep no state between calls.
 */
#include "app/room_settings.hpp"

#include "app/settings_json.hpp"
#include "core/text.hpp"
#include "modes/ysf/proto.hpp"

namespace corvanta::app {

namespace {

constexpr std::string_view kTalkgroupRange = "talkgroup must be between 1 and 65535";
constexpr std::string_view kListenRequired = "listen_addr is required";
// Both limits are compared with std::string::size(), so they count bytes: eight two-byte UTF-8
// characters take 16 bytes and exceed the description limit.
constexpr std::size_t kMaxRoomName = 13;
constexpr std::size_t kMaxDescription = 14;

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// Changes ASCII letters only and ignores the locale: 'k' is 107, and 107 - 97 + 65 gives 75, 'K'.
// Bytes of multi-byte characters pass through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The byte as the character of the same code point, in UTF-8, for the messages that name it.
std::string byte_as_character(unsigned char c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    // Two bytes cover 0x80 to 0xFF. For 0xE9 the top two bits give 0xC0 | 3 = 0xC3 and the low six
    // give 0x80 | 0x29 = 0xA9.
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

// NXDN and P25 share their record's shape and rules.
template <class Config>
Result<Config> normalizeTalkgroupConfig(const Config& in) {
  Config c;
  // The field is a 16-bit unsigned number, so its type already holds the upper bound and 0 is the
  // one value left to refuse.
  if (in.talkgroup == 0) return fail(std::string(kTalkgroupRange));
  c.talkgroup = in.talkgroup;
  c.listen_addr = trimmed(in.listen_addr);
  // Tested after trimming, so an address of spaces alone is refused as well.
  if (c.listen_addr.empty()) return fail(std::string(kListenRequired));
  c.public_endpoint = trimmed(in.public_endpoint);
  return c;
}

// Config appears only in the return type and cannot be deduced, so it comes first and callers name
// it; Record follows from the argument.
template <class Config, class Record>
Config talkgroupConfigFromRecord(const Record& r) {
  Config c;
  c.talkgroup = r.talkgroup;
  c.listen_addr = trimmed(r.listen_addr);
  c.public_endpoint = trimmed(r.public_endpoint);
  return c;
}

// The instance name comes from the caller because the config does not hold it. The texts are
// copied as they are, so any trimming must have happened before.
template <class Record, class Config>
Record talkgroupRecordFromConfig(std::string_view instance, const Config& c) {
  Record r;
  r.instance = std::string(instance);
  r.talkgroup = c.talkgroup;
  r.listen_addr = c.listen_addr;
  r.public_endpoint = c.public_endpoint;
  return r;
}

// The key names must stay equal to those in decodeTalkgroupConfig, or an encoded value would be
// ignored when read back.
template <class Config>
SettingsJSON encodeTalkgroupConfig(const Config& c) {
  SettingsJSON j = SettingsJSON::object();
  j["talkgroup"] = c.talkgroup;
  j["listen_addr"] = c.listen_addr;
  j["public_endpoint"] = c.public_endpoint;
  return j;
}

template <class Config>
Result<Config> decodeTalkgroupConfig(const SettingsJSON& document) {
  // The fields below refer to members of this record, so it must outlive the decoding call. A
  // document without a talkgroup leaves 0 here, which normalizeTalkgroupConfig then refuses.
  Config c;
  auto st = DecodeSettings(document, {
                                         UInt16Field("talkgroup", c.talkgroup),
                                         TextField("listen_addr", c.listen_addr),
                                         TextField("public_endpoint", c.public_endpoint),
                                     });
  if (!st) return fail(st.error());
  return c;
}

}  // namespace

NXDNInstanceConfig defaultNXDNConfig() { return NXDNInstanceConfig{61000, "0.0.0.0:41400", ""}; }
P25InstanceConfig defaultP25Config() { return P25InstanceConfig{61000, "0.0.0.0:41000", ""}; }

Result<NXDNInstanceConfig> normalizeNXDNConfig(const NXDNInstanceConfig& in) { return normalizeTalkgroupConfig(in); }
Result<P25InstanceConfig> normalizeP25Config(const P25InstanceConfig& in) { return normalizeTalkgroupConfig(in); }

NXDNInstanceConfig nxdnConfigFromRecord(const storage::NXDNInstanceConfigRecord& r) {
  return talkgroupConfigFromRecord<NXDNInstanceConfig>(r);
}
P25InstanceConfig p25ConfigFromRecord(const storage::P25InstanceConfigRecord& r) {
  return talkgroupConfigFromRecord<P25InstanceConfig>(r);
}
storage::NXDNInstanceConfigRecord nxdnRecordFromConfig(std::string_view instance, const NXDNInstanceConfig& c) {
  return talkgroupRecordFromConfig<storage::NXDNInstanceConfigRecord>(instance, c);
}
storage::P25InstanceConfigRecord p25RecordFromConfig(std::string_view instance, const P25InstanceConfig& c) {
  return talkgroupRecordFromConfig<storage::P25InstanceConfigRecord>(instance, c);
}

SettingsJSON encodeNXDNConfig(const NXDNInstanceConfig& c) { return encodeTalkgroupConfig(c); }
SettingsJSON encodeP25Config(const P25InstanceConfig& c) { return encodeTalkgroupConfig(c); }
Result<NXDNInstanceConfig> decodeNXDNConfig(const SettingsJSON& d) { return decodeTalkgroupConfig<NXDNInstanceConfig>(d); }
Result<P25InstanceConfig> decodeP25Config(const SettingsJSON& d) { return decodeTalkgroupConfig<P25InstanceConfig>(d); }

// Filled by position into five string members, so the order here must follow the struct.
YSFInstanceConfig defaultYSFConfig() { return YSFInstanceConfig{"12345", "CORKA", "Corvanta", "0.0.0.0:42000", ""}; }

Status validateYSFRoomName(std::string_view name) {
  // The length test also catches the empty name, which the loop below would let through.
  if (name.empty() || name.size() > kMaxRoomName) return fail("room_name must be 1 to 13 characters");
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      // Names a single byte, not a whole character: for a UTF-8 "É" (0xC3 0x89) the message shows
      // the character U+00C3.
      return fail("room_name contains unsupported character " + quote(byte_as_character(c)));
    }
  }
  return {};
}

Result<YSFInstanceConfig> normalizeYSFConfig(const YSFInstanceConfig& in) {
  YSFInstanceConfig c;
  c.designator = trimmed(in.designator);
  if (!ysf::isFiveDigitDesignator(c.designator)) return fail("designator must be exactly 5 digits");
  c.room_name = upper(trim(in.room_name));
  // The validator neither trims nor changes case, so it must be given the cleaned name; its
  // message is passed on unchanged.
  if (auto st = validateYSFRoomName(c.room_name); !st) return fail(st.error());
  c.description = trimmed(in.description);
  if (c.description.size() > kMaxDescription) return fail("description must be at most 14 characters");
  c.listen_addr = trimmed(in.listen_addr);
  if (c.listen_addr.empty()) return fail(std::string(kListenRequired));
  c.public_endpoint = trimmed(in.public_endpoint);
  return c;
}

// Has no failure path, so a row that breaks the rules still loads with its values cleaned.
YSFInstanceConfig ysfConfigFromRecord(const storage::YSFInstanceConfigRecord& r) {
  YSFInstanceConfig c;
  c.designator = trimmed(r.designator);
  c.room_name = upper(trim(r.room_name));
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

SettingsJSON encodeYSFConfig(const YSFInstanceConfig& c) {
  SettingsJSON j = SettingsJSON::object();
  j["designator"] = c.designator;
  j["room_name"] = c.room_name;
  j["description"] = c.description;
  j["listen_addr"] = c.listen_addr;
  j["public_endpoint"] = c.public_endpoint;
  return j;
}

// Members missing from the document stay empty strings; normalizeYSFConfig later refuses an empty
// designator, room name or listen address, but accepts an empty description or endpoint.
Result<YSFInstanceConfig> decodeYSFConfig(const SettingsJSON& document) {
  YSFInstanceConfig c;
  auto st = DecodeSettings(document, {
                                         TextField("designator", c.designator),
                                         TextField("room_name", c.room_name),
                                         TextField("description", c.description),
                                         TextField("listen_addr", c.listen_addr),
                                         TextField("public_endpoint", c.public_endpoint),
                                     });
  if (!st) return fail(st.error());
  return c;
}

}  // namespace corvanta::app
