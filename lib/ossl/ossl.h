// OpenSSL helpers shared by the cryptographic libraries (lib/jose, lib/webauthn), included only by
// their .cc files and private headers: owners for the OpenSSL objects they use, the error-queue
// drain that turns a failure into an Error, big-number conversions and a constant-time
// comparison. Thread-safe: OpenSSL's error queue is per thread and nothing here is shared.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/owned.h"

namespace vantor::ossl {

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using BigNum = Owned<BIGNUM, BN_free>;
using SecretBigNum = Owned<BIGNUM, BN_clear_free>;  // private key parts: cleared when freed
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using X509Cert = Owned<X509, X509_free>;

// Error "<what>: <reason>; <reason>..." built from (and clearing) this thread's OpenSSL error
// queue; "<what>" alone when the queue is empty.
Error Failure(std::string_view what);

// Clears this thread's OpenSSL error queue (after a failure that is reported in other words).
void ClearErrors();

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The big-endian bytes as a BIGNUM; nullptr only when OpenSSL cannot allocate.
BigNum ToBigNum(std::string_view bytes);

// The BIGNUM as big-endian bytes, left-padded with zeros to `size` bytes (0: minimal length).
// Empty when the number does not fit.
std::string FromBigNum(const BIGNUM* bn, size_t size = 0);

// Byte equality in time independent of the contents (lengths are not secret).
bool Equal(std::string_view a, std::string_view b);

}  // namespace vantor::ossl
