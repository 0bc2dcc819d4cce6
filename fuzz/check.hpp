#pragma once
// The one assertion of every fuzz target: a broken contract aborts, which libFuzzer reports
// with the input that did it.

#include <cstdlib>

namespace corvanta::fuzzing {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace corvanta::fuzzing
