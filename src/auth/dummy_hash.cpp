/*
 * Hashes a fixed phrase on the first call and returns a reference to that same string from then
 * on.
 */
#include "auth/dummy_hash.hpp"

#include <cstdio>
#include <cstdlib>

#include "storage/password.hpp"

namespace corvanta::auth {

namespace {

constexpr std::string_view kDummyPhrase = "corvanta-no-account-has-this-password";

std::string MakeDummyHash() {
  auto h = storage::HashPassword(kDummyPhrase);
  if (!h) {
    std::fprintf(stderr, "auth: failed to generate dummy bcrypt hash: %s\n", h.error().message().c_str());
    std::abort();
  }
  return *std::move(h);
}

}  // namespace

const std::string& DummyHash() {
  // Initialization of a local static runs once, even when several threads arrive together.
  static const std::string hash = MakeDummyHash();
  return hash;
}

}  // namespace corvanta::auth
