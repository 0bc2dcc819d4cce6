/*
 * Builds the startup configuration from TOML text in three stages: fetch the bytes, lay the keys
 * that are present over the built-in defaults, then check the merged record. Load runs all three,
 * while Decode stops before the check, so its caller holds a record whose rules are still
 * untested. Small typed readers pull single keys out of the parsed tree and write straight into
 * the record's fields. Errors travel as Status or Result values, and exceptions from the TOML
 * parser are turned into that form too.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <toml++/toml.h>

#include "config/cors_origin.hpp"
#include "core/text.hpp"

namespace corvanta::config {

// database.url gets no value here, so this record does not pass Validate by itself: a file must
// supply at least that key.
Config defaultConfig() {
  Config c;
  c.runtime.name = "Corvanta Runtime";
  c.logging.level = "info";
  c.logging.format = "json";
  c.admin = HTTPConfig{true, "127.0.0.1:8080"};
  c.metrics = HTTPConfig{true, "127.0.0.1:9090"};
  c.public_api.enabled = true;
  c.public_api.listen = "127.0.0.1:8081";
  c.public_api.rate_limit_per_minute = 120;
  c.public_api.rate_limit_burst = 20;
  return c;
}

Status Config::Validate() const {
  if (database.url.empty()) return fail("database.url is required");
  if (admin.enabled && admin.listen.empty()) {
    return fail("admin.listen is required when admin.enabled is true");
  }
  if (public_api.enabled && public_api.listen.empty()) {
    return fail("public_api.listen is required when public_api.enabled is true");
  }
  if (metrics.enabled && metrics.listen.empty()) {
    return fail("metrics.listen is required when metrics.enabled is true");
  }
  if (public_api.rate_limit_per_minute < 0) {
    return fail("public_api.rate_limit_per_minute must not be negative");
  }
  if (public_api.rate_limit_burst < 0) return fail("public_api.rate_limit_burst must not be negative");
  // Both numbers are known to be non-negative by now. A rate of 120 with a burst of 0 is refused,
  // while 0 with 0 passes because the limit is off.
  if (public_api.rate_limit_per_minute > 0 && public_api.rate_limit_burst == 0) {
    return fail("public_api.rate_limit_burst must be at least 1 when rate_limit_per_minute is enabled");
  }
  // Runs even when public_api.enabled is false, so a bad origin stops the load of a disabled
  // listener as well.
  for (const std::string& origin : public_api.cors_allowed_origins) {
    if (auto st = validatePublicAPICORSOrigin(origin, kCORSOriginsKey); !st) return st;
  }
  return {};
}

namespace {

std::string_view type_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

std::string at_position(const toml::node& n) {
  const auto& begin = n.source().begin;
  return " (line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) + ")";
}

Status wrong_type(std::string_view name, std::string_view want, const toml::node& n) {
  return fail(std::string(name) + ": expected " + std::string(want) + ", found " +
              std::string(type_name(n.type())) + at_position(n));
}

// Each reader leaves `out` alone when the key is absent, so the default stays.
Status read_string(const toml::table& section, std::string_view section_name, std::string_view key,
                   std::string& out) {
  const toml::node* n = section.get(key);
  if (n == nullptr) return {};
  // as_string gives null for any other node type and converts nothing, so `level = 3` is an error
  // rather than the text "3".
  const auto* v = n->as_string();
  if (v == nullptr) return wrong_type(std::string(section_name) + "." + std::string(key), "string", *n);
  out = v->get();
  return {};
}

Status read_bool(const toml::table& section, std::string_view section_name, std::string_view key, bool& out) {
  const toml::node* n = section.get(key);
  if (n == nullptr) return {};
  const auto* v = n->as_boolean();
  if (v == nullptr) return wrong_type(std::string(section_name) + "." + std::string(key), "boolean", *n);
  out = v->get();
  return {};
}

// TOML integers are 64-bit signed, the type of the keys; a float is a different type, even
// when it has no fraction.
Status read_int64(const toml::table& section, std::string_view section_name, std::string_view key,
                  std::int64_t& out) {
  const toml::node* n = section.get(key);
  if (n == nullptr) return {};
  const auto* v = n->as_integer();
  if (v == nullptr) return wrong_type(std::string(section_name) + "." + std::string(key), "integer", *n);
  out = v->get();
  return {};
}

Status read_string_list(const toml::table& section, std::string_view section_name, std::string_view key,
                        std::vector<std::string>& out) {
  const toml::node* n = section.get(key);
  if (n == nullptr) return {};
  std::string name = std::string(section_name) + "." + std::string(key);
  const auto* arr = n->as_array();
  if (arr == nullptr) return wrong_type(name, "array", *n);
  // Elements gather in a local list that replaces `out` only after the last one has passed, so a
  // bad element leaves the default whole. An empty array in the file passes too and clears the
  // list.
  std::vector<std::string> items;
  items.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const toml::node& item = *arr->get(i);
    const auto* s = item.as_string();
    if (s == nullptr) return wrong_type(name + "[" + std::to_string(i) + "]", "string", item);
    items.push_back(s->get());
  }
  out = std::move(items);
  return {};
}

// The section as a table, or null when it is absent. A section given as a plain value is a
// type error like any other.
Result<const toml::table*> section_of(const toml::table& root, std::string_view name) {
  const toml::node* n = root.get(name);
  if (n == nullptr) return nullptr;
  const auto* t = n->as_table();
  if (t == nullptr) return fail(wrong_type(name, "table", *n).error());
  // The pointer borrows from `root` and is valid only while that table lives.
  return t;
}

Status read_http(const toml::table& root, std::string_view name, HTTPConfig& out) {
  auto section = section_of(root, name);
  if (!section) return fail(section.error());
  // Two tests are needed: the one above catches a section of the wrong type, this one an absent
  // section, which keeps both defaults.
  if (*section == nullptr) return {};
  if (auto st = read_bool(**section, name, "enabled", out.enabled); !st) return st;
  return read_string(**section, name, "listen", out.listen);
}

// Sections are read in the fixed order below, not in the order of the file, and the first error
// ends the work. With a wrong type in both public_api and runtime, runtime is the one reported,
// wherever it stands. Fields read before the error stay changed in `c`, so the caller must drop
// the record on failure.
Status decode_into(const toml::table& root, Config& c) {
  auto runtime = section_of(root, "runtime");
  if (!runtime) return fail(runtime.error());
  if (*runtime != nullptr) {
    if (auto st = read_string(**runtime, "runtime", "name", c.runtime.name); !st) return st;
  }

  auto logging = section_of(root, "logging");
  if (!logging) return fail(logging.error());
  if (*logging != nullptr) {
    if (auto st = read_string(**logging, "logging", "level", c.logging.level); !st) return st;
    if (auto st = read_string(**logging, "logging", "format", c.logging.format); !st) return st;
  }

  auto database = section_of(root, "database");
  if (!database) return fail(database.error());
  if (*database != nullptr) {
    if (auto st = read_string(**database, "database", "url", c.database.url); !st) return st;
  }

  if (auto st = read_http(root, "admin", c.admin); !st) return st;
  if (auto st = read_http(root, "metrics", c.metrics); !st) return st;

  auto pub = section_of(root, "public_api");
  if (!pub) return fail(pub.error());
  if (*pub != nullptr) {
    const toml::table& t = **pub;
    PublicAPIConfig& p = c.public_api;
    if (auto st = read_bool(t, "public_api", "enabled", p.enabled); !st) return st;
    if (auto st = read_string(t, "public_api", "listen", p.listen); !st) return st;
    if (auto st = read_string_list(t, "public_api", "cors_allowed_origins", p.cors_allowed_origins); !st) {
      return st;
    }
    if (auto st = read_int64(t, "public_api", "rate_limit_per_minute", p.rate_limit_per_minute); !st) {
      return st;
    }
    if (auto st = read_int64(t, "public_api", "rate_limit_burst", p.rate_limit_burst); !st) return st;
  }
  return {};
}

// The system's reason in the lower-case style of every other message.
std::string system_reason(int err) {
  // strerror may hand out a shared buffer that a later call overwrites, so its text is copied at
  // once.
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + system_reason(errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    // A read may return fewer bytes than asked for, so a short count is not the end of the file;
    // only 0 is.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost, and the same read is tried
      // again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason is saved first.
      int e = errno;
      ::close(fd);
      return fail("read " + path + ": " + system_reason(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<Config> Decode(std::string_view toml_text, std::string_view source) {
  auto decode_error = [&](std::string_view reason) {
    return fail("decode config " + quote(source) + ": " + std::string(reason));
  };
  // Declared outside the try block because decode_into still walks the tree after parsing.
  toml::table root;
  try {
    root = toml::parse(toml_text, source);
  } catch (const toml::parse_error& e) {
    // The reader's own words, in the lower-case style of every other message.
    std::string what(e.description());
    if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') what[0] = static_cast<char>(what[0] - 'A' + 'a');
    const auto& begin = e.source().begin;
    return decode_error(what + " (line " + std::to_string(begin.line) +
                        ", column " + std::to_string(begin.column) + ")");
  } catch (const std::exception& e) {
    // parse_error derives from std::exception, so this general handler must come second; placed
    // first, it would swallow syntax errors and lose their line and column.
    return decode_error(e.what());
  }
  Config c = defaultConfig();
  if (auto st = decode_into(root, c); !st) return decode_error(st.error().message());
  return c;
}

Result<Config> Load(const std::filesystem::path& path) {
  const std::string name = path.string();
  auto text = read_file(name);
  // The reasons nest: a missing file x gives `read config "x": open x: no such file or directory`.
  if (!text) return fail("read config " + quote(name) + ": " + text.error().message());
  auto c = Decode(*text, name);
  if (!c) return c;
  // The rules apply to the merged record, not to the file alone. A file that sets only
  // rate_limit_burst = 0 beside its database URL fails, because the default rate of 120 is still
  // in force.
  if (auto st = c->Validate(); !st) return fail(st.error());
  return c;
}

}  // namespace corvanta::config
