#include "lib/jose/key.h"

#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/jose/testutil.h"

namespace vantor::jose {
namespace {

using testing::ECKey;
using testing::Ed25519Key;
using testing::Must;
using testing::ReadTestdata;
using testing::RSAKey;

struct Generated {
  const char* name;
  const Key* key;
  KeyType type;
  Curve curve;
  int bits;
};

std::vector<Generated> generatedKeys() {
  return {{"RSA", &RSAKey(), KeyType::kRSA, Curve::kNone, 2048},
          {"P-256", &ECKey(Curve::kP256), KeyType::kEC, Curve::kP256, 256},
          {"P-384", &ECKey(Curve::kP384), KeyType::kEC, Curve::kP384, 384},
          {"P-521", &ECKey(Curve::kP521), KeyType::kEC, Curve::kP521, 521},
          {"Ed25519", &Ed25519Key(), KeyType::kEd25519, Curve::kNone, 256}};
}

TEST(Key, GeneratedKeysDescribeThemselvesAndSurviveEveryEncoding) {
  for (const Generated& g : generatedKeys()) {
    SCOPED_TRACE(g.name);
    const Key& key = *g.key;
    EXPECT_EQ(key.Type(), g.type);
    EXPECT_EQ(key.EcCurve(), g.curve);
    EXPECT_EQ(key.Bits(), g.bits);
    EXPECT_TRUE(key.IsPrivate());

    Key fromPKCS8 = Must(Key::FromPKCS8(Must(key.PKCS8())));
    EXPECT_TRUE(fromPKCS8.IsPrivate());
    EXPECT_EQ(fromPKCS8.SPKI(), key.SPKI());

    Key fromPEM = Must(Key::FromPEM(Must(PrivateKeyPEM(key))));
    EXPECT_TRUE(fromPEM.IsPrivate());
    EXPECT_EQ(fromPEM.SPKI(), key.SPKI());

    Key pub = key.Public();
    EXPECT_FALSE(pub.IsPrivate());
    EXPECT_EQ(pub.SPKI(), key.SPKI());
    EXPECT_EQ(Must(Key::FromPEM(PublicKeyPEM(key))).SPKI(), key.SPKI());

    Key fromJWK = Must(Key::FromJWK(key.JWK()));
    EXPECT_FALSE(fromJWK.IsPrivate());
    EXPECT_EQ(fromJWK.SPKI(), key.SPKI());
    EXPECT_EQ(fromJWK.Thumbprint(), key.Thumbprint());
    EXPECT_EQ(key.Thumbprint().size(), 43u);
  }
}

TEST(Key, DifferentKeysHaveDifferentThumbprints) {
  EXPECT_NE(RSAKey().Thumbprint(), testing::RSAKey2().Thumbprint());
  EXPECT_NE(ECKey(Curve::kP256).Thumbprint(), ECKey(Curve::kP384).Thumbprint());
}

TEST(Key, PublicKeysHaveNoPKCS8) {
  Result<std::string> der = RSAKey().Public().PKCS8();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().Text(), "not a private key");
  EXPECT_FALSE(PrivateKeyPEM(ECKey(Curve::kP256).Public()));
}

TEST(Key, JWKHoldsExactlyTheRequiredMembersInOrder) {
  EXPECT_EQ(json::Marshal(RSAKey().JWK()).substr(0, 20), R"({"e":"AQAB","kty":"R)");
  const json::object& ec = ECKey(Curve::kP521).JWK();
  ASSERT_EQ(ec.size(), 4u);
  EXPECT_EQ(ec.at("crv"), "P-521");
  // Coordinates are always full length, even when the leading bytes are zero.
  EXPECT_EQ(DecodeBase64URL(ec.at("x").as_string())->size(), 66u);
  EXPECT_EQ(DecodeBase64URL(ec.at("y").as_string())->size(), 66u);
  const json::object& ed = Ed25519Key().JWK();
  EXPECT_EQ(std::string(ed.begin()->key()), "crv");
  EXPECT_EQ(ed.at("kty"), "OKP");
}

TEST(Key, GenerateRefusesWeakOrUnknownParameters) {
  Result<Key> rsa = Key::GenerateRSA(1024);
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error().Text(), "RSA key size 1024 is not between 2048 and 16384 bits");
  EXPECT_FALSE(Key::GenerateRSA(32768));
  Result<Key> ec = Key::GenerateEC(Curve::kNone);
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Text(), "unsupported curve");
}

