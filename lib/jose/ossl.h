// Internal to lib/jose: owners for the OpenSSL objects this library uses and the one helper that
// turns OpenSSL's error queue into an Error. Included only by lib/jose's own .cc files.
// Thread-safe: OpenSSL's error queue is per thread.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/owned.h"

namespace vantor::jose::ossl {

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using BigNum = Owned<BIGNUM, BN_free>;
using SecretBigNum = Owned<BIGNUM, BN_clear_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using EcdsaSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using X509Cert = Owned<X509, X509_free>;
using P8Info = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// Error "<what>: <reasons>" built from (and clearing) this thread's OpenSSL error queue;
// "<what>" alone when the queue is empty.
Error Failure(std::string_view what);

// Clears this thread's OpenSSL error queue (after a failure that is reported in other words).
void ClearErrors();

// The big-endian bytes as a BIGNUM; nullptr only when OpenSSL cannot allocate.
BigNum ToBigNum(std::string_view bytes);

// The BIGNUM as big-endian bytes, left-padded with zeros to `size` bytes (0: minimal length).
// Empty when the number does not fit.
std::string FromBigNum(const BIGNUM* bn, size_t size = 0);

}  // namespace vantor::jose::ossl
