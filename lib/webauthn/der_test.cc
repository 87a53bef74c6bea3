/*
 * Tests the DER reader on long-form tags and lengths, on encodings DER forbids, and on INTEGER
 * decoding.
 */
#include "lib/webauthn/der.h"

#include <gtest/gtest.h>

namespace vantor::webauthn::der {
namespace {

TEST(DER, ReadsElementsWithLongTagsAndLengths) {
  // [702] EXPLICIT { INTEGER 0 }, then a 200-byte OCTET STRING with a two-byte length form.
  std::string in =
      std::string("\xBF\x85\x3E\x03\x02\x01\x00", 7) + "\x04\x81\xC8" + std::string(200, 'x');
  // BF is context class, constructed, with the high-tag marker, and 85 3E are the base-128 digits
  // 5 and 62, so the tag is 5 * 128 + 62 = 702. Later, 81 C8 is a one-byte long form for the
  // length 200.
  Reader r(in);
  auto tagged = r.Next();
  ASSERT_TRUE(tagged.ok()) << tagged.error().Text();
  EXPECT_EQ(tagged->cls, kContext);
  EXPECT_TRUE(tagged->constructed);
  EXPECT_EQ(tagged->tag, 702u);
  auto octets = r.Expect(kOctetString);
  ASSERT_TRUE(octets.ok()) << octets.error().Text();
  EXPECT_EQ(octets->body.size(), 200u);
  EXPECT_TRUE(r.Empty());
}

TEST(DER, RefusesNonDERLengths) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Each input fails at a different check in Next. The last one is a high tag whose continuation
  // byte promises more digits than the input holds.
  const Case cases[] = {
      {std::string("\x04\x80\x00\x00", 4), "indefinite DER length"},
      // A long form for a short length, or a leading zero byte: BER, not DER.
      {std::string("\x04\x81\x05", 3) + "abcde", "non-minimal DER length"},
      {std::string("\x04\x82\x00\x81", 4) + std::string(0x81, 'x'), "non-minimal DER length"},
      {std::string("\x04\x05", 2) + "abc", "truncated DER"},
      {std::string("\x04", 1), "truncated DER"},
      {std::string("\x1F\x85", 2), "truncated DER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Reader r(c.in);
    auto e = r.Next();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text(), c.error);
  }
  // Expect also checks class, tag and constructed bit, so an INTEGER read as an OCTET STRING
  // fails.
  const std::string integer("\x02\x01\x05", 3);
  Reader wrong(integer);
  EXPECT_EQ(wrong.Expect(kOctetString).error().Text(), "unexpected DER element");
}

TEST(DER, Integers) {
  EXPECT_EQ(*Int(std::string("\x00", 1)), 0);
  EXPECT_EQ(*Int("\x7F"), 127);
  EXPECT_EQ(*Int(std::string("\x00\x80", 2)), 128);
  EXPECT_EQ(*Int("\xFF"), -1);
  // Two bytes big-endian: 0x02BE is 702.
  EXPECT_EQ(*Int(std::string("\x02\xBE", 2)), 702);
  EXPECT_EQ(Int("").error().Text(), "empty DER integer");
  EXPECT_EQ(Int(std::string(9, '\x01')).error().Text(), "DER integer out of range");
}

}  // namespace
}  // namespace vantor::webauthn::der
