#pragma once
// The entry point's first two steps, before any logger exists: reading the command line and
// loading the bootstrap configuration. Each gives either what the next step needs or the exit
// code and the text that main writes to standard error before ending the process.

#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace corvanta::config {

inline constexpr std::string_view kDefaultConfigPath = "corvanta.toml";

struct CommandLine {
  std::string config_path{kDefaultConfigPath};
};

// The process must end now: `code` is its exit code, `message` what goes to standard error
// (whole lines, ending in a line feed).
struct EarlyExit {
  int code = 0;
  std::string message;
};

// The usage text: the one option, its help text and its default.
std::string Usage(std::string_view program);

// `args` are the arguments after the program name. One option, "-config" or "--config", with
// its value joined by "=" or given as the next argument; the last one given wins. "-h"/"-help"
// (either number of hyphens) asks for the usage: exit code 0. An unknown option, a malformed one
// or "-config" without a value: the complaint and the usage, exit code 2. Option parsing ends at
// the first argument that is not an option ("-" included) or after "--"; whatever follows is
// ignored.
std::expected<CommandLine, EarlyExit> ParseCommandLine(std::span<const std::string> args,
                                                       std::string_view program = "corvanta");

// The same from main's own arguments; the program name in the usage is argv[0].
std::expected<CommandLine, EarlyExit> ParseCommandLine(int argc, const char* const* argv);

// Loads the file named on the command line. A failure becomes exit code 1 with the single line
// "config load failed: <error>", which is the only trace such a failure leaves.
std::expected<Config, EarlyExit> LoadStartupConfig(const CommandLine& command_line);

}  // namespace corvanta::config
