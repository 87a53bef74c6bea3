// Key files of the bridge: the RSA key that signs result tokens, made on first use.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/jose/key.h"

namespace vantor::bridge {

// The RSA private key in path. A missing file gets a new 2048-bit key, written as one PKCS#8
// "PRIVATE KEY" PEM block with mode 0600 (a failed write is the error). Other read errors are
// returned unchanged. Errors: "<path>: not PEM" when the file has no PEM block, "<path>: not an
// RSA key" when the block is not a PKCS#8 RSA private key (its type label is not checked).
// An existing file is never replaced.
Result<jose::Key> LoadKey(const std::string& path);

}  // namespace vantor::bridge
