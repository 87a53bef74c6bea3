#include "lib/base/encoding.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(Base64, RFC4648Vectors) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},         {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Std(c.in), c.std);
    EXPECT_EQ(Base64URL(c.in), c.url);
    EXPECT_EQ(DecodeBase64Std(c.std), c.in);
    EXPECT_EQ(DecodeBase64URL(c.url), c.in);
  }
}

TEST(Base64, StrictDecoding) {
  const char* badURL[] = {
      "Zg==",   // padding is not part of unpadded base64url
      "Z",      // impossible length
      "Zh",     // non-zero trailing bits: not the canonical encoding
      "Zm9v+",  // standard alphabet character
      "Zm 9v",  // white space
  };
  for (const char* s : badURL) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(DecodeBase64URL(s).has_value());
  }
  const char* badStd[] = {"Zg", "Zg=", "Zg===", "Z===", "Zm9v-_8="};
  for (const char* s : badStd) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(DecodeBase64Std(s).has_value());
  }
}

}  // namespace
}  // namespace vantor
