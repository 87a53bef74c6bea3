// Key::FromJWK and Key::PrivateFromJWK: JWK members to OpenSSL keys (RFC 7518 §6, RFC 8037 §2).
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "lib/base/encoding.h"
#include "lib/jose/key.h"
#include "lib/jose/key_internal.h"

namespace vantor::jose {
namespace {

// Turns a parsed JWK object into an OpenSSL key, either public-only or with its private half, and
// wraps it in a Key. fromJWK dispatches on "kty" to rsaKey, ecKey or okpKey. Each of these decodes
// base64url members through member. The RSA and EC paths push those members into a Params builder
// and get the key from EVP_PKEY_fromdata, while Ed25519 uses OpenSSL's raw key constructors.
// Decoded private members are held in Secret so they are wiped when their scope ends, and a
// private key must show that its two halves match before it is adopted.
const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Private key bytes that are wiped when they go out of scope.
struct Secret {
  std::string bytes;
  // Runs on every exit from the owning scope, including the early error returns in the loops
  // below.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The decoded bytes of a base64url member; `size` (when not 0) is the exact length required.
Result<std::string> member(const json::object& jwk, std::string_view name, size_t size = 0) {
  auto it = jwk.find(name);
  std::optional<std::string> bytes;
  // An absent member, a non-string member and text that does not decode all leave bytes unset, and
  // a value that decodes to nothing is treated the same way, so all four cases share one error.
  if (it != jwk.end() && it->value().is_string()) bytes = DecodeBase64URL(it->value().get_string());
  if (!bytes || bytes->empty()) {
    return Error("jwk member \"" + std::string(name) + "\" is missing or not base64url");
  }
  // For example, Ed25519's "x" is requested with size 32, so a 31-byte value is refused here
  // rather than padded.
  if (size != 0 && bytes->size() != size) {
    // The refused bytes may belong to a private member, so they are wiped before the error is
    // returned.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return Error("jwk member \"" + std::string(name) + "\" has the wrong length");
  }
  return std::move(*bytes);
}

// Key parameters for EVP_PKEY_fromdata. OpenSSL reads pushed values only when the parameters are
// built: the builder keeps its BIGNUMs alive until then, and texts and octets passed to it must
// outlive the call to Build.
class Params {
 public:
  // A failed allocation leaves bld_ null; every Push and Build checks for that, so the constructor
  // itself never fails.
  Params() : bld_(OSSL_PARAM_BLD_new()) {}

  // The big-endian bytes as a BIGNUM parameter.
  Result<> PushBN(const char* key, std::string_view bytes) {
    // BN_bin2bn reads the bytes as an unsigned big-endian number, so leading zero bytes do not
    // change the value.
    ossl::SecretBigNum bn(BN_bin2bn(bytesOf(bytes), static_cast<int>(bytes.size()), nullptr));
    if (!bld_ || !bn || OSSL_PARAM_BLD_push_BN(bld_.get(), key, bn.get()) != 1) {
      return ossl::Failure("invalid key");
    }
    // Kept even if a later push fails, so each BIGNUM is freed together with this Params object.
    bns_.push_back(std::move(bn));
    return Ok();
  }

  Result<> PushText(const char* key, const std::string& value) {
    // A length of 0 makes OpenSSL take the length from the NUL-terminated c_str(), which is why
    // value is a std::string and not a view.
    if (!bld_ || OSSL_PARAM_BLD_push_utf8_string(bld_.get(), key, value.c_str(), 0) != 1) {
      return ossl::Failure("invalid key");
    }
    return Ok();
  }

  Result<> PushOctets(const char* key, std::string_view value) {
    if (!bld_ ||
        OSSL_PARAM_BLD_push_octet_string(bld_.get(), key, value.data(), value.size()) != 1) {
      return ossl::Failure("invalid key");
    }
    return Ok();
  }

  // The key of `type` ("RSA", "EC") from the parameters pushed so far.
  Result<ossl::PKey> Build(const char* type, int selection) {
    if (!bld_) return ossl::Failure("invalid key");
    // The parameter array is made from whatever has been pushed up to now; anything pushed after
    // Build does not reach the key.
    ossl::Params params(OSSL_PARAM_BLD_to_param(bld_.get()));
    if (!params) return ossl::Failure("invalid key");
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return ossl::Failure("invalid key");
    EVP_PKEY* raw = nullptr;
    // selection decides which parameters are imported: EVP_PKEY_PUBLIC_KEY takes only the public
    // ones, and EVP_PKEY_KEYPAIR takes both halves.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
      return ossl::Failure("invalid key");
    }
    // The PKey takes ownership of raw.
    return ossl::PKey(raw);
  }

