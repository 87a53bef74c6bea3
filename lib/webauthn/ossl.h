// OpenSSL helpers private to lib/webauthn (never included by other layers): owners for the
// OpenSSL objects this library uses, the error-queue drain, digests, and signature checks by
// COSE algorithm identifier. Every function leaves the calling thread's OpenSSL error queue
// empty. Thread-safe: keys are only read.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/owned.h"

namespace vantor::webauthn::ossl {

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Bn = Owned<BIGNUM, BN_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using Cert = Owned<X509, X509_free>;

// An error "<what>: <OpenSSL's reason>" (or just "<what>" when the queue is empty); drains the
// thread's error queue.
Error Err(std::string_view what);

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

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

// Byte equality in time independent of the contents (lengths are not secret).
bool Equal(std::string_view a, std::string_view b);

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
