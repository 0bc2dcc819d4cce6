#pragma once
// The bootstrap configuration: the process-wide settings that must be known before the store
// is opened. Read once at start from one TOML file and handed whole to the application object;
// nothing rereads or writes it. Everything about instances lives in the database instead.
//
// Values are kept exactly as written: trimming and normalising is the consumers' business (the
// web servers trim origins and the runtime name, the store normalises the database URL).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvanta::config {

// [runtime]
struct RuntimeConfig {
  std::string name;  // display name shown by the web servers
};

// [logging]
struct LoggingConfig {
  std::string level;   // minimum level word, read by logging::parseLevel
  std::string format;  // "text" or anything else for JSON, read by logging::parseFormat
};

// [database]
struct DatabaseConfig {
  std::string url;  // "sqlite://<path>" or "file:..."; required
};

// [admin] and [metrics]
struct HTTPConfig {
  bool enabled = false;
  std::string listen;  // host:port; may be empty only while the listener is disabled
};

// [public_api]. The origin list and the rate limit are handed to both web servers, which apply
// them on the public listener only.
struct PublicAPIConfig {
  bool enabled = false;
  std::string listen;
  std::vector<std::string> cors_allowed_origins;  // "*" allows any origin
  std::int64_t rate_limit_per_minute = 0;         // per client; 0 switches the limit off
  std::int64_t rate_limit_burst = 0;
};

struct Config {
  RuntimeConfig runtime;
  LoggingConfig logging;
  DatabaseConfig database;
  HTTPConfig admin;
  HTTPConfig metrics;
  PublicAPIConfig public_api;

  // The first broken rule, checked in a fixed order, as its bare message.
  Status Validate() const;
};

// The built-in record every file is decoded over.
Config defaultConfig();

// Reads the whole file, decodes it over the defaults and validates the result.
//   - unreadable file:           "read config \"<path>\": <system reason>"
//   - bad TOML or a value of the wrong type for its key: "decode config \"<path>\": <reason>"
//   - a broken rule:             Validate's message, unwrapped
// Keys and sections the record does not know are ignored; a list in the file replaces the
// default list whole. No partial configuration is ever returned.
Result<Config> Load(const std::filesystem::path& path);

// Decodes TOML text over the defaults without validating. `source` is the name quoted in the
// error ("decode config \"<source>\": <reason>"), the path when the text came from a file.
Result<Config> Decode(std::string_view toml_text, std::string_view source);

}  // namespace corvanta::config
