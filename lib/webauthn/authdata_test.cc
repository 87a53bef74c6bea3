/*
 * Tests ParseAuthenticatorData against byte strings built by hand. head() lays down the 37 fixed
 * bytes and attested() the attested credential data, so each case can set flags, cut a part short,
 * or declare a length that disagrees with the bytes that follow. The fixture supplies a fresh
 * ES256 COSE key and a 32-byte credential id for every test, and the table test checks the exact
 * error text of each refusal.
 */
#include "lib/webauthn/authdata.h"

#include <gtest/gtest.h>

#include "lib/webauthn/cbor.h"
#include "lib/webauthn/cose.h"
#include "lib/webauthn/testing/authenticator.h"

namespace vantor::webauthn {
namespace {

const std::string kHash(32, '\xAB');
const std::string kAAGUID(16, '\x42');

// The 37-byte head is the 32 hash bytes, then the flags byte, then the counter big-endian, so the
// default 0x01020304 is written as 01 02 03 04 and must be read back as the same number.
std::string head(uint8_t flags, uint32_t counter = 0x01020304) {
  std::string h = kHash;
  h += static_cast<char>(flags);
  for (int s = 24; s >= 0; s -= 8) h += static_cast<char>(counter >> s & 0xFF);
  return h;
}

// The declared length is taken apart from id so a case can claim more or fewer bytes than it
// supplies; it is written as two big-endian bytes, so 1024 becomes 04 00.
std::string attested(std::string_view id, std::string_view cose, size_t declaredLen) {
  std::string a = kAAGUID;
  a += static_cast<char>(declaredLen >> 8);
  a += static_cast<char>(declaredLen & 0xFF);
  return a + std::string(id) + std::string(cose);
}

class AuthDataTest : public ::testing::Test {
 protected:
  std::string cose = testing::TestKey::Generate(alg::ES256).COSE();
  std::string id = std::string(32, '\x07');
};

TEST_F(AuthDataTest, ReadsEveryPart) {
  std::string ext =
      cbor::Encode(cbor::Value::Dict({{cbor::Value::Text("credProtect"), cbor::Value::Int(2)}}));
  // Setting all six flags gives 0x01|0x04|0x08|0x10|0x40|0x80 = 0xDD, the Raw value expected
  // below; with AT and ED both set, the data is the head, the attested data and the extensions in
  // that order.
  std::string data = head(kFlagUP | kFlagUV | kFlagBE | kFlagBS | kFlagAT | kFlagED) +
                     attested(id, cose, id.size()) + ext;
  auto ad = ParseAuthenticatorData(data);
  ASSERT_TRUE(ad.ok()) << ad.error().Text();
  EXPECT_EQ(ad->RPIDHash, kHash);
  EXPECT_TRUE(ad->flags.UP && ad->flags.UV && ad->flags.BE && ad->flags.BS && ad->flags.AT &&
              ad->flags.ED);
  EXPECT_EQ(ad->flags.Raw, 0xDD);
  EXPECT_EQ(ad->SignCount, 0x01020304u);
  ASSERT_TRUE(ad->Attested.has_value());
  EXPECT_EQ(ad->Attested->AAGUID, kAAGUID);
  EXPECT_EQ(ad->Attested->CredentialID, id);
  EXPECT_EQ(ad->Attested->PublicKey, cose);
  EXPECT_EQ(ad->Extensions, ext);
  EXPECT_EQ(ad->Raw, data);
}

TEST_F(AuthDataTest, AssertionDataHasOnlyTheHead) {
  // Exactly 37 bytes, the shortest input accepted: with AT and ED clear, nothing may follow the
  // counter.
  auto ad = ParseAuthenticatorData(head(kFlagUP, 7));
  ASSERT_TRUE(ad.ok());
  EXPECT_TRUE(ad->flags.UP);
  EXPECT_FALSE(ad->flags.UV || ad->flags.BE || ad->flags.BS || ad->flags.AT || ad->flags.ED);
  EXPECT_EQ(ad->SignCount, 7u);
  EXPECT_FALSE(ad->Attested.has_value());
  EXPECT_FALSE(ad->Extensions.has_value());
}

TEST_F(AuthDataTest, RefusesMalformedData) {
  // A map of two entries that both use the key 1, refused by the strict CBOR reader.
  std::string dupKey = "\xA2\x01\x02\x01\x02";
  std::string longID(1024, '\x01');
  std::string ext = cbor::Encode(cbor::Value::Dict({}));
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {"36 bytes", head(kFlagUP).substr(0, 36), "authenticator data shorter than 37 bytes"},
      // AT promises attested credential data; its absence must not read as "no key".
      {"AT without data", head(kFlagUP | kFlagAT), "attested credential data truncated"},
      {"AT cut in the AAGUID", head(kFlagUP | kFlagAT) + kAAGUID.substr(0, 10),
       "attested credential data truncated"},
      {"empty credential id", head(kFlagUP | kFlagAT) + attested("", cose, 0),
       "credential id empty"},
      {"credential id of 1024 bytes", head(kFlagUP | kFlagAT) + attested(longID, cose, 1024),
       "credential id longer than 1023 bytes"},
      {"credential id longer than the data", head(kFlagUP | kFlagAT) + attested("abc", "", 40),
       "attested credential data truncated"},
      {"truncated key", head(kFlagUP | kFlagAT) + attested(id, cose.substr(0, 20), id.size()),
       "credential public key: truncated item"},
      {"key not a map", head(kFlagUP | kFlagAT) + attested(id, "\x01", id.size()),
       "credential public key is not a map"},
      {"key with a duplicate label", head(kFlagUP | kFlagAT) + attested(id, dupKey, id.size()),
       "credential public key: duplicate map key"},
      // Bytes the flags do not account for.
      {"trailing byte after the key", head(kFlagUP | kFlagAT) + attested(id, cose, id.size()) + "x",
       "trailing bytes in authenticator data"},
      {"attested data without AT", head(kFlagUP) + attested(id, cose, id.size()),
       "trailing bytes in authenticator data"},
      {"extensions without ED", head(kFlagUP) + ext, "trailing bytes in authenticator data"},
      {"ED without extensions", head(kFlagUP | kFlagED), "extensions: empty input"},
      {"extensions not a map", head(kFlagUP | kFlagED) + "\x80", "extensions are not a map"},
      {"trailing byte after extensions", head(kFlagUP | kFlagED) + ext + "x",
       "trailing bytes in authenticator data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT_FALSE ends the case before error() is read from a result that succeeded, and
    // SCOPED_TRACE names the failing case.
    auto ad = ParseAuthenticatorData(c.data);
    ASSERT_FALSE(ad.ok());
    EXPECT_EQ(ad.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace vantor::webauthn
