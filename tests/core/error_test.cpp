/*
 * Checks error texts and kinds. Wrapping puts the operation and a colon in front, so the outermost
 * call reads first, and it leaves the kind alone; callers can therefore still test for not_found
 * after several wraps. An error made from plain text has the kind other.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace corvanta {
namespace {

TEST(Error, WrapKeepsKindAndPrefixesOperation) {
  Error e = Error::not_found().wrap("get instance").wrap("load settings");
  EXPECT_EQ(e.message(), "load settings: get instance: not found");
  EXPECT_TRUE(e.is(ErrorKind::not_found));
  EXPECT_EQ(wrap("create session", Error("disk full")).message(), "create session: disk full");
  EXPECT_EQ(wrap("create session", Error("disk full")).kind(), ErrorKind::other);
}

TEST(Error, BareErrorsHaveFixedTexts) {
  EXPECT_EQ(Error::not_found().message(), "not found");
  EXPECT_EQ(Error::session_expired().message(), "session expired");
  EXPECT_EQ(Error::unauthorized().message(), "unauthorized");
  EXPECT_EQ(Error::forbidden().message(), "forbidden");
}

}  // namespace
}  // namespace corvanta
