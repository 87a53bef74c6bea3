/*
 * Test keys: each TestKey shares one immutable Impl holding an OpenSSL key and its COSE algorithm
 * number, so copies name the same key. Generate picks the key type from the algorithm. COSEValue
 * exports the public half as a COSE_Key, and Sign produces WebAuthn signatures with the
 * algorithm's hash and padding. TestKeyAccess gives certs.cc and formats.cc the raw EVP_PKEY for
 * certificates.
 */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "lib/webauthn/cose.h"
#include "lib/webauthn/testing/internal.h"

namespace vantor::webauthn::testing {

struct TestKey::Impl {
  ossl::PKey key;
  int64_t alg = 0;
};

EVP_PKEY* TestKeyAccess::Key(const TestKey& key) { return key.impl_->key.get(); }

namespace {

// Minimal big-endian bytes with no leading zeros, e.g. exponent 65537 gives 01 00 01. The BigNum
// wrapper frees bn once it is copied out.
std::string bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  VT_CHECK(EVP_PKEY_get_bn_param(key, name, &bn) == 1);
  ossl::BigNum owned(bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// EC curves and Ed25519 by algorithm; any other supported algorithm gets a 2048-bit RSA key. An
// unsupported one aborts.
EVP_PKEY* generate(int64_t a) {
  switch (a) {
    case alg::ES256:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case alg::ES384:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    case alg::ES512:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    case alg::EdDSA:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    default:
      VT_CHECK(IsSupportedAlgorithm(a));
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  }
}

}  // namespace

TestKey TestKey::Generate(int64_t a) {
  auto impl = std::make_shared<Impl>();
  impl->key.reset(generate(a));
  // A failed key generation aborts the test instead of returning an empty key.
  VT_CHECK(impl->key != nullptr);
  impl->alg = a;
  TestKey k;
  k.impl_ = std::move(impl);
  return k;
}

int64_t TestKey::Algorithm() const { return impl_->alg; }

cbor::Value TestKey::COSEValue() const {
  using cbor::Value;
  EVP_PKEY* key = impl_->key.get();
  int64_t a = impl_->alg;
  // OKP key type 1 with crv 6, public key as the 32 raw bytes.
  if (a == alg::EdDSA) {
    unsigned char raw[32];
    size_t len = sizeof raw;
    VT_CHECK(EVP_PKEY_get_raw_public_key(key, raw, &len) == 1 && len == 32);
    return Value::Dict({{Value::Int(1), Value::Int(1)},
                        {Value::Int(3), Value::Int(a)},
                        {Value::Int(-1), Value::Int(6)},
                        {Value::Int(-2), Value::Bytes({reinterpret_cast<char*>(raw), len})}});
  }
  // Chosen by key type, not by algorithm, so every RSA-based algorithm shares this layout: n under
  // -1, e under -2.
  if (EVP_PKEY_is_a(key, "RSA")) {
    return Value::Dict({{Value::Int(1), Value::Int(3)},
                        {Value::Int(3), Value::Int(a)},
                        {Value::Int(-1), Value::Bytes(bnParam(key, OSSL_PKEY_PARAM_RSA_N))},
                        {Value::Int(-2), Value::Bytes(bnParam(key, OSSL_PKEY_PARAM_RSA_E))}});
  }
  // Room for the largest uncompressed point, P-521: 0x04 plus two 66-byte coordinates. A P-256
  // point has len 65, so size is 32.
  unsigned char point[1 + 2 * 66];
  size_t len = 0;
  VT_CHECK(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                           &len) == 1);
  size_t size = (len - 1) / 2;
  std::string_view p(reinterpret_cast<char*>(point), len);
  // Any EC algorithm other than ES256 or ES384 maps to crv 3.
  int64_t crv = a == alg::ES256 ? 1 : a == alg::ES384 ? 2 : 3;
  return Value::Dict({{Value::Int(1), Value::Int(2)},
                      {Value::Int(3), Value::Int(a)},
                      {Value::Int(-1), Value::Int(crv)},
                      {Value::Int(-2), Value::Bytes(p.substr(1, size))},
                      {Value::Int(-3), Value::Bytes(p.substr(1 + size, size))}});
}

std::string TestKey::COSE() const { return cbor::Encode(COSEValue()); }

std::string TestKey::SPKI() const { return ossl::SPKI(impl_->key.get()); }

std::string TestKey::Sign(std::string_view data) const {
  int64_t a = impl_->alg;
  const EVP_MD* md = ossl::HashOf(a);
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  VT_CHECK(ctx &&
           EVP_DigestSignInit_ex(ctx.get(), &pctx, md != nullptr ? EVP_MD_get0_name(md) : nullptr,
                                 nullptr, nullptr, impl_->key.get(), nullptr) == 1);
  // PSS uses a salt as long as the digest and MGF1 over the same hash.
  if (a == alg::PS256 || a == alg::PS384 || a == alg::PS512) {
    VT_CHECK(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1);
  }
  size_t len = 0;
  // The first call only sizes the output. The resize after the second call trims it, since a DER
  // ECDSA signature can be shorter than the size reported.
  VT_CHECK(EVP_DigestSign(ctx.get(), nullptr, &len, ossl::Bytes(data), data.size()) == 1);
  std::string sig(len, '\0');
  VT_CHECK(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                          ossl::Bytes(data), data.size()) == 1);
  sig.resize(len);
  return sig;
}

}  // namespace vantor::webauthn::testing
