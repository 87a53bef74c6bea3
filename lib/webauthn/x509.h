// Certificate helpers for attestation checks (private to lib/webauthn): reading an "x5c" chain,
// extensions by OID, the subject's attributes and the properties the attestation formats
// require. Thread-safe: certificates are only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/webauthn/cbor.h"
#include "lib/webauthn/ossl.h"

namespace vantor::webauthn::x509 {

struct Chain {
  std::vector<ossl::X509Cert> certs;  // leaf first
  std::vector<std::string> der;
};

// Reads "x5c": a non-empty array of DER certificates, each filling its byte string.
// Errors: "missing x5c", "x5c is not a list of certificates", "x5c[<i>] is not a certificate".
Result<Chain> ReadChain(const cbor::Value* x5c);

struct Extension {
  std::string value;  // the extnValue contents (DER)
  bool critical = false;
};
// The extension with the dotted oid. Errors: "certificate has extension <oid> twice".
Result<std::optional<Extension>> Find(X509* cert, const char* oid);

// The first value of a subject attribute (as UTF-8), or nullopt.
std::optional<std::string> SubjectAttribute(X509* cert, int nid);

// Version 3, extensions readable, not a CA. Errors: "certificate is not version 3",
// "certificate extensions are invalid", "certificate is a CA".
Result<> CheckLeaf(X509* cert);

// When the certificate has the AAGUID extension (1.3.6.1.4.1.45724.1.1.4): not critical, an
// OCTET STRING of 16 bytes equal to aaguid. Errors: "AAGUID extension is critical",
// "AAGUID extension malformed", "certificate AAGUID does not match".
Result<> CheckAAGUID(X509* cert, std::string_view aaguid);

// True when the two keys are the same public key.
bool SameKey(EVP_PKEY* a, EVP_PKEY* b);

}  // namespace vantor::webauthn::x509
