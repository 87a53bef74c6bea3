// Internal to lib/jose: the shared OpenSSL helpers (lib/ossl/ossl.h) under this library's ossl::
// name, and the owners only this library needs. Included only by lib/jose's own .cc files.
// Thread-safe: OpenSSL's error queue is per thread.
#pragma once

#include <openssl/ec.h>
#include <openssl/x509.h>

#include "lib/base/owned.h"
#include "lib/ossl/ossl.h"

namespace vantor::jose::ossl {

using namespace vantor::ossl;  // the shared helpers, reached as ossl:: within lib/jose

using EcdsaSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using P8Info = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

}  // namespace vantor::jose::ossl
