/*
 * Checks that Random returns 48 lowercase hex characters, that 100 calls never repeat, and that
 * RandomBytes returns the requested length.
 */
#include "lib/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace vantor {
namespace {

TEST(Random, FortyEightLowercaseHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string r = Random();
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos) << r;
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 100u);  // no repeats
  EXPECT_EQ(RandomBytes(32).size(), 32u);
}

}  // namespace
}  // namespace vantor
