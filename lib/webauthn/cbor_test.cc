#include "lib/webauthn/cbor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace vantor::webauthn::cbor {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(CBOR, DecodesTheAcceptedSubset) {
  auto v =
      Decode(unhex("a5"  // map of 5
                   "01"
                   "02"  // 1: 2
                   "20"
                   "26"  // -1: -7
                   "63666d74"
                   "646e6f6e65"  // "fmt": "none"
                   "21"
                   "43010203"  // -2: h'010203'
                   "22"
                   "83f4f5f6"));  // -3: [false, true, null]
  ASSERT_TRUE(v.ok()) << v.error().Text();
  ASSERT_TRUE(v->IsMap());
  EXPECT_EQ(v->Find(1)->AsInt(), 2);
  // libcbor hands out magnitudes: the key -1 and the value -7 must come back negative.
  EXPECT_EQ(v->Find(-1)->AsInt(), -7);
  EXPECT_EQ(v->Find("fmt")->AsText(), "none");
  EXPECT_EQ(v->Find(-2)->AsBytes(), std::string("\x01\x02\x03", 3));
  const auto& list = v->Find(-3)->AsArray();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].AsBool());
  EXPECT_TRUE(list[1].AsBool());
  EXPECT_TRUE(list[2].IsNull());
  EXPECT_EQ(v->Find(7), nullptr);
  EXPECT_EQ(v->Find("other"), nullptr);
}

TEST(CBOR, IntegerRangeEnds) {
  auto max = Decode(unhex("1b7fffffffffffffff"));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->AsInt(), std::numeric_limits<int64_t>::max());
  auto min = Decode(unhex("3b7fffffffffffffff"));
  ASSERT_TRUE(min.ok());
  EXPECT_EQ(min->AsInt(), std::numeric_limits<int64_t>::min());
  // A longer head than needed still means the same number.
  auto wide = Decode(unhex("1900ff"));
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->AsInt(), 255);
}

TEST(CBOR, EncodeRoundTrips) {
  Value v = Value::Dict({
      {Value::Int(1), Value::Int(2)},
      {Value::Int(-1), Value::Int(-300)},
      {Value::Text("t"),
       Value::List({Value::Bytes(std::string(300, 'x')), Value(), Value::Bool(true),
                    Value::Int(70000), Value::Int(std::numeric_limits<int64_t>::min())})},
  });
  std::string bytes = Encode(v);
  auto back = Decode(bytes);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(*back == v);
  EXPECT_EQ(Encode(*back), bytes);
  EXPECT_EQ(Encode(Value::Int(-1)), unhex("20"));
  EXPECT_EQ(Encode(Value::Int(24)), unhex("1818"));
  EXPECT_EQ(Encode(Value::Int(-257)), unhex("390100"));
}

TEST(CBOR, RefusesWhatWebAuthnNeverUses) {
  struct Case {
    const char* name;
    std::string hex;
    std::string error;
  };
  std::string deep;
  for (int i = 0; i < 17; ++i) deep += "81";
  deep += "00";
  std::string deepEnough;
  for (int i = 0; i < 16; ++i) deepEnough += "81";
  const Case cases[] = {
      // A second item glued after the first would be ignored by a lax reader.
      {"trailing byte", "0000", "trailing bytes after item"},
      // Two values for one key: readers that keep the first or the last disagree.
      {"duplicate int key", "a201000101", "duplicate map key"},
      {"duplicate text key", "a2616100616101", "duplicate map key"},
      // Unbounded nesting would exhaust the stack when the tree is freed.
      {"too deep", deep, "nesting deeper than 16"},
      // Indefinite lengths: never produced by authenticators, easy to abuse.
      {"indefinite array", "9f00ff", "indefinite-length item"},
      {"indefinite map", "bf0102ff", "indefinite-length item"},
      {"indefinite bytes", "5f4100ff", "indefinite-length item"},
      {"indefinite text", "7f6161ff", "indefinite-length item"},
      // Truncation in every place a length or body is read.
      {"truncated head", "1901", "truncated item"},
      {"truncated bytes", "430102", "truncated item"},
      {"truncated array", "8200", "truncated item"},
      {"truncated map", "a101", "truncated item"},
      // The first entry uses up the bytes that the count check saw: no key follows.
      {"map entries past the end", "a20143010203", "truncated item"},
      // A declared length far beyond the input must not allocate for it.
      {"huge array count", "9bffffffffffffffff", "truncated item"},
      {"huge byte string", "5b00000000ffffffff00", "truncated item"},
      {"huge map count", "ba7fffffff0102", "truncated item"},
      {"tag", "c11a514b67b0", "tag not accepted"},
      {"half float", "f93c00", "floating-point value not accepted"},
      {"double", "fb3ff0000000000000", "floating-point value not accepted"},
      {"undefined", "f7", "simple value not accepted"},
      {"simple 16", "f0", "simple value not accepted"},
      {"simple one-byte", "f820", "simple value not accepted"},
      {"reserved info", "1c", "reserved head value"},
      {"stray break", "ff", "malformed item"},
      {"uint beyond int64", "1b8000000000000000", "integer out of range"},
      {"negint beyond int64", "3b8000000000000000", "integer out of range"},
      {"invalid UTF-8", "62c328", "text string not valid UTF-8"},
      {"byte string key", "a1410000", "map key not an integer or text string"},
      {"array key", "a1800000", "map key not an integer or text string"},
      {"empty input", "", "empty input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exactly sized copy: under AddressSanitizer, reading one byte too far fails the test.
    std::string bytes = unhex(c.hex);
    auto exact = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), exact.get());
    auto v = Decode(std::string_view(exact.get(), bytes.size()));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), c.error);
  }
  // One level less than the limit is fine.
  EXPECT_TRUE(Decode(unhex(deepEnough + "00")).ok());
}

TEST(CBOR, SizeLimit) {
  Limits small;
  small.maxBytes = 4;
  auto v = Decode(unhex("4401020304"), small);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), "input larger than 4 bytes");
  EXPECT_TRUE(Decode(unhex("43010203"), small).ok());
}

TEST(CBOR, PrefixReportsItsLength) {
  auto p =
      DecodePrefix(unhex("a10102"
                         "ffee"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->length, 3u);
  EXPECT_EQ(p->value.Find(1)->AsInt(), 2);
  // The prefix reader keeps every other rule.
  auto dup =
      DecodePrefix(unhex("a201000100"
                         "00"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Text(), "duplicate map key");
  auto cut = DecodePrefix(unhex("a201"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Text(), "truncated item");
}

TEST(CBOR, SetReplacesOrAppends) {
  Value m = Value::Dict({{Value::Int(1), Value::Int(2)}});
  m.Set(Value::Int(1), Value::Int(3));
  m.Set(Value::Text("k"), Value::Text("v"));
  ASSERT_EQ(m.AsMap().size(), 2u);
  EXPECT_EQ(m.Find(1)->AsInt(), 3);
  EXPECT_EQ(m.Find("k")->AsText(), "v");
}

}  // namespace
}  // namespace vantor::webauthn::cbor
