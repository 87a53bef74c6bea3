#include "lib/jose/key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include "lib/base/encoding.h"
#include "lib/jose/key_internal.h"

namespace vantor::jose {

struct Key::Impl {
  ossl::PKey pkey;
  KeyType type = KeyType::kRSA;
  Curve curve = Curve::kNone;
  int bits = 0;
  bool isPrivate = false;
  std::string spki;
  json::object jwk;
  std::string thumbprint;
};

namespace {

constexpr int kMinRSABits = 2048;
constexpr int kMaxRSABits = 16384;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Curve curveOfName(const char* name) {
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  switch (nid) {
    case NID_X9_62_prime256v1:
      return Curve::kP256;
    case NID_secp384r1:
      return Curve::kP384;
    case NID_secp521r1:
      return Curve::kP521;
    default:
      return Curve::kNone;
  }
}

Result<std::string> bnParam(const EVP_PKEY* pkey, const char* name, size_t size = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return ossl::Failure("invalid key");
  ossl::BigNum bn(raw);
  std::string out = ossl::FromBigNum(bn.get(), size);
  if (out.empty()) return Error("invalid key: parameter out of range");
  return out;
}

// Fills the type-specific fields of impl and the public JWK, checking the key on the way.
Result<> describeRSA(Key::Impl& impl) {
  impl.type = KeyType::kRSA;
  impl.bits = EVP_PKEY_get_bits(impl.pkey.get());
  if (impl.bits > kMaxRSABits) {
    return Error("RSA key of " + std::to_string(impl.bits) + " bits is too large");
  }
  Result<std::string> n = bnParam(impl.pkey.get(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) return n.error();
  Result<std::string> e = bnParam(impl.pkey.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!e) return e.error();
  // An odd exponent of 3 up to 2^32-1: rules out e = 1 (no security at all) and oddities.
  unsigned char last = static_cast<unsigned char>(e->back());
  if (e->size() > 4 || (last & 1) == 0 || (e->size() == 1 && last < 3)) {
    return Error("invalid key: bad RSA public exponent");
  }
  impl.jwk = {{"e", Base64URL(*e)}, {"kty", "RSA"}, {"n", Base64URL(*n)}};
  return Ok();
}

Result<> describeEC(Key::Impl& impl) {
  impl.type = KeyType::kEC;
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(impl.pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                     &len) != 1) {
    ossl::ClearErrors();
    return Error("unsupported curve");
  }
  impl.curve = curveOfName(name);
  if (impl.curve == Curve::kNone) return Error("unsupported curve");
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl.pkey.get(), nullptr));
  if (!ctx) return ossl::Failure("invalid key");
  // The point must be on the curve, not at infinity, and of the group's order.
  if (EVP_PKEY_public_check(ctx.get()) != 1) return ossl::Failure("invalid key");
  size_t size = CoordinateSize(impl.curve);
  Result<std::string> x = bnParam(impl.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, size);
  if (!x) return x.error();
  Result<std::string> y = bnParam(impl.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, size);
  if (!y) return y.error();
  impl.bits = EVP_PKEY_get_bits(impl.pkey.get());
  impl.jwk = {{"crv", std::string(CurveName(impl.curve))},
              {"kty", "EC"},
              {"x", Base64URL(*x)},
              {"y", Base64URL(*y)}};
  return Ok();
}

Result<> describeEd25519(Key::Impl& impl) {
  impl.type = KeyType::kEd25519;
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(impl.pkey.get(), pub, &len) != 1 || len != sizeof pub) {
    return ossl::Failure("invalid key");
  }
  impl.bits = EVP_PKEY_get_bits(impl.pkey.get());
  std::string_view raw(reinterpret_cast<const char*>(pub), len);
  impl.jwk = {{"crv", "Ed25519"}, {"kty", "OKP"}, {"x", Base64URL(raw)}};
  return Ok();
}

Result<std::string> encodeSPKI(EVP_PKEY* pkey) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey, &der);
  if (len <= 0) return ossl::Failure("encoding public key");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<std::string> sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    return ossl::Failure("sha-256");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<Key> generate(const char* what, EVP_PKEY* raw) {
  if (raw == nullptr) return ossl::Failure(std::string("generating ") + what + " key");
  return KeyAccess::Adopt(ossl::PKey(raw), true);
}

}  // namespace

std::string_view CurveName(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return "P-256";
    case Curve::kP384:
      return "P-384";
    case Curve::kP521:
      return "P-521";
    case Curve::kNone:
      break;
  }
  return "";
}

size_t CoordinateSize(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return 32;
    case Curve::kP384:
      return 48;
    case Curve::kP521:
      return 66;
    case Curve::kNone:
      break;
  }
  return 0;
}

