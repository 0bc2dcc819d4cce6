/*
 * Moves one DMR settings record between the JSON document, the stored row and the runtime's
 * Config. A document is decoded and then normalised before it becomes a row, so refusals happen on
 * that path only. A stored row is tidied on the way back but not checked, and defaults skip both
 * steps, so the conversion to the runtime's Config has to cope with values the rules would refuse.
 */
#include "app/modes/dmr.hpp"

#include "app/designator_rules.hpp"
#include "app/instance_name.hpp"
#include "app/settings_json.hpp"
#include "config/weak_secret.hpp"
#include "core/text.hpp"

namespace corvanta::app {

DMRInstanceConfig defaultDMRConfig() {
  DMRInstanceConfig c;
  c.listen_addr = "0.0.0.0:62031";
  c.name = "CORKA";
  c.talk_tg = 7;
  c.module_command_base = 64000;
  c.unlink_command = 64000;
  c.status_command = 65000;
  c.user_control = true;
  // assign(1, 'A') rather than = "A": GCC 12 reports a false -Wrestrict overlap for a
  // one-character literal assigned to a string in optimised builds (GCC bug 105651).
  c.default_module.assign(1, 'A');
  return c;
}

// Works on a copy, so the four numbers and user_control pass through as given and only the texts
// are rewritten.
Result<DMRInstanceConfig> normalizeDMRConfig(const DMRInstanceConfig& in) {
  DMRInstanceConfig c = in;
  c.listen_addr = std::string(trim(in.listen_addr));
  if (c.listen_addr.empty()) return fail("listen_addr is required");
  // Upper-cased before the check, so validateInstanceName sees the form that is kept: " corka " is
  // checked as "CORKA".
  c.name = upper(trim(in.name));
  if (c.name.empty()) return fail("name is required");
  if (auto st = validateInstanceName("name", c.name); !st) return fail(st.error());
  if (c.talk_tg == 0) return fail("talk_tg must be greater than zero");
  if (c.module_command_base == 0) return fail("module_command_base must be greater than zero");
  if (c.unlink_command == 0) return fail("unlink_command must be greater than zero");
  if (c.status_command == 0) return fail("status_command must be greater than zero");
  c.password = std::string(trim(in.password));
  if (c.password.empty()) return fail("password is required");
  // A success status means the password is accepted; on failure the check's own text is appended,
  // so it has to read on after "password ".
  if (auto st = config::IsWeakSecret(c.password); !st) return fail("password " + st.error().message());
  c.default_module = upper(trim(in.default_module));
  if (c.default_module.empty()) return fail("default_module is required");
  // Tested after trimming and upper-casing: " b " passes as "B", while "AB" and "7" are refused.
  if (c.default_module.size() != 1 || c.default_module[0] < 'A' || c.default_module[0] > 'Z') {
    return fail("default_module must be a single letter A-Z");
  }
  c.public_endpoint = std::string(trim(in.public_endpoint));
  return c;
}

DMRInstanceConfig dmrConfigFromRecord(const storage::DMRInstanceConfigRecord& r) {
  DMRInstanceConfig c;
  c.listen_addr = std::string(trim(r.listen_addr));
  c.public_endpoint = std::string(trim(r.public_endpoint));
  c.name = upper(trim(r.name));
  c.talk_tg = r.talk_tg;
  c.module_command_base = r.module_command_base;
  c.unlink_command = r.unlink_command;
  c.status_command = r.status_command;
  c.user_control = r.user_control;
  // Copied untrimmed, unlike the texts around it; a row written after normalisation already holds
  // the trimmed password.
  c.password = r.password;
  c.default_module = upper(trim(r.default_module));
  return c;
}

storage::DMRInstanceConfigRecord dmrRecordFromConfig(std::string_view instance, const DMRInstanceConfig& c) {
  storage::DMRInstanceConfigRecord r;
  // The row is keyed by the instance name, which is separate from the name setting.
  r.instance = std::string(instance);
  r.listen_addr = c.listen_addr;
  r.public_endpoint = c.public_endpoint;
  r.name = c.name;
  r.talk_tg = c.talk_tg;
  r.module_command_base = c.module_command_base;
  r.unlink_command = c.unlink_command;
  r.status_command = c.status_command;
  r.user_control = c.user_control;
  r.password = c.password;
  r.default_module = c.default_module;
  return r;
}

dmr::Config dmrRuntimeConfigFromInstance(const DMRInstanceConfig& c) {
  dmr::Config r;
  r.listen_addr = c.listen_addr;
  r.name = c.name;
  r.talk_tg = c.talk_tg;
  r.module_command_base = c.module_command_base;
  r.unlink_command = c.unlink_command;
  r.status_command = c.status_command;
  r.user_control = c.user_control;
  r.password = c.password;
  const std::string module = upper(c.default_module);
  // Rows are not validated, so the text may be empty or longer here: "ab" gives 'A'.
  r.default_module = module.empty() ? 0 : module[0];
  return r;
}

namespace {

const SettingsDocument<DMRInstanceConfig>& dmrDocument() {
  using C = DMRInstanceConfig;
  // Encode and Decode share this table; a new setting needs an entry here as well as a line in
  // both record conversions.
  static const SettingsDocument<C> document{
      {"listen_addr", &C::listen_addr},
      {"public_endpoint", &C::public_endpoint},
      {"name", &C::name},
      {"talk_tg", &C::talk_tg},
      {"module_command_base", &C::module_command_base},
      {"unlink_command", &C::unlink_command},
      {"status_command", &C::status_command},
      {"user_control", &C::user_control},
      {"password", &C::password},
      {"default_module", &C::default_module},
  };
  return document;
}

}  // namespace

SettingsJSON encodeDMRConfig(const DMRInstanceConfig& c) { return dmrDocument().Encode(c); }

Result<DMRInstanceConfig> decodeDMRConfig(const SettingsJSON& document) { return dmrDocument().Decode(document); }

}  // namespace corvanta::app
