#include "lib/jose/pem.h"

#include <gtest/gtest.h>

#include "lib/base/strings.h"

namespace vantor::jose {
namespace {

TEST(PEM, EncodeWritesSixtyFourCharacterLinesAndAFinalNewline) {
  std::string bytes(100, '\xAB');  // 136 base64 characters: two full lines and one of 8
  std::string pem = EncodePEM("PUBLIC KEY", bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = pem.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(pem.substr(start, nl - start));
  }
  EXPECT_EQ(start, pem.size()) << "text after the last newline";
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN PUBLIC KEY-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 8u);
  EXPECT_EQ(lines[4], "-----END PUBLIC KEY-----");
}

TEST(PEM, DecodeReadsWhatEncodeWrote) {
  for (size_t n : {1u, 47u, 48u, 49u, 300u}) {
    SCOPED_TRACE(n);
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 7);
    Result<PemBlock> block = DecodePEM(EncodePEM("PRIVATE KEY", bytes));
    ASSERT_TRUE(block) << block.error().Text();
    EXPECT_EQ(block->type, "PRIVATE KEY");
    EXPECT_EQ(block->bytes, bytes);
  }
}

TEST(PEM, DecodeTakesTheFirstBlockAfterAnyPreamble) {
  std::string text =
      "Bag Attributes\r\n  friendlyName: x\r\n-----BEGIN A-----\r\nAQID\r\n"
      "-----END A-----\r\n-----BEGIN B-----\nBAUG\n-----END B-----\n";
  Result<PemBlock> block = DecodePEM(text);
  ASSERT_TRUE(block) << block.error().Text();
  EXPECT_EQ(block->type, "A");
  EXPECT_EQ(block->bytes, std::string("\x01\x02\x03"));
}

TEST(PEM, DecodeRefusesMalformedBlocks) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      // Text without any block: a caller must be told there is no PEM at all.
      {"no block", "just text\n", "no PEM block"},
      // A BEGIN marker in the middle of a line is not a block start.
      {"marker inside a line", "x -----BEGIN A-----\nAQID\n-----END A-----\n", "no PEM block"},
      // Truncated file: the END line is missing.
      {"no end", "-----BEGIN A-----\nAQID\n", "malformed PEM block"},
      // END of another type would splice two blocks together.
      {"other end", "-----BEGIN A-----\nAQID\n-----END B-----\n", "malformed PEM block"},
      // Encrypted legacy PEM carries headers; its bytes are not the key.
      {"headers", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nAQID\n-----END A-----\n",
       "malformed PEM block"},
      // Characters outside the base64 alphabet.
      {"bad base64", "-----BEGIN A-----\nAQ*D\n-----END A-----\n", "malformed PEM block"},
      // Non-canonical base64 (non-zero trailing bits) must not decode to something else.
      {"trailing bits", "-----BEGIN A-----\nAQJ=\n-----END A-----\n", "malformed PEM block"},
      // A block without content.
      {"empty", "-----BEGIN A-----\n-----END A-----\n", "malformed PEM block"},
      // A BEGIN line that does not end in dashes.
      {"bad begin", "-----BEGIN A\nAQID\n-----END A-----\n", "malformed PEM block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PemBlock> block = DecodePEM(c.text);
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace vantor::jose
