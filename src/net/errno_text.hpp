#pragma once
// The text of an errno value in the lower-case form of this system's messages
// ("address already in use"), for errors such as "listen tcp 127.0.0.1:8080: bind: <text>".

#include <string>

namespace corvanta::net {

std::string errno_text(int err);

}  // namespace corvanta::net
