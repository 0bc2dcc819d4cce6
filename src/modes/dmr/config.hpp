#pragma once
// The settings a DMR runtime is built with. The application object fills it from the
// instance's stored settings; it is fixed for the life of the runtime (a settings change builds
// a new runtime).

#include <cstdint>
#include <string>

namespace corvanta::dmr {

struct Config {
  std::string listen_addr;  // UDP "host:port"
  std::string name;         // reflector name; becomes the 10-byte name field
  std::uint32_t talk_tg = 0;             // the only group-call destination relayed
  std::uint32_t module_command_base = 0; // private call to base + 1 .. base + 26 selects A..Z
  std::uint32_t unlink_command = 0;      // private call to this leaves the module
  std::uint32_t status_command = 0;      // private call to this does nothing (0: none)
  bool user_control = false;             // private calls act as module commands
  std::string password;                  // login password; empty refuses every login
  char default_module = 0;               // letter given at login and used when a peer has none; 0: none
};

}  // namespace corvanta::dmr
