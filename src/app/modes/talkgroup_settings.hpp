#pragma once
// What the NXDN and P25 settings share: a record of a talk group, a listen address and a public
// endpoint, with the same rules, JSON keys and row mapping. Each mode's settings file
// (app/modes/nxdn.hpp, app/modes/p25.hpp) instantiates these for its own record types.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/mode_adapter.hpp"
#include "app/settings_json.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace corvanta::app::talkgroup_settings {

inline constexpr std::string_view kTalkgroupRange = "talkgroup must be between 1 and 65535";
inline constexpr std::string_view kListenRequired = "listen_addr is required";

// In order: the talk group not 0, listen_addr trimmed and not empty, public_endpoint trimmed.
template <class Config>
Result<Config> Normalize(const Config& in) {
  Config c;
  if (in.talkgroup == 0) return fail(std::string(kTalkgroupRange));
  c.talkgroup = in.talkgroup;
  c.listen_addr = std::string(trim(in.listen_addr));
  if (c.listen_addr.empty()) return fail(std::string(kListenRequired));
  c.public_endpoint = std::string(trim(in.public_endpoint));
  return c;
}

// A stored row: the talk group as stored, the texts trimmed; not validated.
template <class Config, class Record>
Config FromRecord(const Record& r) {
  Config c;
  c.talkgroup = r.talkgroup;
  c.listen_addr = std::string(trim(r.listen_addr));
  c.public_endpoint = std::string(trim(r.public_endpoint));
  return c;
}

template <class Record, class Config>
Record ToRecord(std::string_view instance, const Config& c) {
  Record r;
  r.instance = std::string(instance);
  r.talkgroup = c.talkgroup;
  r.listen_addr = c.listen_addr;
  r.public_endpoint = c.public_endpoint;
  return r;
}

// talkgroup, listen_addr, public_endpoint.
template <class Config>
const SettingsDocument<Config>& Document() {
  static const SettingsDocument<Config> document{
      {"talkgroup", &Config::talkgroup},
      {"listen_addr", &Config::listen_addr},
      {"public_endpoint", &Config::public_endpoint},
  };
  return document;
}

template <class Config>
SettingsJSON Encode(const Config& c) {
  return Document<Config>().Encode(c);
}

// Into an empty record; a talk group outside 0..65535 does not decode.
template <class Config>
Result<Config> Decode(const SettingsJSON& document) {
  return Document<Config>().Decode(document);
}

}  // namespace corvanta::app::talkgroup_settings
