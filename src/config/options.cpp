/*
 * Turns the command line into a config path, and that path into a validated Config. Whatever
 * should end the start comes back as an EarlyExit with a number and a text: 0 for help, 1 for a
 * failed load, 2 for wrong usage. Nothing here prints or exits; that is left to the caller.
 */
#include "config/options.hpp"

#include <vector>

#include "core/text.hpp"

namespace corvanta::config {

namespace {

EarlyExit usage_error(std::string complaint, std::string_view program) {
  return EarlyExit{2, std::move(complaint) + "\n" + Usage(program)};
}

}  // namespace

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n"
         "  -config string\n"
         "    \tpath to bootstrap config file (default " +
         quote(kDefaultConfigPath) + ")\n";
}

std::expected<CommandLine, EarlyExit> ParseCommandLine(std::span<const std::string> args,
                                                       std::string_view program) {
  CommandLine result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument ("-" too)
    std::string_view name = arg.substr(1);
    if (name.starts_with('-')) {
      if (name.size() == 1) break;  // "--" ends the options and is itself consumed
      name = name.substr(1);
    }
    if (name.empty() || name.starts_with('-') || name.starts_with('=')) {
      return std::unexpected(usage_error("bad flag syntax: " + std::string(arg), program));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=' only, so "-config=a=b" yields the path "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Ends parsing at once, so later arguments go unchecked, but a bad flag before it is reported
    // instead.
    if (name == "h" || name == "help") return std::unexpected(EarlyExit{0, Usage(program)});
    if (name != "config") {
      return std::unexpected(
          usage_error("flag provided but not defined: -" + std::string(name), program));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return std::unexpected(usage_error("flag needs an argument: -config", program));
      }
      // The next argument is taken whatever it looks like: "-config -h" sets the path to "-h".
      value = args[++i];
    }
    // A repeated flag overwrites the earlier path, so the last one wins.
    result.config_path = std::string(value);
  }
  return result;
}

std::expected<CommandLine, EarlyExit> ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // argc may be 0, in which case argv[0] holds no program name.
  std::string_view program = argc > 0 && argv[0] != nullptr ? std::string_view(argv[0]) : "corvanta";
  return ParseCommandLine(args, program);
}

std::expected<Config, EarlyExit> LoadStartupConfig(const CommandLine& command_line) {
  auto loaded = Load(command_line.config_path);
  if (!loaded) return std::unexpected(EarlyExit{1, "config load failed: " + loaded.error().message() + "\n"});
  return std::move(*loaded);
}

}  // namespace corvanta::config
