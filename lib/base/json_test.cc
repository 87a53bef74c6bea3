/*
 * Checks the JSON writer, parser and Reader against fixed texts. It covers escaping, number
 * formatting at the exponent limits, member order with and without Sorted, indented layout, the
 * two parse error shapes, and how Reader treats missing, null and mistyped members.
 */
#include "lib/base/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantor::json {
namespace {

TEST(JSON, EscapesLikeTheStandardWriter) {
  EXPECT_EQ(Quote("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");
  EXPECT_EQ(Quote("line\nfeed\ttab\x01"), R"("line\nfeed\ttab\u0001")");
  EXPECT_EQ(Quote("\xe2\x80\xa8\xe2\x80\xa9"), R"("\u2028\u2029")");
  EXPECT_EQ(Quote("bad\xff"), R"("bad\ufffd")");  // invalid UTF-8 replaced
  // Valid multi-byte UTF-8 other than U+2028 and U+2029 is copied through unchanged.
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(JSON, Numbers) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {2.5, "2.5"}, {12345, "12345"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-0.5, "-0.5"}, {0, "0"},
  };
  // 1e20 prints in full because the exponent starts only at 1e21, and 0.000001 prints in full
  // because it starts only below 1e-6.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.in), c.want);
  }
  EXPECT_EQ(FormatPlain(1e21), "1000000000000000000000");  // never an exponent
  EXPECT_EQ(FormatPlain(1.5), "1.5");
  EXPECT_EQ(Marshal(value(int64_t{-3})), "-3");
  // The largest uint64 is printed as an integer, not through the double path.
  EXPECT_EQ(Marshal(value(uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JSON, KeepsInsertionOrderAndSortsOnRequest) {
  object o;
  o["slug"] = "fw";
  o["appUrl"] = "https://fw:7443";
  o["providers"] = array{"google"};
  EXPECT_EQ(Marshal(o), R"({"slug":"fw","appUrl":"https://fw:7443","providers":["google"]})");
  // Sorted reorders keys at every depth, while plain Marshal keeps insertion order.
  EXPECT_EQ(Marshal(Sorted(o)), R"({"appUrl":"https://fw:7443","providers":["google"],"slug":"fw"})");
}

TEST(JSON, Indented) {
  object inner;
  inner["a"] = 1;
  object o;
  o["x"] = inner;
  o["list"] = array{};
  o["empty"] = object{};
  // Empty containers stay on one line even at indent 2.
  EXPECT_EQ(Marshal(o, 2), "{\n  \"x\": {\n    \"a\": 1\n  },\n  \"list\": [],\n  \"empty\": {}\n}");
}

TEST(JSON, ParseErrors) {
  EXPECT_TRUE(Parse(R"({"a":[1,2,{"b":null}]})").ok());
  EXPECT_TRUE(Parse(" {} \n").ok());
  struct Case {
    std::string in;
    std::string want;  // prefix of the message
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{} x", "invalid JSON"},          // trailing data
      {"{'a':1}", "invalid JSON"},       // not JSON quotes
      {"// c\n{}", "invalid JSON"},      // comments
      {std::string(100, '[') + std::string(100, ']'), "invalid JSON"},  // too deep
  };
  // Each message is checked as a prefix because the invalid-JSON text goes on with a reason and an
  // offset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<value> r = Parse(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
  }
}

TEST(JSON, ReaderTypesAndMissingMembers) {
  value v = *Parse(R"({"s":"x","b":true,"n":42,"big":4294967296,"l":["a","b"],"nul":null})");
  Result<Reader> r = Reader::Of(v, "config");
  ASSERT_TRUE(r.ok());
  std::string s = "keep", missing = "keep", nul = "keep";
  bool b = false;
  int64_t n = 0;
  uint32_t u = 0;
  std::vector<std::string> l;
  // Calls chain because each accessor returns the Reader; the same member n is read both as int64
  // and as uint32.
  r->Str("s", s).Str("missing", missing).Str("nul", nul).Bool("b", b).Int("n", n).Uint32("n", u)
      .StrList("l", l);
  ASSERT_TRUE(r->Done().ok());
  EXPECT_EQ(s, "x");
  EXPECT_EQ(missing, "keep");  // absent member leaves the field
  EXPECT_EQ(nul, "keep");      // null leaves the field
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(u, 42u);
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));

  std::string wrong;
  // This mismatch is recorded on the same Reader, so Done now fails although the earlier reads
  // succeeded.
  r->Str("n", wrong);
  ASSERT_FALSE(r->Done().ok());
  EXPECT_EQ(r->Done().error().Text(), "json: cannot unmarshal number into field \"n\" of type string");

  // A fresh Reader starts with no error, so the uint32 failure is seen on its own.
  Result<Reader> r2 = Reader::Of(v, "x");
  uint32_t tooBig = 0;
  r2->Uint32("big", tooBig);
  EXPECT_FALSE(r2->Done().ok());  // out of range for 32 bits

  // Of checks only the top-level kind and names it in the message.
  EXPECT_EQ(Reader::Of(value(array{}), "config").error().Text(), "json: cannot unmarshal array into config");
}

}  // namespace
}  // namespace vantor::json
