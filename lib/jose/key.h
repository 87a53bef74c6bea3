// Asymmetric keys for JOSE: RSA, EC on P-256, P-384 or P-521, and Ed25519, private or public.
//
// A Key is read from PEM (PKCS#8 "PRIVATE KEY", SPKI "PUBLIC KEY", or an X.509 "CERTIFICATE",
// which gives its public key), from PKCS#8 or SPKI DER, or from a JWK (RFC 7517/7518/8037), or is
// generated. Refused everywhere: other key types (DSA, RSA-PSS-restricted keys, X25519, Ed448),
// other curves, EC points not on their curve, RSA moduli above 16384 bits and public exponents
// that are even, below 3 or above 2^32, and symmetric ("oct") JWKs. Short RSA keys are readable;
// signing and verification refuse them (lib/jose/jws.h). DER must be consumed to its last byte.
//
// Thread-safe: a Key is immutable; copies share the same OpenSSL key, which may be used by many
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/jose/pem.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, for code that calls OpenSSL itself.

namespace vantor::jose {

enum class KeyType { kRSA, kEC, kEd25519 };
enum class Curve { kNone, kP256, kP384, kP521 };

// "P-256", "P-384", "P-521" (the JWK "crv" names), or "" for kNone.
std::string_view CurveName(Curve curve);
// The byte size of one coordinate (and of r and s in a JWS signature): 32, 48, 66; 0 for kNone.
size_t CoordinateSize(Curve curve);

class Key {
 public:
  // A new RSA key with a modulus of `bits`. Errors: "RSA key size <n> is not between 2048 and
  // 16384 bits", or "generating RSA key: <openssl reason>".
  static Result<Key> GenerateRSA(int bits);
  // A new EC key on curve. Errors: "unsupported curve" for kNone, "generating EC key: <reason>".
  static Result<Key> GenerateEC(Curve curve);
  // A new Ed25519 key. Error: "generating Ed25519 key: <reason>".
  static Result<Key> GenerateEd25519();

  // The key of the first PEM block of text, chosen by the block's type: "PRIVATE KEY" (PKCS#8),
  // "PUBLIC KEY" (SPKI) or "CERTIFICATE". Errors: those of DecodePEM, "unsupported PEM block
  // type \"<type>\"", and those of the DER readers below.
  static Result<Key> FromPEM(std::string_view text);
  // A private key from PKCS#8 DER (unencrypted PrivateKeyInfo). Errors: "not a PKCS#8 private
  // key", "unsupported key type", "unsupported curve", "invalid key: <reason>".
  static Result<Key> FromPKCS8(std::string_view der);
  // A public key from SubjectPublicKeyInfo DER. Errors: "not a SubjectPublicKeyInfo public
  // key", "unsupported key type", "unsupported curve", "invalid key: <reason>".
  static Result<Key> FromSPKI(std::string_view der);
  // The public key of an X.509 certificate in DER (the certificate itself is not checked).
  // Errors: "not an X.509 certificate" and those of FromSPKI.
  static Result<Key> FromCertificate(std::string_view der);
  // The public key of a JWK object. Members other than the key's own public ones ("kid", "use",
  // "alg", private members) are ignored. Errors: "jwk is not an object", "jwk has no \"kty\"",
  // "symmetric keys are not supported", "unsupported key type \"<kty>\"", "unsupported curve
  // \"<crv>\"", "jwk member \"<m>\" is missing or not base64url", "jwk member \"<m>\" has the
  // wrong length", "invalid key: <reason>".
  static Result<Key> FromJWK(const json::value& jwk);
  // A private key from a JWK object with its private members (RSA: "d", "p", "q", "dp", "dq",
  // "qi"; EC and OKP: "d"), checked against its public members. Errors: those of FromJWK, and
  // "jwk private key does not match its public key".
  static Result<Key> PrivateFromJWK(const json::value& jwk);

  KeyType Type() const;
  // The curve of an EC key; kNone for the other types.
  Curve EcCurve() const;
  // The size of the RSA modulus in bits; for EC keys the curve's size (256, 384, 521); 256 for
  // Ed25519.
  int Bits() const;
  bool IsPrivate() const;

  // The public half (the key itself when it is public).
  Key Public() const;
  // The PKCS#8 DER of a private key. Errors: "not a private key", "encoding private key: <reason>".
  Result<std::string> PKCS8() const;
  // The SubjectPublicKeyInfo DER of the public half.
  const std::string& SPKI() const;
  // The public half as a JWK holding exactly its required members in ascending key order
  // (RSA: "e", "kty", "n"; EC: "crv", "kty", "x", "y"; Ed25519: "crv", "kty", "x").
  const json::object& JWK() const;
  // The JWK thumbprint (RFC 7638) with SHA-256, in unpadded base64url.
  const std::string& Thumbprint() const;

  // The OpenSSL key; valid as long as this Key or a copy of it lives.
  evp_pkey_st* Raw() const;

  struct Impl;

 private:
  explicit Key(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend struct KeyAccess;
  std::shared_ptr<const Impl> impl_;
};

// The public key as one "PUBLIC KEY" PEM block (SPKI DER, base64 in 64-character lines).
std::string PublicKeyPEM(const Key& key);
// The private key as one "PRIVATE KEY" PEM block (PKCS#8 DER). Errors: those of Key::PKCS8.
Result<std::string> PrivateKeyPEM(const Key& key);

}  // namespace vantor::jose
