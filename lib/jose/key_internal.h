// Internal to lib/jose: turning an OpenSSL key into a Key (classification, checks, encodings).
#pragma once

#include "lib/jose/key.h"
#include "lib/jose/ossl.h"

namespace vantor::jose {

struct KeyAccess {
  // The Key for pkey after the checks listed in key.h. isPrivate says whether pkey holds the
  // private half. Errors: "unsupported key type", "unsupported curve", "invalid key: <reason>",
  // "RSA key of <n> bits is too large".
  static Result<Key> Adopt(ossl::PKey pkey, bool isPrivate);
};

}  // namespace vantor::jose
