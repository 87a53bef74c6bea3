/*
 * Checks AlignTabs: padding to the widest cell plus two, several columns with an empty cell and an
 * unpadded last cell, widths in code points, blocks split by a line without tabs, and empty input
 * or input without a final newline.
 */
#include "lib/base/tabs.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(Tabs, PadsToWidestPlusTwo) {
  EXPECT_EQ(AlignTabs("version\t1.0.0\nanswering\tyes\nsign-in\tnot set up\n"),
            "version    1.0.0\n"
            "answering  yes\n"
            "sign-in    not set up\n");
}

TEST(Tabs, SeveralColumnsLastNotPadded) {
  EXPECT_EQ(AlignTabs("USER\tPASSKEY\tADDED\tID\n"
                      "a@example.org\t\t2026-12-16\tabcdefabcdef\n"
                      "b\tChrome on Mac\t2026-12-01\tx\n"),
            "USER           PASSKEY        ADDED       ID\n"
            "a@example.org                 2026-12-16  abcdefabcdef\n"
            "b              Chrome on Mac  2026-12-01  x\n");
}

TEST(Tabs, CountsCharactersNotBytes) {
  // The width is max(1, 2) + 2 = 4, so é, two bytes but one character, gets three blanks.
  EXPECT_EQ(AlignTabs("\xc3\xa9\tx\nab\ty\n"), "\xc3\xa9   x\nab  y\n");
}

TEST(Tabs, ColumnBlocksAreRunsOfLines) {
  // The middle line has no tab: it splits the first column into two blocks.
  EXPECT_EQ(AlignTabs("a\t1\nlonger line\nbbbb\t2\n"), "a  1\nlonger line\nbbbb  2\n");
  EXPECT_EQ(AlignTabs(""), "");
  EXPECT_EQ(AlignTabs("no newline\tat end"), "no newline  at end");
}

}  // namespace
}  // namespace vantor
