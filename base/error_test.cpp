/*
 * Tests for error values: success is empty, Is matches by identity through several wraps, As finds
 * a typed detail, and PathError texts keep their errno.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

// Made once at namespace scope so that every use compares against the same Rep.
const Error ErrThing = Sentinel("pkg: thing");

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(Is(e, Error()));
}

TEST(Error, IsLooksThroughEveryLevelOfWrapping) {
  Error inner = Wrap(ErrThing, "b");
  Error outer = Wrap(Wrap(inner, "c"), "d");
  // Each Wrap adds its prefix in front: b, then c, then d.
  EXPECT_EQ(outer.message(), "d: c: b: pkg: thing");
  EXPECT_TRUE(Is(outer, ErrThing));
  // Same text is not the same error.
  EXPECT_FALSE(Is(outer, Sentinel("pkg: thing")));
  EXPECT_FALSE(Is(Error("pkg: thing"), ErrThing));
}

TEST(Error, AsFindsDetailThroughWrapping) {
  // The detail sits two wraps below w, so As must follow the cause chain to reach it.
  Error e("pair: gone", Error(), std::make_shared<const CodeDetail>(410));
  Error w = Wrap(Wrap(e, "x"), "y");
  ASSERT_NE(As<CodeDetail>(w), nullptr);
  EXPECT_EQ(As<CodeDetail>(w)->code, 410);
  EXPECT_EQ(As<CodeDetail>(Error("plain")), nullptr);
}

TEST(Error, PathErrorKeepsErrno) {
  Error e = Wrap(PathError("open", "/x/y", ENOENT), "secure");
  EXPECT_EQ(e.message(), "secure: open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsNotExist(PathError("open", "/x", EACCES)));
}

}  // namespace
}  // namespace base
