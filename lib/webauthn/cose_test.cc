#include "lib/webauthn/cose.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <functional>

#include "lib/webauthn/testing/authenticator.h"
#include "lib/webauthn/testing/internal.h"

namespace vantor::webauthn {
namespace {

using cbor::Value;
using testing::TestKey;

TEST(COSE, EveryAlgorithmParsesAndVerifies) {
  const std::string data = "authenticator data || client data hash";
  for (int64_t a : SupportedAlgorithms()) {
    SCOPED_TRACE(std::string(AlgorithmName(a)));
    TestKey key = TestKey::Generate(a);
    auto pub = PublicKey::Parse(key.COSE());
    ASSERT_TRUE(pub.ok()) << pub.error().Text();
    EXPECT_EQ(pub->Algorithm(), a);
    EXPECT_EQ(pub->SPKI(), key.SPKI());
    std::string sig = key.Sign(data);
    EXPECT_TRUE(pub->Verify(data, sig).ok());

    // A flipped bit in the signature or in the data must fail.
    std::string bad = sig;
    bad[bad.size() / 2] ^= 0x01;
    auto r = pub->Verify(data, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "signature invalid");
    EXPECT_FALSE(pub->Verify(data + "x", sig).ok());
    // A valid signature by another key of the same algorithm must fail.
    EXPECT_FALSE(pub->Verify(data, TestKey::Generate(a).Sign(data)).ok());
  }
}

TEST(COSE, ListsTheTenAlgorithmsInOfferOrder) {
  EXPECT_EQ(SupportedAlgorithms(),
            (std::vector<int64_t>{-7, -35, -36, -257, -258, -259, -37, -38, -39, -8}));
  EXPECT_FALSE(IsSupportedAlgorithm(-19));
  EXPECT_EQ(AlgorithmName(-37), "PS256");
}

TEST(COSE, ECDSASignaturesMustBeDER) {
  TestKey key = TestKey::Generate(alg::ES256);
  auto pub = PublicKey::Parse(key.COSE());
  ASSERT_TRUE(pub.ok());
  std::string sig = key.Sign("m");
  // A raw r||s signature (the JOSE form) is not what WebAuthn carries.
  EXPECT_FALSE(pub->Verify("m", std::string(64, '\x01')).ok());
  // Bytes after the DER signature make it another encoding.
  EXPECT_FALSE(pub->Verify("m", sig + std::string(1, '\0')).ok());
}

// A PS256 signature made with the given salt length and MGF1 hash.
std::string signPSS(const TestKey& key, std::string_view data, int saltLen, const EVP_MD* mgf1) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(
      EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, testing::TestKeyAccess::Key(key)),
      1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLen), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, mgf1), 1);
  size_t len = 512;
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           ossl::Bytes(data), data.size()),
            1);
  sig.resize(len);
  return sig;
}

TEST(COSE, PSSSaltIsTheHashLengthAndMGF1UsesTheSameHash) {
  TestKey key = TestKey::Generate(alg::PS256);
  auto pub = PublicKey::Parse(key.COSE());
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(pub->Verify("m", signPSS(key, "m", 32, EVP_sha256())).ok());
  // Other PSS parameters are other signature schemes than the one the key's "alg" names.
  EXPECT_FALSE(pub->Verify("m", signPSS(key, "m", 0, EVP_sha256())).ok());
  EXPECT_FALSE(pub->Verify("m", signPSS(key, "m", 64, EVP_sha256())).ok());
  EXPECT_FALSE(pub->Verify("m", signPSS(key, "m", 32, EVP_sha1())).ok());
  // A PKCS#1 v1.5 signature is not a PS256 signature.
  TestKey rs = TestKey::Generate(alg::RS256);
  auto rsPub = PublicKey::Parse(rs.COSE());
  ASSERT_TRUE(rsPub.ok());
  cbor::Value asPSS = rs.COSEValue();
  asPSS.Set(cbor::Value::Int(3), cbor::Value::Int(alg::PS256));
  auto pssPub = PublicKey::FromCBOR(asPSS);
  ASSERT_TRUE(pssPub.ok());
  EXPECT_TRUE(rsPub->Verify("m", rs.Sign("m")).ok());
  EXPECT_FALSE(pssPub->Verify("m", rs.Sign("m")).ok());
}

