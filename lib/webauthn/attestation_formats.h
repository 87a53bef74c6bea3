// The attestation formats' checks, one function each, and the helpers they share (private to
// lib/webauthn; VerifyAttestation in attestation.h is the entry). Each function returns the
// reason without the "<format> attestation: " prefix. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/webauthn/attestation.h"
#include "lib/webauthn/cose.h"

namespace vantor::webauthn::attest {

// A statement to check, with the credential's key decoded and parsed.
struct Statement {
  const AttestationInput& in;
  const AttestedCredential& cred;
  const cbor::Value& cose;  // the credential key's COSE_Key map
  const PublicKey& key;
};

// authenticatorData || clientDataHash: what most formats sign.
std::string SignedData(const Statement& s);
// The integer or byte-string member of the statement. Errors: "missing <name>",
// "<name> is not an integer", "<name> is not a byte string".
Result<int64_t> Int(const cbor::Value& stmt, std::string_view name);
Result<std::string_view> Bytes(const cbor::Value& stmt, std::string_view name);

Result<AttestationResult> Packed(const Statement& s);
Result<AttestationResult> FidoU2F(const Statement& s);
Result<AttestationResult> Apple(const Statement& s);
Result<AttestationResult> AndroidKey(const Statement& s);
Result<AttestationResult> TPM(const Statement& s);

}  // namespace vantor::webauthn::attest
