// Attestation statements (WebAuthn Level 3 §8), checked for internal validity: this library
// consults no trust anchors or metadata, so a statement shows what the authenticator claims,
// never that a trusted maker built it. The certificates are returned for callers that do
// keep trust anchors.
//
// Formats and what each refuses:
// - "none": a non-empty statement.
// - "packed": self attestation whose "alg" differs from the credential key's or whose signature
//   over authenticatorData || clientDataHash fails; with "x5c", a signature that fails under the
//   first certificate's key, or a certificate that is not version 3, lacks subject C, O, CN or
//   OU "Authenticator Attestation", is a CA, or carries an AAGUID extension
//   (1.3.6.1.4.1.45724.1.1.4) that is critical or differs from the authenticator data's; ECDAA.
// - "fido-u2f": not exactly one certificate, a certificate key other than P-256, a credential
//   key other than ES256, a signature that fails over the U2F registration data.
// - "tpm": a version other than "2.0", a pubArea whose key differs from the credential key, a
//   certInfo that is not a TPM-generated certification of that pubArea over the hash of
//   authenticatorData || clientDataHash, a signature that fails under the AIK certificate, an
//   AIK certificate that is not version 3, has a subject, lacks the TPM subject alternative name
//   or the AIK key purpose (2.23.133.8.3), is a CA, or has a differing AAGUID extension.
// - "android-key": a signature that fails under the first certificate, a certificate key other
//   than the credential key, a key description whose challenge is not the client data hash, that
//   allows all applications, or whose key was not generated in the authenticator for signing.
// - "apple": a first certificate without the nonce extension (1.2.840.113635.100.8.2) equal to
//   SHA-256(authenticatorData || clientDataHash), or whose key is not the credential key.
// - "android-safetynet" and every other format are refused: safetynet's statement is a token
//   whose worth rests on a vendor's certificate and a clock, which this library does not keep.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/webauthn/authdata.h"
#include "lib/webauthn/cbor.h"

namespace vantor::webauthn {

enum class AttestationType { None, Self, Basic, AttCA, AnonCA };
// "none", "self", "basic", "attca", "anonca".
std::string_view AttestationTypeName(AttestationType t);

struct AttestationResult {
  AttestationType Type = AttestationType::None;
  std::vector<std::string> Certificates;  // DER, as in "x5c"
};

// What a statement is checked against.
struct AttestationInput {
  std::string_view Format;
  const cbor::Value& Statement;
  const AuthenticatorData& AuthData;  // with the attested credential data
  std::string_view ClientDataHash;    // SHA-256 of clientDataJSON
};

// Checks a statement as its format requires. Errors: "no attested credential data",
// "credential public key: <PublicKey reason>", "attestation statement is not a map",
// "unsupported attestation format \"F\"", and "<format> attestation: <reason>" with reasons
// as listed above, for example "packed attestation: signature invalid".
Result<AttestationResult> VerifyAttestation(const AttestationInput& in);

}  // namespace vantor::webauthn
