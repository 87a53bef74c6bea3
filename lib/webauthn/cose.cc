/*
 * Turns a COSE_Key map into an OpenSSL public key once its key type, algorithm and curve agree,
 * then verifies signatures and exports SPKI with it. FromCBOR reads kty and alg and refuses
 * algorithms outside SupportedAlgorithms. It then dispatches on key type to ec2Key, rsaKey or
 * okpKey, each of which imports the parameters into OpenSSL and runs OpenSSL's public-key check.
 * The result sits in a shared const Impl, so copies of a PublicKey share one key. PublicKeyAccess
 * hands the raw EVP_PKEY to other library code.
 */
#include "lib/webauthn/cose.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <algorithm>

#include "lib/webauthn/ossl.h"

namespace vantor::webauthn {

// Written once in FromCBOR and then only read through a pointer to const; alg decides the
// signature scheme Verify applies.
struct PublicKey::Impl {
  ossl::PKey key;
  int64_t alg = 0;
};

// Returns the key without giving up ownership; the PublicKey's Impl still owns it.
EVP_PKEY* PublicKeyAccess::Key(const PublicKey& key) { return key.impl_->key.get(); }

namespace {

// COSE key labels (RFC 9052 §7, RFC 9053 §7, RFC 8230 §4).
constexpr int64_t kKty = 1, kAlg = 3, kCrvOrN = -1, kXOrE = -2, kY = -3;
constexpr int64_t kOKP = 1, kEC2 = 2, kRSA = 3;

struct Curve {
  int64_t crv;
  const char* group;
  size_t size;  // bytes of a coordinate
};

// The EC curve of an ECDSA algorithm.
const Curve* curveOf(int64_t a) {
  // Curve label values and coordinate sizes; P-521 coordinates take 66 bytes because 521 bits
  // round up to 66 bytes.
  static const Curve p256{1, "prime256v1", 32}, p384{2, "secp384r1", 48}, p521{3, "secp521r1", 66};
  switch (a) {
    case alg::ES256:
      return &p256;
    case alg::ES384:
      return &p384;
    case alg::ES512:
      return &p521;
    default:
      return nullptr;
  }
}

// Only ECDSA algorithms have a curve, so anything else that is not EdDSA maps to RSA. FromCBOR
// calls this only after IsSupportedAlgorithm, which leaves just the RS and PS families for that
// branch.
int64_t keyTypeOf(int64_t a) {
  if (curveOf(a) != nullptr) return kEC2;
  return a == alg::EdDSA ? kOKP : kRSA;
}

std::string num(int64_t n) { return std::to_string(n); }

// The byte string under label, checked for presence and (when size > 0) length.
Result<std::string_view> bytesAt(const cbor::Value& key, int64_t label, std::string_view name,
                                 size_t size) {
  const cbor::Value* v = key.Find(label);
  if (v == nullptr) return Error("missing " + std::string(name));
  // A size of 0 accepts any length, as for RSA n and e, so only the type is checked; a 31-byte x
  // for P-256 gives "x must be 32 bytes".
  if (!v->IsBytes() || (size > 0 && v->AsBytes().size() != size)) {
    if (size == 0) return Error(std::string(name) + " must be a byte string");
    return Error(std::string(name) + " must be " + std::to_string(size) + " bytes");
  }
  return std::string_view(v->AsBytes());
}

// Runs OpenSSL's public-key validation on key.
bool publicCheck(EVP_PKEY* key) {
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  bool ok = ctx && EVP_PKEY_public_check(ctx.get()) == 1;
  // The error queue is cleared whether or not the check passed, so a refused key leaves no OpenSSL
  // errors for later calls to find.
  ERR_clear_error();
  return ok;
}

// Builds a public key of `type` from parameters; nullptr when OpenSSL refuses them.
ossl::PKey fromParams(const char* type, const OSSL_PARAM* params) {
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) !=
          1) {
    // A refused import is reported as nullptr with the queue cleared, and callers turn it into
    // their own error text.
    ERR_clear_error();
    return nullptr;
  }
  return ossl::PKey(key);
}

Result<ossl::PKey> ec2Key(const cbor::Value& key, int64_t a) {
  // Not null, because FromCBOR reaches this only when keyTypeOf found a curve for a.
  const Curve& curve = *curveOf(a);
  const cbor::Value* crv = key.Find(kCrvOrN);
  if (crv == nullptr || !crv->IsInt()) return Error("missing curve");
  if (crv->AsInt() != curve.crv) {
    return Error("curve " + num(crv->AsInt()) + " does not match algorithm " + num(a));
  }
  auto x = bytesAt(key, kXOrE, "x", curve.size);
  if (!x) return x.error();
  // A boolean y is the COSE compressed form; it is caught before the length check so that it gets
  // its own error.
  if (const cbor::Value* y = key.Find(kY); y != nullptr && y->IsBool()) {
    return Error("compressed points not accepted");
  }
  auto y = bytesAt(key, kY, "y", curve.size);
  if (!y) return y.error();
  // Uncompressed SEC1 point: 0x04, then x, then y, each exactly curve.size bytes, which is 1 + 32
  // + 32 = 65 bytes for P-256.
  std::string point = "\x04" + std::string(*x) + std::string(*y);
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return ossl::Failure("cannot build EC parameters");
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return ossl::Failure("cannot build EC parameters");
  ossl::PKey pkey = fromParams("EC", params.get());
  // OpenSSL's check is what refuses points off the curve and the all-zero point.
  if (!pkey || !publicCheck(pkey.get())) return Error("invalid EC point");
  return pkey;
}