TEST(Key, CertificateGivesItsPublicKey) {
  Key cert = Must(Key::FromPEM(ReadTestdata("cert.pem")));
  Key key = Must(Key::FromPEM(ReadTestdata("cert_key.pem")));
  EXPECT_FALSE(cert.IsPrivate());
  EXPECT_EQ(cert.EcCurve(), Curve::kP256);
  EXPECT_EQ(cert.SPKI(), key.SPKI());
}

TEST(Key, AnRSAKeyFileReadsAsInTheSettingsFolder) {
  // The service's key file: one "PRIVATE KEY" block of PKCS#8 DER, read back as an RSA key.
  std::string pem = Must(PrivateKeyPEM(RSAKey()));
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  PemBlock block = Must(DecodePEM(pem));
  Key key = Must(Key::FromPKCS8(block.bytes));
  EXPECT_EQ(key.Type(), KeyType::kRSA);
  EXPECT_TRUE(key.IsPrivate());
  // An EC key in the same form reads too; the caller sees its type and refuses it.
  Key ec = Must(Key::FromPKCS8(Must(DecodePEM(Must(PrivateKeyPEM(ECKey(Curve::kP256))))).bytes));
  EXPECT_EQ(ec.Type(), KeyType::kEC);
}

TEST(Key, ShortRSAKeysAreReadable) {
  // Reading stays possible so that signing and verifying can name the reason for refusing.
  Key key = Must(Key::FromPEM(ReadTestdata("rsa1024.pem")));
  EXPECT_EQ(key.Type(), KeyType::kRSA);
  EXPECT_EQ(key.Bits(), 1024);
}

