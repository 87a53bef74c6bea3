#include "lib/jose/jws.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include "lib/base/encoding.h"
#include "lib/jose/testutil.h"

namespace vantor::jose {
namespace {

using testing::Compact;
using testing::ECKey;
using testing::Ed25519Key;
using testing::Must;
using testing::ReadTestdata;
using testing::RSAKey;

const std::vector<std::string> kAll = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                       "PS512", "ES256", "ES384", "ES512", "EdDSA"};

struct AlgKey {
  const char* alg;
  const Key* key;
  size_t sigSize;  // 0: the RSA modulus size
};

std::vector<AlgKey> everyAlgorithm() {
  return {{"RS256", &RSAKey(), 256},
          {"RS384", &RSAKey(), 256},
          {"RS512", &RSAKey(), 256},
          {"PS256", &RSAKey(), 256},
          {"PS384", &RSAKey(), 256},
          {"PS512", &RSAKey(), 256},
          {"ES256", &ECKey(Curve::kP256), 64},
          {"ES384", &ECKey(Curve::kP384), 96},
          {"ES512", &ECKey(Curve::kP521), 132},
          {"EdDSA", &Ed25519Key(), 64}};
}

TEST(JWS, EveryAlgorithmRoundTripsWithGeneratedKeys) {
  for (const AlgKey& c : everyAlgorithm()) {
    SCOPED_TRACE(c.alg);
    // Several signatures each: ECDSA r and s are often shorter than the coordinate size and must
    // still be padded to it (for P-521 every other signature).
    for (int i = 0; i < 8; ++i) {
      std::string payload = "payload " + std::to_string(i);
      std::string token = Must(Sign(c.alg, *c.key, {{"kid", "k1"}}, payload));
      JWS jws = Must(Parse(token));
      EXPECT_EQ(jws.alg, c.alg);
      EXPECT_EQ(jws.kid, "k1");
      EXPECT_EQ(jws.payload, payload);
      EXPECT_EQ(jws.signature.size(), c.sigSize);
      Result<> verified = Verify(jws, c.key->Public(), kAll);
      EXPECT_TRUE(verified) << verified.error().Text();
    }
  }
}

TEST(JWS, ManyP256SignaturesKeepTheirFixedSize) {
  // With 400 signatures, r or s below 2^248 (a leading zero byte) turns up with near certainty.
  const Key& key = ECKey(Curve::kP256);
  for (int i = 0; i < 400; ++i) {
    JWS jws = Must(Parse(Must(Sign("ES256", key, {}, std::to_string(i)))));
    ASSERT_EQ(jws.signature.size(), 64u) << i;
    ASSERT_TRUE(Verify(jws, key, kAll)) << i;
  }
}

TEST(JWS, HeaderIsAlgThenTheCallersMembersInOrder) {
  // The result token's header and the signed client secret's header, byte for byte.
  std::string token = Must(Sign("RS256", RSAKey(), {{"typ", "JWT"}}, "{}"));
  EXPECT_EQ(*DecodeBase64URL(token.substr(0, token.find('.'))), R"({"alg":"RS256","typ":"JWT"})");
  json::object header;
  header["kid"] = "ABC123DEFG";
  header["typ"] = "JWT";
  token = Must(Sign("ES256", ECKey(Curve::kP256), header, "{}"));
  EXPECT_EQ(*DecodeBase64URL(token.substr(0, token.find('.'))),
            R"({"alg":"ES256","kid":"ABC123DEFG","typ":"JWT"})");
}

TEST(JWS, ResultTokenVerifiesWithThePublishedPublicKey) {
  // The service signs with its private key; the other side holds only the "PUBLIC KEY" PEM.
  std::string token = Must(Sign("RS256", RSAKey(), {{"typ", "JWT"}}, R"({"sub":"root"})"));
  Key published = Must(Key::FromPEM(PublicKeyPEM(RSAKey())));
  Result<> verified = Verify(Must(Parse(token)), published, {"RS256"});
  EXPECT_TRUE(verified) << verified.error().Text();
}

// An RSA-PSS signature made directly with OpenSSL, with the given salt length.
std::string pssSignature(const Key& key, std::string_view input, int saltLength) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  std::string sig(256, '\0');
  size_t len = sig.size();
  bool ok = ctx != nullptr &&
            EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.Raw()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLength) > 0 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EXPECT_TRUE(ok);
  sig.resize(len);
  return sig;
}

TEST(JWS, PSSSaltMustBeTheHashSize) {
  std::string input = Base64URL(R"({"alg":"PS256"})") + "." + Base64URL("claims");
  // The salt length of RFC 7518 §3.5 (32 bytes for SHA-256) verifies ...
  JWS good = Must(Parse(input + "." + Base64URL(pssSignature(RSAKey(), input, 32))));
  EXPECT_TRUE(Verify(good, RSAKey(), {"PS256"}));
  // ... another one (here none) is a different signature scheme and is refused.
  JWS other = Must(Parse(input + "." + Base64URL(pssSignature(RSAKey(), input, 0))));
  EXPECT_EQ(Verify(other, RSAKey(), {"PS256"}).error().Text(), "signature does not verify");
}