 private:
  ossl::ParamBld bld_;
  std::vector<ossl::SecretBigNum> bns_;
};

// For keys built from private members: the private half must produce the public half.
Result<> pairwiseCheck(EVP_PKEY* pkey) {
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return ossl::Failure("invalid key");
  if (EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    // Clears the OpenSSL error queue so the mismatch gets its own message and no stale errors are
    // left behind for later calls.
    ossl::ClearErrors();
    return Error("jwk private key does not match its public key");
  }
  return Ok();
}

// n and e are always required; with withPrivate, all six private members are required as well, so
// a JWK that has only "d" is refused.
Result<ossl::PKey> rsaKey(const json::object& jwk, bool withPrivate) {
  Params params;
  struct Part {
    const char* jwkName;
    const char* param;
  };
  static constexpr Part kPublic[] = {{"n", OSSL_PKEY_PARAM_RSA_N}, {"e", OSSL_PKEY_PARAM_RSA_E}};
  static constexpr Part kPrivate[] = {
      {"d", OSSL_PKEY_PARAM_RSA_D},          {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},    {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  for (const Part& part : kPublic) {
    Result<std::string> bytes = member(jwk, part.jwkName);
    if (!bytes) return bytes.error();
    if (Result<> r = params.PushBN(part.param, *bytes); !r) return r.error();
  }
  for (const Part& part : kPrivate) {
    // The check sits inside the loop, so a public-only import pushes no private member even when
    // the JWK carries them.
    if (!withPrivate) break;
    Result<std::string> bytes = member(jwk, part.jwkName);
    if (!bytes) return bytes.error();
    // Wrapped as soon as it is decoded, so the bytes are wiped at the end of this iteration even
    // when PushBN fails.
    Secret secret{std::move(*bytes)};
    if (Result<> r = params.PushBN(part.param, secret.bytes); !r) return r.error();
  }
  return params.Build("RSA", withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

Result<ossl::PKey> ecKey(const json::object& jwk, bool withPrivate) {
  auto crv = jwk.find("crv");
  std::string name = crv != jwk.end() && crv->value().is_string()
                         ? std::string(crv->value().get_string())
                         : std::string();
  // A missing or non-string "crv" gives an empty name, which matches none of the three curves.
  Curve curve = name == "P-256"   ? Curve::kP256
                : name == "P-384" ? Curve::kP384
                : name == "P-521" ? Curve::kP521
                                  : Curve::kNone;
  if (curve == Curve::kNone) return Error("unsupported curve \"" + name + "\"");
  size_t size = CoordinateSize(curve);
  Result<std::string> x = member(jwk, "x", size);
  if (!x) return x.error();
  Result<std::string> y = member(jwk, "y", size);
  if (!y) return y.error();
  // x and y have both been checked to be exactly size bytes, so they split unambiguously; for
  // example, 32-byte coordinates give a 65-byte point.
  std::string point = "\x04" + *x + *y;  // the uncompressed form of SEC 1 §2.3.3
  Params params;
  // The JWK "crv" text itself is passed to OpenSSL as the group name.
  if (Result<> r = params.PushText(OSSL_PKEY_PARAM_GROUP_NAME, name); !r) return r.error();
  if (Result<> r = params.PushOctets(OSSL_PKEY_PARAM_PUB_KEY, point); !r) return r.error();
  if (withPrivate) {
    // d must also be exactly size bytes, so a scalar whose leading zero bytes were dropped is
    // refused.
    Result<std::string> d = member(jwk, "d", size);
    if (!d) return d.error();
    Secret secret{std::move(*d)};
    // The public point has already been pushed, so the key holds both halves and pairwiseCheck can
    // compare them.
    if (Result<> r = params.PushBN(OSSL_PKEY_PARAM_PRIV_KEY, secret.bytes); !r) return r.error();
  }
  return params.Build("EC", withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

Result<ossl::PKey> okpKey(const json::object& jwk, bool withPrivate) {
  auto crv = jwk.find("crv");
  std::string name = crv != jwk.end() && crv->value().is_string()
                         ? std::string(crv->value().get_string())
                         : std::string();
  if (name != "Ed25519") return Error("unsupported curve \"" + name + "\"");
  // x is read first and is required in both modes; a public-only import never reads "d".
  Result<std::string> x = member(jwk, "x", 32);
  if (!x) return x.error();
  if (!withPrivate) {
    EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(*x), x->size());
    if (raw == nullptr) return ossl::Failure("invalid key");
    return ossl::PKey(raw);
  }
  Result<std::string> d = member(jwk, "d", 32);
  if (!d) return d.error();
  Secret secret{std::move(*d)};
  ossl::PKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(secret.bytes),
                                               secret.bytes.size()));
  if (!pkey) return ossl::Failure("invalid key");
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &len) != 1) return ossl::Failure("invalid key");
  // Ed25519 derives its public half from the private bytes, so comparing that half with "x" here
  // takes the place of pairwiseCheck. The length comparison keeps a shorter result from matching
  // on a prefix.
  if (len != x->size() || CRYPTO_memcmp(pub, x->data(), len) != 0) {
    return Error("jwk private key does not match its public key");
  }
  return pkey;
}

Result<Key> fromJWK(const json::value& value, bool withPrivate) {
  if (!value.is_object()) return Error("jwk is not an object");
  const json::object& jwk = value.get_object();
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->value().is_string()) return Error("jwk has no \"kty\"");
  std::string_view type = kty->value().get_string();
  // Every branch below either assigns pkey or returns, so this error text is never returned.
  Result<ossl::PKey> pkey = Error("");
  if (type == "RSA") {
    pkey = rsaKey(jwk, withPrivate);
  } else if (type == "EC") {
    pkey = ecKey(jwk, withPrivate);
  } else if (type == "OKP") {
    pkey = okpKey(jwk, withPrivate);
  } else if (type == "oct") {
    // Refused before any member is read.
    return Error("symmetric keys are not supported");
  } else {
    return Error("unsupported key type \"" + std::string(type) + "\"");
  }
  if (!pkey) return pkey.error();
  // OKP keys were already matched against "x" inside okpKey.
  if (withPrivate && type != "OKP") {
    if (Result<> r = pairwiseCheck(pkey->get()); !r) return r.error();
  }
  // withPrivate tells the Key whether it holds private material.
  return KeyAccess::Adopt(std::move(*pkey), withPrivate);
}

}  // namespace

Result<Key> Key::FromJWK(const json::value& jwk) { return fromJWK(jwk, false); }

Result<Key> Key::PrivateFromJWK(const json::value& jwk) { return fromJWK(jwk, true); }

}  // namespace vantor::jose