TEST(Key, RefusesOtherKeyTypesAndEncodings) {
  std::string pkcs8 = Must(RSAKey().PKCS8());
  const std::string& spki = RSAKey().SPKI();
  std::string certDER = Must(DecodePEM(ReadTestdata("cert.pem"))).bytes;
  struct Case {
    const char* name = nullptr;
    Result<Key> got;
    const char* error = nullptr;
  };
  const Case cases[] = {
      // Key types this library never signs or verifies with.
      {"X25519", Key::FromPEM(ReadTestdata("x25519.pem")), "unsupported key type"},
      {"Ed448", Key::FromPEM(ReadTestdata("ed448.pem")), "unsupported key type"},
      // A curve outside P-256/384/521 must not pass as an EC key.
      {"secp256k1", Key::FromPEM(ReadTestdata("secp256k1.pem")), "unsupported curve"},
      // Trailing bytes after the DER: the input is not exactly one structure.
      {"PKCS#8 with a trailing byte", Key::FromPKCS8(pkcs8 + '\0'), "not a PKCS#8 private key"},
      {"SPKI with a trailing byte", Key::FromSPKI(spki + '\0'),
       "not a SubjectPublicKeyInfo public key"},
      {"certificate with a trailing byte", Key::FromCertificate(certDER + '\0'),
       "not an X.509 certificate"},
      // One structure passed where the other is expected.
      {"SPKI as PKCS#8", Key::FromPKCS8(spki), "not a PKCS#8 private key"},
      {"PKCS#8 as SPKI", Key::FromSPKI(pkcs8), "not a SubjectPublicKeyInfo public key"},
      {"truncated PKCS#8", Key::FromPKCS8(pkcs8.substr(0, pkcs8.size() - 1)),
       "not a PKCS#8 private key"},
      // PEM types that are not read: legacy and encrypted private keys.
      {"RSA PRIVATE KEY", Key::FromPEM(EncodePEM("RSA PRIVATE KEY", pkcs8)),
       "unsupported PEM block type \"RSA PRIVATE KEY\""},
      {"ENCRYPTED PRIVATE KEY", Key::FromPEM(EncodePEM("ENCRYPTED PRIVATE KEY", pkcs8)),
       "unsupported PEM block type \"ENCRYPTED PRIVATE KEY\""},
      {"not PEM", Key::FromPEM("hello"), "no PEM block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Text(), c.error);
  }
}

json::value b64(std::string_view bytes) { return boost::json::string(Base64URL(bytes)); }

// The JWK of a generated key with one member replaced (or removed when value is null).
json::value jwkWith(const Key& key, std::string_view member, json::value value) {
  json::object jwk = key.JWK();
  if (value.is_null()) {
    jwk.erase(member);
  } else {
    jwk[member] = std::move(value);
  }
  return jwk;
}

TEST(Key, FromJWKRefusesBadMembers) {
  const Key& rsa = RSAKey();
  const Key& ec = ECKey(Curve::kP256);
  const Key& ed = Ed25519Key();
  std::string y = *DecodeBase64URL(ec.JWK().at("y").as_string());
  std::string offCurve = y;
  offCurve.back() ^= 1;
  std::string x = *DecodeBase64URL(ec.JWK().at("x").as_string());
  struct Case {
    const char* name;
    json::value jwk;
    const char* error;
  };
  const Case cases[] = {
      {"not an object", json::array{1}, "jwk is not an object"},
      {"no kty", jwkWith(rsa, "kty", nullptr), "jwk has no \"kty\""},
      // A shared secret published as a key must never become a verification key.
      {"symmetric", json::object{{"kty", "oct"}, {"k", "AAAA"}},
       "symmetric keys are not supported"},
      {"unknown kty", jwkWith(rsa, "kty", "DSA"), "unsupported key type \"DSA\""},
      {"RSA without n", jwkWith(rsa, "n", nullptr), "jwk member \"n\" is missing or not base64url"},
      // Padded or standard-alphabet base64 is not base64url.
      {"RSA n padded",
       jwkWith(rsa, "n", boost::json::string(std::string(rsa.JWK().at("n").as_string()) + "=")),
       "jwk member \"n\" is missing or not base64url"},
      {"RSA n as number", jwkWith(rsa, "n", 5), "jwk member \"n\" is missing or not base64url"},
      // e = 1 makes every "signature" equal to its own message encoding: trivially forgeable.
      {"RSA e = 1", jwkWith(rsa, "e", b64("\x01")), "invalid key: bad RSA public exponent"},
      {"RSA even e", jwkWith(rsa, "e", b64("\x01\x00\x00")),
       "invalid key: bad RSA public exponent"},
      {"EC unknown curve", jwkWith(ec, "crv", "P-192"), "unsupported curve \"P-192\""},
      // Coordinates must be full length; a short one would be read as another point.
      {"EC short x", jwkWith(ec, "x", b64(x.substr(1))), "jwk member \"x\" has the wrong length"},
      {"EC long y", jwkWith(ec, "y", b64(std::string(1, '\0') + y)),
       "jwk member \"y\" has the wrong length"},
      {"EC without y", jwkWith(ec, "y", nullptr), "jwk member \"y\" is missing or not base64url"},
      // Invalid-curve attacks need points that are not on the curve.
      {"EC point off the curve", jwkWith(ec, "y", b64(offCurve)), nullptr},
      {"OKP X25519", jwkWith(ed, "crv", "X25519"), "unsupported curve \"X25519\""},
      {"OKP short x", jwkWith(ed, "x", b64(std::string(31, 'a'))),
       "jwk member \"x\" has the wrong length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Key> key = Key::FromJWK(c.jwk);
    ASSERT_FALSE(key);
    if (c.error != nullptr) {
      EXPECT_EQ(key.error().Text(), c.error);
    } else {
      EXPECT_TRUE(key.error().Text().starts_with("invalid key")) << key.error().Text();
    }
  }
}

TEST(Key, FromJWKIgnoresPrivateMembers) {
  json::value jwk = jwkWith(ECKey(Curve::kP256), "d", b64(std::string(32, '\x01')));
  Key key = Must(Key::FromJWK(jwk));
  EXPECT_FALSE(key.IsPrivate());
  EXPECT_EQ(key.SPKI(), ECKey(Curve::kP256).SPKI());
}

TEST(Key, PrivateFromJWKRefusesAPrivatePartOfAnotherKey) {
  // A private scalar next to a public point it does not produce: signing with such a pair would
  // make signatures that the published key does not verify.
  const struct {
    const char* name;
    json::value jwk;
  } cases[] = {
      {"EC", jwkWith(ECKey(Curve::kP256), "d", b64(std::string(31, '\0') + "\x05"))},
      {"Ed25519", jwkWith(Ed25519Key(), "d", b64(std::string(32, '\x07')))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Key> key = Key::PrivateFromJWK(c.jwk);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(), "jwk private key does not match its public key");
  }
  // Without its private members a JWK is no private key.
  Result<Key> noD = Key::PrivateFromJWK(ECKey(Curve::kP256).JWK());
  ASSERT_FALSE(noD);
  EXPECT_EQ(noD.error().Text(), "jwk member \"d\" is missing or not base64url");
}

}  // namespace
}  // namespace vantor::jose
