// Helpers shared by the software authenticator's files (private to lib/webauthn/testing):
// access to a TestKey's OpenSSL key, a DER writer, certificates and attestation statements.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/webauthn/ossl.h"
#include "lib/webauthn/testing/authenticator.h"

namespace vantor::webauthn::testing {

struct TestKeyAccess {
  static EVP_PKEY* Key(const TestKey& key);
};

namespace der {
// One element: class (0 universal, 2 context), constructed bit, tag number (any size), body.
std::string Element(int cls, bool constructed, uint64_t tag, std::string_view body);
std::string Sequence(std::string_view body);
std::string Set(std::string_view body);
std::string Integer(int64_t v);
std::string Enumerated(int64_t v);
std::string OctetString(std::string_view bytes);
std::string Null();
}  // namespace der

// The attestation CA: a self-signed P-256 certificate and its key.
struct Issuer {
  TestKey key;
  ossl::X509Cert cert;
  std::string der;
};
Issuer MakeCA();

// A certificate for subjectKey issued by issuer, with fields and extra extensions (and, for a
// tpm AIK, the TPM alternative name and key purpose as fields say); DER.
std::string MakeCert(EVP_PKEY* subjectKey, const Issuer& issuer, const CertFields& fields,
                     const std::vector<CertExtension>& extra, bool tpm);

// What an attestation statement is made from.
struct StatementInput {
  Format format;
  const HeldCredential& cred;
  std::string_view authData;
  std::string_view clientDataHash;
  std::string_view aaguid;
  const Tamper& tamper;
};

// The attestation keys and CA an authenticator keeps between registrations.
struct AttestationKeys {
  Issuer ca = MakeCA();
  TestKey packed = TestKey::Generate(-7);
  std::optional<TestKey> aik;  // made on first use: RSA key generation is slow
};

// The "attStmt" map for in.format. Errors: "fido-u2f needs ES256",
// "tpm cannot hold an Ed25519 key".
Result<cbor::Value> MakeStatement(const StatementInput& in, AttestationKeys& keys);

}  // namespace vantor::webauthn::testing