TEST(COSE, RefusesKeysWhosePartsDisagree) {
  Value ec = TestKey::Generate(alg::ES256).COSEValue();
  Value rsa = TestKey::Generate(alg::RS256).COSEValue();
  Value okp = TestKey::Generate(alg::EdDSA).COSEValue();
  auto with = [](Value v, int64_t label, Value x) {
    v.Set(Value::Int(label), std::move(x));
    return v;
  };
  auto without = [](Value v, int64_t label) {
    auto& m = v.MutableMap();
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (it->first == Value::Int(label)) {
        m.erase(it);
        break;
      }
    }
    return v;
  };
  std::string y = ec.Find(-3)->AsBytes();
  y[31] ^= 0x01;
  std::string shortN = "\xC5" + std::string(127, '\x01');  // 1024 bits
  const std::string evenE("\x01\x00\x00", 3);              // 65536: even, so no RSA public exponent
  struct Case {
    const char* name;
    Value key;
    std::string error;
  };
  const Case cases[] = {
      {"not a map", Value::List({}), "key is not a map"},
      {"missing kty", without(ec, 1), "missing key type"},
      // An algorithm is what ties the key to how signatures are checked.
      {"missing alg", without(ec, 3), "missing algorithm"},
      {"unsupported alg", with(ec, 3, Value::Int(-9)), "unsupported algorithm -9"},
      {"Ed25519 under its own identifier", with(okp, 3, Value::Int(-19)),
       "unsupported algorithm -19"},
      // kty, crv and alg must all name the same kind of key.
      {"EC2 key with RSA alg", with(ec, 3, Value::Int(alg::RS256)),
       "key type 2 does not match algorithm -257"},
      {"RSA key with kty EC2", with(rsa, 1, Value::Int(2)),
       "key type 2 does not match algorithm -257"},
      {"P-256 point with crv P-384", with(ec, -1, Value::Int(2)),
       "curve 2 does not match algorithm -7"},
      {"P-256 key with ES384", with(ec, 3, Value::Int(alg::ES384)),
       "curve 1 does not match algorithm -35"},
      {"EdDSA with kty EC2", with(okp, 1, Value::Int(2)), "key type 2 does not match algorithm -8"},
      {"Ed448 curve", with(okp, -1, Value::Int(7)), "curve 7 does not match algorithm -8"},
      {"missing curve", without(ec, -1), "missing curve"},
      {"missing x", without(ec, -2), "missing x"},
      {"short x", with(ec, -2, Value::Bytes(std::string(31, '\x01'))), "x must be 32 bytes"},
      {"compressed point", with(ec, -3, Value::Bool(true)), "compressed points not accepted"},
      // A point off the curve invites invalid-curve attacks; OpenSSL must refuse it.
      {"point off the curve", with(ec, -3, Value::Bytes(y)), "invalid EC point"},
      {"zero point",
       with(with(ec, -2, Value::Bytes(std::string(32, '\0'))), -3,
            Value::Bytes(std::string(32, '\0'))),
       "invalid EC point"},
      {"short Ed25519 key", with(okp, -2, Value::Bytes(std::string(31, '\x01'))),
       "x must be 32 bytes"},
      // Short RSA moduli are factorable.
      {"1024-bit RSA", with(rsa, -1, Value::Bytes(shortN)), "RSA key shorter than 2048 bits"},
      {"even RSA exponent", with(rsa, -2, Value::Bytes(evenE)), "invalid RSA key"},
      {"missing RSA exponent", without(rsa, -2), "missing e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = PublicKey::FromCBOR(c.key);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().Text(), c.error);
  }
}

TEST(COSE, ParseRefusesTrailingBytes) {
  std::string cose = TestKey::Generate(alg::ES256).COSE();
  auto k = PublicKey::Parse(cose + std::string(1, '\0'));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().Text(), "trailing bytes after item");
}

}  // namespace
}  // namespace vantor::webauthn
