#include "lib/base/strings.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(Strings, TrimSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\xa0"), "x");  // no-break space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("caf\xc3\xa9"), "caf\xc3\xa9");  // a multi-byte last rune is not cut
}

TEST(Strings, Fields) {
  EXPECT_EQ(Fields("  fw.example.org\tgui.example.org \n x "),
            (std::vector<std::string>{"fw.example.org", "gui.example.org", "x"}));
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(Strings, ToLowerIsUnicodeAware) {
  EXPECT_EQ(ToLower("Admin@Example.ORG"), "admin@example.org");
  EXPECT_EQ(ToLower("\xc3\x89LODIE"), "\xc3\xa9lodie");  // É -> é
  EXPECT_EQ(ToLower("bad\xff"), "bad\xff");
}

TEST(Strings, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"admin", "ADMIN", true},
      {"Go", "GO", true},
      {"k", "\xe2\x84\xaa", true},          // Kelvin sign folds to k
      {"\xc3\xa9", "\xc3\x89", true},        // é and É
      {"\xcf\x83", "\xcf\x82", true},        // σ and final ς share Σ
      {"admin", "admins", false},
      {"a", "b", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
  }
}

TEST(Strings, QuoteLikeGo) {
  EXPECT_EQ(Quote("Google"), "\"Google\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
}

TEST(Strings, ReplaceAllAndHex) {
  EXPECT_EQ(ReplaceAll("{host} and {host}", "{host}", "fw"), "fw and fw");
  EXPECT_EQ(HexLower(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Strings, HTMLEscape) {
  // Every character that can end a text run or a quoted attribute value (either quote) becomes a
  // reference; the ampersand first, so a reference already in the text is not taken as markup.
  EXPECT_EQ(HTMLEscape("<a href=\"x\" title='y'>&amp;</a>"),
            "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape("plain text, ünïcode"), "plain text, ünïcode");
  EXPECT_EQ(HTMLEscape(""), "");
}

}  // namespace
}  // namespace vantor