TEST(JWS, RSASignaturesAreDeterministicAndPSSAndECDSAAreNot) {
  for (const char* alg : {"RS256", "PS256", "ES256"}) {
    SCOPED_TRACE(alg);
    const Key& key = alg[0] == 'E' ? ECKey(Curve::kP256) : RSAKey();
    bool same = Must(Sign(alg, key, {}, "x")) == Must(Sign(alg, key, {}, "x"));
    EXPECT_EQ(same, alg[0] == 'R');
  }
}

TEST(JWS, SignRefusesWhatCannotBeVerified) {
  struct Case {
    const char* name = nullptr;
    Result<std::string> got;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"none", Sign("none", RSAKey(), {}, "x"), "algorithm \"none\" is not supported"},
      {"HS256", Sign("HS256", RSAKey(), {}, "x"), "algorithm \"HS256\" is not supported"},
      // An RS256 token from an EC key would carry a signature no verifier accepts.
      {"RS256 with EC", Sign("RS256", ECKey(Curve::kP256), {}, "x"), "RS256 needs an RSA key"},
      // ES256 is P-256 only; P-384 would give a 96-byte signature under the wrong name.
      {"ES256 with P-384", Sign("ES256", ECKey(Curve::kP384), {}, "x"),
       "ES256 needs an EC key on P-256"},
      {"EdDSA with RSA", Sign("EdDSA", RSAKey(), {}, "x"), "EdDSA needs an Ed25519 key"},
      {"public key", Sign("RS256", RSAKey().Public(), {}, "x"), "not a private key"},
      // The signer owns "alg": a caller's value could contradict the signature.
      {"alg in header", Sign("RS256", RSAKey(), {{"alg", "none"}}, "x"),
       "header must not set \"alg\""},
      {"short RSA", Sign("RS256", Must(Key::FromPEM(ReadTestdata("rsa1024.pem"))), {}, "x"),
       "RSA key of 1024 bits is too short for RS256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Text(), c.error);
  }
}

TEST(JWS, ParseRefusesMalformedTokens) {
  std::string good = Must(Sign("RS256", RSAKey(), {}, "payload"));
  std::string header = good.substr(0, good.find('.'));
  std::string rest = good.substr(good.find('.'));
  struct Case {
    const char* name;
    std::string token;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "token must have three parts"},
      // Truncated: the signature part is gone.
      {"two parts", good.substr(0, good.rfind('.')), "token must have three parts"},
      // Extra part: a JWE or a token with appended data.
      {"four parts", good + ".e30", "token must have three parts"},
      // Non-canonical encodings let one token have many spellings.
      {"padded header", header + "=" + rest, "token header is not base64url"},
      {"standard alphabet", good.substr(0, good.rfind('.') + 1) + "ab+/",
       "token signature is not base64url"},
      {"space in payload", header + ". e30" + good.substr(good.rfind('.')),
       "token payload is not base64url"},
      {"header not JSON", Compact("{alg", "x", "s"), "token header is not a JSON object"},
      {"header an array", Compact(R"(["RS256"])", "x", "s"), "token header is not a JSON object"},
      {"no alg", Compact(R"({"typ":"JWT"})", "x", "s"), "token header has no \"alg\""},
      {"alg a number", Compact(R"({"alg":256})", "x", "s"), "token header has no \"alg\""},
      {"kid a number", Compact(R"({"alg":"RS256","kid":1})", "x", "s"),
       "token header \"kid\" is not a string"},
      // An extension we do not implement must not be silently ignored.
      {"crit", Compact(R"({"alg":"RS256","crit":["exp"],"exp":1})", "x", "s"),
       "token header has \"crit\""},
      // An unencoded payload changes what the signature covers.
      {"b64 false", Compact(R"({"alg":"RS256","b64":false})", "x", "s"),
       "token header has \"b64\""},
      {"too long", Compact(R"({"alg":"RS256"})", std::string(1 << 20, 'x'), "s"),
       "token is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JWS> jws = Parse(c.token);
    ASSERT_FALSE(jws);
    EXPECT_EQ(jws.error().Text(), c.error);
  }
}