Result<Key> KeyAccess::Adopt(ossl::PKey pkey, bool isPrivate) {
  auto impl = std::make_shared<Key::Impl>();
  impl->pkey = std::move(pkey);
  impl->isPrivate = isPrivate;
  Result<> described = Error("unsupported key type");
  if (EVP_PKEY_is_a(impl->pkey.get(), "RSA")) {
    described = describeRSA(*impl);
  } else if (EVP_PKEY_is_a(impl->pkey.get(), "EC")) {
    described = describeEC(*impl);
  } else if (EVP_PKEY_is_a(impl->pkey.get(), "ED25519")) {
    described = describeEd25519(*impl);
  }
  if (!described) return described.error();
  Result<std::string> spki = encodeSPKI(impl->pkey.get());
  if (!spki) return spki.error();
  impl->spki = std::move(*spki);
  Result<std::string> digest = sha256(json::Marshal(impl->jwk));
  if (!digest) return digest.error();
  impl->thumbprint = Base64URL(*digest);
  return Key(std::move(impl));
}

Result<Key> Key::GenerateRSA(int bits) {
  if (bits < kMinRSABits || bits > kMaxRSABits) {
    return Error("RSA key size " + std::to_string(bits) + " is not between 2048 and 16384 bits");
  }
  return generate("RSA", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

Result<Key> Key::GenerateEC(Curve curve) {
  if (curve == Curve::kNone) return Error("unsupported curve");
  std::string name(CurveName(curve));
  return generate("EC", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name.c_str()));
}

Result<Key> Key::GenerateEd25519() {
  return generate("Ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

Result<Key> Key::FromPEM(std::string_view text) {
  Result<PemBlock> block = DecodePEM(text);
  if (!block) return block.error();
  if (block->type == "PRIVATE KEY") return FromPKCS8(block->bytes);
  if (block->type == "PUBLIC KEY") return FromSPKI(block->bytes);
  if (block->type == "CERTIFICATE") return FromCertificate(block->bytes);
  return Error("unsupported PEM block type \"" + block->type + "\"");
}

Result<Key> Key::FromPKCS8(std::string_view der) {
  const unsigned char* p = bytesOf(der);
  ossl::P8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != bytesOf(der) + der.size()) {
    ossl::ClearErrors();
    return Error("not a PKCS#8 private key");
  }
  ossl::PKey pkey(EVP_PKCS82PKEY(info.get()));
  if (!pkey) {
    ossl::ClearErrors();
    return Error("unsupported key type");
  }
  return KeyAccess::Adopt(std::move(pkey), true);
}

Result<Key> Key::FromSPKI(std::string_view der) {
  const unsigned char* p = bytesOf(der);
  ossl::PKey pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey || p != bytesOf(der) + der.size()) {
    ossl::ClearErrors();
    return Error("not a SubjectPublicKeyInfo public key");
  }
  return KeyAccess::Adopt(std::move(pkey), false);
}

Result<Key> Key::FromCertificate(std::string_view der) {
  const unsigned char* p = bytesOf(der);
  ossl::X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != bytesOf(der) + der.size()) {
    ossl::ClearErrors();
    return Error("not an X.509 certificate");
  }
  ossl::PKey pkey(X509_get_pubkey(cert.get()));
  if (!pkey) {
    ossl::ClearErrors();
    return Error("unsupported key type");
  }
  return KeyAccess::Adopt(std::move(pkey), false);
}

KeyType Key::Type() const { return impl_->type; }
Curve Key::EcCurve() const { return impl_->curve; }
int Key::Bits() const { return impl_->bits; }
bool Key::IsPrivate() const { return impl_->isPrivate; }
const std::string& Key::SPKI() const { return impl_->spki; }
const json::object& Key::JWK() const { return impl_->jwk; }
const std::string& Key::Thumbprint() const { return impl_->thumbprint; }
evp_pkey_st* Key::Raw() const { return impl_->pkey.get(); }

Key Key::Public() const {
  if (!impl_->isPrivate) return *this;
  Result<Key> pub = FromSPKI(impl_->spki);
  VT_CHECK(pub.ok());  // our own encoding of a key we accepted reads back
  return *std::move(pub);
}

Result<std::string> Key::PKCS8() const {
  if (!impl_->isPrivate) return Error("not a private key");
  ossl::P8Info info(EVP_PKEY2PKCS8(impl_->pkey.get()));
  if (!info) return ossl::Failure("encoding private key");
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return ossl::Failure("encoding private key");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

std::string PublicKeyPEM(const Key& key) { return EncodePEM("PUBLIC KEY", key.SPKI()); }

Result<std::string> PrivateKeyPEM(const Key& key) {
  Result<std::string> der = key.PKCS8();
  if (!der) return der.error();
  std::string pem = EncodePEM("PRIVATE KEY", *der);
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

}  // namespace vantor::jose
