/*
 * Tests the error and result types and context cancellation. Wrap keeps the inner text and payload
 * reachable through Cause and As, while Payload checks only the outer error. Result holds a value
 * or an error. IsNotExist matches through wrapping. Cancellation flows down to descendants but
 * never up.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantor {
namespace {

// A payload type private to the test, so As<SysError> on it finds nothing.
struct Payload {
  int code;
};

TEST(Error, WrapKeepsCauseAndPayloadReachable) {
  Error inner = Error::WithPayload(Payload{7}, "inner failure");
  Error outer = inner.Wrap("/etc/x");
  EXPECT_EQ(outer.Text(), "/etc/x: inner failure");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "inner failure");
  // "is, or wraps": found through the chain.
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->code, 7);
  // "the error itself": only the outermost counts.
  EXPECT_EQ(outer.Payload<Payload>(), nullptr);
  EXPECT_NE(inner.Payload<Payload>(), nullptr);
}

TEST(Error, PayloadOfAnotherTypeIsNotFound) {
  Error e = Error::WithPayload(Payload{1}, "x");
  EXPECT_EQ(e.As<SysError>(), nullptr);
}

TEST(Result, ValueAndError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nope");
  // This goes through the converting constructor, because a char array is neither std::string nor
  // Error.
  Result<std::string> fromChars = "text";
  EXPECT_EQ(*fromChars, "text");
  Result<> ok = Ok();
  EXPECT_TRUE(ok);
  Result<> failed = Error("x");
  EXPECT_FALSE(failed);
}

TEST(SysErr, TextAndNotExist) {
  Error e = SysErr("open", "/nope", ENOENT);
  EXPECT_EQ(e.Text(), "open /nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_TRUE(IsNotExist(e.Wrap("loading")));
  EXPECT_FALSE(IsNotExist(SysErr("open", "/x", EACCES)));
  // The text matches, but there is no SysError payload, so this is false: IsNotExist checks the
  // errno, not the words.
  EXPECT_FALSE(IsNotExist(Error("no such file")));
}

}  // namespace
}  // namespace vantor

#include "lib/base/context.h"

namespace vantor {
namespace {

TEST(Context, CancellationReachesEveryDescendant) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  EXPECT_FALSE(grandchild.Done());
  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());  // cancelling a descendant leaves its ancestors running
  Context other = child.WithCancel();
  root.Cancel();
  EXPECT_TRUE(other.Done());  // an ancestor two levels up still ends it
  EXPECT_STREQ(other.Err(), "context canceled");
  // A zero timeout sets the deadline to now, and Done compares with >=, so it is already past.
  Context timed = Context().WithTimeout(std::chrono::nanoseconds(0));
  EXPECT_TRUE(timed.Done());
  EXPECT_STREQ(timed.Err(), "context deadline exceeded");
}

}  // namespace
}  // namespace vantor