TEST(JWS, ParseKeepsTheSigningInputAsReceived) {
  std::string token = Compact(R"({"alg":"ES256", "b64":true})", "abc", "sig");
  JWS jws = Must(Parse(token));
  EXPECT_EQ(jws.signingInput, token.substr(0, token.rfind('.')));
  EXPECT_EQ(jws.signature, "sig");
  EXPECT_EQ(jws.kid, "");
  // A repeated member counts with its last value, as the JSON reader keeps it.
  EXPECT_EQ(Must(Parse(Compact(R"({"alg":"none","alg":"RS256"})", "", "s"))).alg, "RS256");
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// The same token with its signature replaced.
std::string withSignature(const std::string& token, std::string_view signature) {
  return token.substr(0, token.rfind('.') + 1) + Base64URL(signature);
}

TEST(JWS, VerifyRefusesForgedTokens) {
  const Key& rsa = RSAKey();
  const Key& p256 = ECKey(Curve::kP256);
  std::string rs256 = Must(Sign("RS256", rsa, {}, "claims"));
  std::string es256 = Must(Sign("ES256", p256, {}, "claims"));
  std::string es256Sig = Must(Parse(es256)).signature;
  std::string flipped = Must(Parse(rs256)).signature;
  flipped[17] ^= 0x04;
  std::string hsInput = Base64URL(R"({"alg":"HS256"})") + "." + Base64URL("claims");
  std::string noneInput = Base64URL(R"({"alg":"none"})") + "." + Base64URL("claims");
  Key shortKey = Must(Key::FromPEM(ReadTestdata("rsa1024.pem")));
  std::string byShortKey = Compact(R"({"alg":"RS256"})", "claims", std::string(128, '\x01'));
  std::vector<std::string> withNone = kAll;
  withNone.emplace_back("none");
  withNone.emplace_back("HS256");
  struct Case {
    const char* name;
    std::string token;
    const Key* key;
    std::vector<std::string> allowed;
    const char* error;
  };
  const Case cases[] = {
      // Signed by someone else's key.
      {"wrong key", rs256, &testing::RSAKey2(), kAll, "signature does not verify"},
      // Unsecured token: no signature at all, even when a caller lists "none".
      {"alg none", noneInput + ".", &rsa, withNone, "algorithm \"none\" is not allowed"},
      // Key confusion: an HMAC over the token with the public key's PEM as the shared secret.
      {"HS256 with the public key",
       hsInput + "." + Base64URL(hmacSHA256(PublicKeyPEM(rsa), hsInput)), &rsa, withNone,
       "algorithm \"HS256\" is not allowed"},
      // Algorithm not on the caller's list.
      {"not allowed", es256, &p256, {"RS256"}, "algorithm \"ES256\" is not allowed"},
      // RS256 header in front of an EC key: the key type must follow the algorithm.
      {"RS256 over EC", Compact(R"({"alg":"RS256"})", "claims", es256Sig), &p256, kAll,
       "RS256 needs an RSA key"},
      {"ES256 over P-384", es256, &ECKey(Curve::kP384), kAll, "ES256 needs an EC key on P-256"},
      {"ES384 over P-256", Compact(R"({"alg":"ES384"})", "claims", es256Sig + es256Sig.substr(32)),
       &p256, kAll, "ES384 needs an EC key on P-384"},
      // ECDSA signatures in another form (DER, truncated, padded) are refused by size.
      {"ECDSA short", withSignature(es256, es256Sig.substr(1)), &p256, kAll,
       "ES256 signature must be 64 bytes"},
      {"ECDSA long", withSignature(es256, es256Sig + '\0'), &p256, kAll,
       "ES256 signature must be 64 bytes"},
      {"ECDSA zero", withSignature(es256, std::string(64, '\0')), &p256, kAll,
       "signature does not verify"},
      {"flipped bit", withSignature(rs256, flipped), &rsa, kAll, "signature does not verify"},
      // The payload changed after signing.
      {"other payload",
       rs256.substr(0, rs256.find('.') + 1) + Base64URL("claimz") + rs256.substr(rs256.rfind('.')),
       &rsa, kAll, "signature does not verify"},
      {"empty signature", withSignature(rs256, ""), &rsa, kAll, "signature does not verify"},
      {"short RSA key", byShortKey, &shortKey, kAll, "RSA key of 1024 bits is too short for RS256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JWS> jws = Parse(c.token);
    ASSERT_TRUE(jws) << jws.error().Text();
    Result<> verified = Verify(*jws, *c.key, c.allowed);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().Text(), c.error);
  }
}

TEST(JWS, KeyFitsNamesTheMismatch) {
  EXPECT_TRUE(KeyFits("PS512", RSAKey()));
  EXPECT_TRUE(KeyFits("ES512", ECKey(Curve::kP521)));
  EXPECT_EQ(KeyFits("ES512", ECKey(Curve::kP384)).error().Text(), "ES512 needs an EC key on P-521");
  EXPECT_EQ(KeyFits("HS512", RSAKey()).error().Text(), "algorithm \"HS512\" is not supported");
  EXPECT_FALSE(IsSupportedAlgorithm("none"));
  EXPECT_FALSE(IsSupportedAlgorithm("rs256"));
  for (const std::string& alg : kAll) EXPECT_TRUE(IsSupportedAlgorithm(alg)) << alg;
}

}  // namespace
}  // namespace vantor::jose