Result<ossl::PKey> rsaKey(const cbor::Value& key) {
  auto n = bytesAt(key, kCrvOrN, "n", 0);
  if (!n) return n.error();
  auto e = bytesAt(key, kXOrE, "e", 0);
  if (!e) return e.error();
  ossl::BigNum bn(BN_bin2bn(ossl::Bytes(*n), static_cast<int>(n->size()), nullptr));
  ossl::BigNum be(BN_bin2bn(ossl::Bytes(*e), static_cast<int>(e->size()), nullptr));
  if (!bn || !be) return ossl::Failure("cannot read RSA parameters");
  // Bit length comes from the value, so a 256-byte n with a leading zero byte has at most 2040
  // bits and is refused.
  if (BN_num_bits(bn.get()) < 2048) return Error("RSA key shorter than 2048 bits");
  if (BN_num_bits(bn.get()) > 16384) return Error("RSA key longer than 16384 bits");
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return ossl::Failure("cannot build RSA parameters");
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return ossl::Failure("cannot build RSA parameters");
  ossl::PKey pkey = fromParams("RSA", params.get());
  if (!pkey || !publicCheck(pkey.get())) return Error("invalid RSA key");
  return pkey;
}

Result<ossl::PKey> okpKey(const cbor::Value& key) {
  const cbor::Value* crv = key.Find(kCrvOrN);
  if (crv == nullptr || !crv->IsInt()) return Error("missing curve");
  // COSE crv 6 is Ed25519; any other value, such as 7 (Ed448), gets the curve error.
  if (crv->AsInt() != 6) {
    return Error("curve " + num(crv->AsInt()) + " does not match algorithm " + num(alg::EdDSA));
  }
  auto x = bytesAt(key, kXOrE, "x", 32);
  if (!x) return x.error();
  // An Ed25519 public key is the 32 raw bytes of x, imported directly without a parameter builder.
  ossl::PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ossl::Bytes(*x), 32));
  if (!pkey || !publicCheck(pkey.get())) {
    ERR_clear_error();
    return Error("invalid Ed25519 key");
  }
  return pkey;
}

}  // namespace

// Built once on first use and returned by reference.
const std::vector<int64_t>& SupportedAlgorithms() {
  static const std::vector<int64_t> kAll = {alg::ES256, alg::ES384, alg::ES512, alg::RS256,
                                            alg::RS384, alg::RS512, alg::PS256, alg::PS384,
                                            alg::PS512, alg::EdDSA};
  return kAll;
}

bool IsSupportedAlgorithm(int64_t a) {
  const auto& all = SupportedAlgorithms();
  return std::find(all.begin(), all.end(), a) != all.end();
}

std::string_view AlgorithmName(int64_t a) {
  switch (a) {
    case alg::ES256:
      return "ES256";
    case alg::ES384:
      return "ES384";
    case alg::ES512:
      return "ES512";
    case alg::RS256:
      return "RS256";
    case alg::RS384:
      return "RS384";
    case alg::RS512:
      return "RS512";
    case alg::PS256:
      return "PS256";
    case alg::PS384:
      return "PS384";
    case alg::PS512:
      return "PS512";
    case alg::EdDSA:
      return "EdDSA";
    default:
      return "";
  }
}

// Decode errors, trailing bytes after the map among them, pass through unchanged.
Result<PublicKey> PublicKey::Parse(std::string_view cose) {
  auto v = cbor::Decode(cose);
  if (!v) return v.error();
  return FromCBOR(*v);
}

Result<PublicKey> PublicKey::FromCBOR(const cbor::Value& key) {
  if (!key.IsMap()) return Error("key is not a map");
  const cbor::Value* kty = key.Find(kKty);
  if (kty == nullptr || !kty->IsInt()) return Error("missing key type");
  const cbor::Value* a = key.Find(kAlg);
  if (a == nullptr || !a->IsInt()) return Error("missing algorithm");
  if (!IsSupportedAlgorithm(a->AsInt())) return Error("unsupported algorithm " + num(a->AsInt()));
  // Checked before dispatch, so an EC2 map with alg -257 fails here with "key type 2 does not
  // match algorithm -257" and never reaches rsaKey.
  if (kty->AsInt() != keyTypeOf(a->AsInt())) {
    return Error("key type " + num(kty->AsInt()) + " does not match algorithm " + num(a->AsInt()));
  }
  Result<ossl::PKey> pkey = kty->AsInt() == kEC2   ? ec2Key(key, a->AsInt())
                            : kty->AsInt() == kRSA ? rsaKey(key)
                                                   : okpKey(key);
  if (!pkey) return pkey.error();
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(*pkey);
  impl->alg = a->AsInt();
  return PublicKey(std::move(impl));
}

int64_t PublicKey::Algorithm() const { return impl_->alg; }

// The scheme follows the stored alg and not the key type, so an RSA key parsed under PS256 rejects
// PKCS#1 v1.5 signatures.
Result<> PublicKey::Verify(std::string_view data, std::string_view signature) const {
  return ossl::Verify(impl_->key.get(), impl_->alg, data, signature);
}

std::string PublicKey::SPKI() const { return ossl::SPKI(impl_->key.get()); }

}  // namespace vantor::webauthn
