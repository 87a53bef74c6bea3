// Registration: WebAuthn Level 3 §7.1, "Registering a New Credential".
#include <algorithm>

#include "lib/webauthn/ossl.h"
#include "lib/webauthn/relying_party.h"

namespace vantor::webauthn {
namespace {

// The three members of an attestation object, copied out of the decoded CBOR value so they outlive
// it.
struct AttestationObject {
  std::string fmt;
  cbor::Value attStmt;
  std::string authData;
};

// attestationObject: a CBOR map {"fmt": text, "attStmt": map, "authData": bytes}.
Result<AttestationObject> readAttestationObject(std::string_view bytes) {
  // cbor::Decode applies the strict CBOR rules; its reasons, such as duplicate map keys or
  // trailing bytes, come back prefixed with "attestation object".
  auto v = cbor::Decode(bytes);
  if (!v) return v.error().Wrap("attestation object");
  if (!v->IsMap()) return Error("attestation object is not a map");
  const cbor::Value* fmt = v->Find("fmt");
  const cbor::Value* stmt = v->Find("attStmt");
  const cbor::Value* authData = v->Find("authData");
  if (fmt == nullptr || !fmt->IsText()) return Error("attestation object: missing \"fmt\"");
  if (stmt == nullptr || !stmt->IsMap()) return Error("attestation object: missing \"attStmt\"");
  if (authData == nullptr || !authData->IsBytes()) {
    return Error("attestation object: missing \"authData\"");
  }
  return AttestationObject{fmt->AsText(), *stmt, authData->AsBytes()};
}

}  // namespace

Result<RegisteredCredential> RelyingParty::VerifyRegistration(
    const RegistrationResponse& response, const RegistrationExpectation& expect) const {
  // Client data is checked first, so a bad challenge or origin is reported before any CBOR is
  // parsed.
  if (auto r = checkClientData(response.ClientDataJSON, "webauthn.create", expect.Challenge); !r) {
    return r.error();
  }
  // The hash covers the raw JSON bytes as received and is handed to VerifyAttestation together
  // with the authenticator data.
  std::string clientDataHash = ossl::Sha256(response.ClientDataJSON);
  auto att = readAttestationObject(response.AttestationObject);
  if (!att) return att.error();
  auto ad = ParseAuthenticatorData(att->authData);
  if (!ad) return ad.error();
  if (auto r = checkAuthData(*ad, expect.UV); !r) return r.error();
  // Authenticator data without attested credential data parses, but it carries no key to register.
  if (!ad->Attested) return Error("no attested credential data");
  const AttestedCredential& cred = *ad->Attested;
  // The id inside the authenticator data must equal the one the response reports, so the id
  // returned is the one the browser named.
  if (cred.CredentialID != response.ID) return Error("credential id does not match rawId");
  auto key = PublicKey::Parse(cred.PublicKey);
  if (!key) return key.error().Wrap("credential public key");
  const auto& accepted = expect.Algorithms;
  // An algorithm the caller did not list is refused even when the library supports it.
  if (std::find(accepted.begin(), accepted.end(), key->Algorithm()) == accepted.end()) {
    return Error("algorithm " + std::to_string(key->Algorithm()) + " not accepted");
  }
  auto statement = VerifyAttestation({att->fmt, att->attStmt, *ad, clientDataHash});
  if (!statement) return statement.error();

  RegisteredCredential out;
  out.ID = cred.CredentialID;
  // Kept as the COSE bytes exactly as received, not re-encoded from the parsed key.
  out.PublicKey = cred.PublicKey;
  out.Algorithm = key->Algorithm();
  out.SignCount = ad->SignCount;
  out.Transports = response.Transports;
  out.flags = ad->flags;
  out.AAGUID = cred.AAGUID;
  out.AttestationFormat = att->fmt;
  out.Attestation = statement->Type;
  // statement is local, so its certificates are moved out rather than copied.
  out.AttestationCertificates = std::move(statement->Certificates);
  out.AuthenticatorAttachment = response.AuthenticatorAttachment;
  return out;
}

}  // namespace vantor::webauthn
