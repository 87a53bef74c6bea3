// The attestation formats' checks, one function each, and the helpers they share (private to
// lib/webauthn; VerifyAttestation in attestation.h is the entry). Each function returns the
// reason without the "<format> attestation: " prefix. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/webauthn/attestation.h"

namespace vantor::webauthn::attest {

// authenticatorData || clientDataHash: what most formats sign.
std::string SignedData(const AttestationInput& in);
// The integer or byte-string member of the statement. Errors: "missing <name>",
// "<name> is not an integer", "<name> is not a byte string".
Result<int64_t> Int(const cbor::Value& stmt, std::string_view name);
Result<std::string_view> Bytes(const cbor::Value& stmt, std::string_view name);

Result<AttestationResult> Packed(const AttestationInput& in);
Result<AttestationResult> FidoU2F(const AttestationInput& in);
Result<AttestationResult> Apple(const AttestationInput& in);
Result<AttestationResult> AndroidKey(const AttestationInput& in);
Result<AttestationResult> TPM(const AttestationInput& in);

}  // namespace vantor::webauthn::attest
