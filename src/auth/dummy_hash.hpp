#pragma once
// A bcrypt hash (cost 10) of a phrase that is the password of no account. A login for an
// unknown or disabled account compares against it, so such a login costs as much bcrypt work as
// a wrong password and its timing does not tell which accounts exist.

#include <string>

namespace corvanta::auth {

// Made once, on first use (the first Service built); a process that cannot make it writes
// "auth: failed to generate dummy bcrypt hash: <cause>" to standard error and aborts.
const std::string& DummyHash();

}  // namespace corvanta::auth
