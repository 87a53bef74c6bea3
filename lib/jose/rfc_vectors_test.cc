// The published JOSE examples: RFC 7515 Appendix A, RFC 7520 §4, RFC 8037 Appendix A and
// RFC 7638 §3.1, from lib/jose/testdata.
#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/jose/idtoken.h"
#include "lib/jose/jws.h"
#include "lib/jose/key.h"
#include "lib/jose/testutil.h"

namespace vantor::jose {
namespace {

using testing::Must;
using testing::TestdataJSON;

std::string text(const json::value& v, std::string_view member) {
  return std::string(v.at(member).as_string());
}

// The key, algorithm, payload and token of one example.
struct Example {
  Key key;
  std::string alg;
  std::string compact;
  JWS jws;
};

Example load(const json::value& v) {
  Key key = Must(Key::PrivateFromJWK(v.at("key")));
  std::string compact = text(v, "compact");
  return {key, text(v, "alg"), compact, Must(Parse(compact))};
}

TEST(RFC7515, A2RS256SigningReproducesTheExampleAndVerifies) {
  Example ex = load(TestdataJSON("rfc7515.json").at("A.2"));
  // The example's payload has CRLF line breaks: signing must take the bytes exactly.
  EXPECT_EQ(ex.jws.payload,
            "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}");
  EXPECT_EQ(Must(Sign("RS256", ex.key, {}, ex.jws.payload)), ex.compact);
  EXPECT_TRUE(Verify(ex.jws, ex.key.Public(), IDTokenAlgorithms()));
}

TEST(RFC7515, A3ES256Verifies) {
  Example ex = load(TestdataJSON("rfc7515.json").at("A.3"));
  // The public JWK alone must do: the verifier never needs "d".
  Key pub = Must(Key::FromJWK(ex.key.JWK()));
  Result<> verified = Verify(ex.jws, pub, IDTokenAlgorithms());
  EXPECT_TRUE(verified) << verified.error().Text();
  // Signing again gives another signature (ECDSA is randomised) that verifies as well.
  std::string again = Must(Sign("ES256", ex.key, {}, ex.jws.payload));
  EXPECT_NE(again, ex.compact);
  EXPECT_TRUE(Verify(Must(Parse(again)), pub, IDTokenAlgorithms()));
}

TEST(RFC7520, Section4Signatures) {
  json::value vectors = TestdataJSON("rfc7520.json");
  const std::vector<std::string> withPS384 = {"RS256", "PS384", "ES512"};
  for (const char* section : {"4.1", "4.2", "4.3"}) {
    SCOPED_TRACE(section);
    Example ex = load(vectors.at(section));
    EXPECT_EQ(ex.jws.kid, "bilbo.baggins@hobbiton.example");
    Result<> verified = Verify(ex.jws, ex.key.Public(), withPS384);
    EXPECT_TRUE(verified) << verified.error().Text();
    // Another payload under the same signature must fail.
    JWS changed = ex.jws;
    changed.signingInput.back() ^= 1;
    EXPECT_EQ(Verify(changed, ex.key.Public(), withPS384).error().Text(),
              "signature does not verify");
  }
  // §4.1 is RSASSA-PKCS1-v1_5, deterministic: our signer reproduces it with the same header.
  Example rs = load(vectors.at("4.1"));
  EXPECT_EQ(
      Must(Sign("RS256", rs.key, {{"kid", "bilbo.baggins@hobbiton.example"}}, rs.jws.payload)),
      rs.compact);
  // §4.2 uses PS384, which is outside the algorithms accepted on ID tokens.
  Example pss = load(vectors.at("4.2"));
  EXPECT_EQ(Verify(pss.jws, pss.key.Public(), IDTokenAlgorithms()).error().Text(),
            "algorithm \"PS384\" is not allowed");
}

TEST(RFC7520, Section44HMACIsRefused) {
  json::value v = TestdataJSON("rfc7520.json").at("4.4");
  // The symmetric key is not a usable key ...
  Result<Key> key = Key::FromJWK(v.at("key"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "symmetric keys are not supported");
  // ... and the token is refused whatever key and list a caller passes.
  JWS jws = Must(Parse(text(v, "compact")));
  EXPECT_EQ(jws.alg, "HS256");
  std::vector<std::string> lenient = {"HS256", "RS256"};
  EXPECT_EQ(Verify(jws, testing::RSAKey(), lenient).error().Text(),
            "algorithm \"HS256\" is not allowed");
}

TEST(RFC8037, Ed25519KeySigningAndThumbprint) {
  json::value v = TestdataJSON("rfc8037.json");
  Key key = Must(Key::PrivateFromJWK(v.at("A.1")));
  EXPECT_EQ(key.Type(), KeyType::kEd25519);
  // A.2: the public key is the private one without "d".
  EXPECT_EQ(json::value(key.JWK()), json::Sorted(v.at("A.2")));
  // A.3: the thumbprint of the canonical {"crv","kty","x"} form.
  EXPECT_EQ(key.Thumbprint(), text(v, "A.3"));
  // A.4: Ed25519 is deterministic, so the example signature is reproduced.
  const json::value& a4 = v.at("A.4");
  EXPECT_EQ(Must(Sign("EdDSA", key, {}, text(a4, "payload"))), text(a4, "compact"));
  // A.5: and it verifies with the public key alone.
  Key pub = Must(Key::FromJWK(v.at("A.2")));
  JWS jws = Must(Parse(text(a4, "compact")));
  EXPECT_EQ(jws.payload, "Example of Ed25519 signing");
  EXPECT_TRUE(Verify(jws, pub, IDTokenAlgorithms()));
}

TEST(RFC7638, RSAThumbprint) {
  json::value v = TestdataJSON("rfc7638.json");
  Key key = Must(Key::FromJWK(v.at("key")));  // "alg" and "kid" take no part
  EXPECT_EQ(key.Thumbprint(), text(v, "thumbprint"));
}

}  // namespace
}  // namespace vantor::jose
