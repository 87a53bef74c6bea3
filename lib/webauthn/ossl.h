// OpenSSL helpers private to lib/webauthn (never included by other layers): the shared owners and
// error-queue drain (lib/ossl/ossl.h) under this library's ossl:: name, digests, and signature
// checks by COSE algorithm identifier. Every function leaves the calling thread's OpenSSL error
// queue empty. Thread-safe: keys are only read.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/ossl/ossl.h"

namespace vantor::webauthn::ossl {

using namespace vantor::ossl;  // the shared helpers, reached as ossl:: within lib/webauthn

// SHA-256 of data (32 bytes).
std::string Sha256(std::string_view data);
// The digest of data under md.
std::string Digest(const EVP_MD* md, std::string_view data);

// The hash a COSE signature algorithm signs with; nullptr for EdDSA and unknown algorithms.
const EVP_MD* HashOf(int64_t alg);

// Checks that key is of the kind alg signs with: an EC key on the algorithm's curve (ES256 P-256,
// ES384 P-384, ES512 P-521), an RSA key of 2048 to 16384 bits (RS*, PS*), an Ed25519 key (EdDSA).
// Errors: "unsupported algorithm <alg>", "key does not fit algorithm <alg>",
// "RSA key shorter than 2048 bits", "RSA key longer than 16384 bits".
Result<> KeyFits(EVP_PKEY* key, int64_t alg);

// Verifies sig over data with key under alg: ECDSA signatures are DER, PS* use a salt as long as
// the hash and MGF1 with the same hash, EdDSA is pure Ed25519. The key must fit alg (KeyFits).
// Errors: those of KeyFits, "signature invalid".
Result<> Verify(EVP_PKEY* key, int64_t alg, std::string_view data, std::string_view sig);

// The DER SubjectPublicKeyInfo of key, or "" when it cannot be encoded.
std::string SPKI(EVP_PKEY* key);

}  // namespace vantor::webauthn::ossl

namespace vantor::webauthn {

class PublicKey;

// The OpenSSL key inside a PublicKey, for this library's attestation checks.
struct PublicKeyAccess {
  static EVP_PKEY* Key(const PublicKey& key);
};

}  // namespace vantor::webauthn
