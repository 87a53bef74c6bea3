// A WebAuthn relying party (W3C Web Authentication Level 3): the options of the two ceremonies
// in their standard JSON forms (§5.1), and the checks of a new credential (§7.1) and of an
// authentication assertion (§7.2).
//
// Registration refuses: client data of another type, challenge or origin, cross-origin
// ceremonies, an attestation object that is not strict CBOR, another relying-party ID hash, a
// missing user-present flag, a missing user-verified flag when verification is required, a
// backup state without backup eligibility, a credential id other than rawId or longer than 1023
// bytes, a credential key that does not parse or whose algorithm is not accepted, and an
// attestation statement that its format's checks refuse (see attestation.h; no trust anchors
// are consulted). Authentication refuses the same client-data, hash and flag faults, a
// credential other than the stored (or allowed) one, a user handle other than the expected one,
// and a signature that does not verify under the stored key.
// Signature counters are reported, never judged: what to store is the caller's decision.
//
//   auto rp = RelyingParty::New({"example.com", "Example", {"https://example.com"}});
//   auto opts = rp->AssertionOptions();          // send opts->Options, keep opts->Challenge
//   auto resp = ParseAssertionResponse(browserJSON);
//   auto [cred, userHandle] = lookUp(resp->ID);  // the caller's store
//   auto ok = rp->VerifyAssertion(*resp, cred,
//                                 {opts->Challenge, UserVerification::Preferred, userHandle});
//
// A RelyingParty is immutable after New: its methods may run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/webauthn/attestation.h"
#include "lib/webauthn/authdata.h"
#include "lib/webauthn/cose.h"
#include "lib/webauthn/response.h"

namespace vantor::webauthn {

enum class UserVerification { Required, Preferred, Discouraged };
// "required", "preferred", "discouraged".
std::string_view UserVerificationName(UserVerification uv);

struct RelyingPartyConfig {
  std::string ID;                    // relying-party ID: a lower-case host name ("example.com")
  std::string Name;                  // display name; the ID when empty
  std::vector<std::string> Origins;  // accepted origins, "https://host[:port]"
};

// A credential named in allowCredentials or excludeCredentials.
struct CredentialDescriptor {
  std::string ID;  // raw credential id
  std::vector<std::string> Transports;
};

// The user account a credential is created for.
struct User {
  std::string ID;           // user handle: 1 to 64 bytes
  std::string Name;         // must not be empty
  std::string DisplayName;  // Name when empty
};

inline constexpr uint32_t kDefaultTimeout = 300000;  // milliseconds

struct AssertionOptionsParams {
  std::vector<CredentialDescriptor> AllowCredentials;  // empty: a discoverable credential
  UserVerification UV = UserVerification::Preferred;
  uint32_t Timeout = kDefaultTimeout;  // 0 leaves "timeout" out
};

struct CreationOptionsParams {
  std::vector<CredentialDescriptor> ExcludeCredentials;
  UserVerification UV = UserVerification::Preferred;
  uint32_t Timeout = kDefaultTimeout;
  std::vector<int64_t> Algorithms = SupportedAlgorithms();  // in order of preference
};

// Options for the browser and the challenge to keep until the answer arrives.
struct CeremonyOptions {
  json::object Options;
  std::string Challenge;  // unpadded base64url of 32 random bytes: 43 characters
};

// What the relying party expects of a registration.
struct RegistrationExpectation {
  std::string Challenge;  // as issued with the options
  UserVerification UV = UserVerification::Preferred;
  std::vector<int64_t> Algorithms = SupportedAlgorithms();  // accepted credential algorithms
};

// A verified new credential: what the caller stores.
struct RegisteredCredential {
  std::string ID;         // raw credential id
  std::string PublicKey;  // the COSE_Key bytes as received
  int64_t Algorithm = 0;
  uint32_t SignCount = 0;
  std::vector<std::string> Transports;
  Flags flags;
  std::string AAGUID;  // 16 bytes
  std::string AttestationFormat;
  AttestationType Attestation = AttestationType::None;
  std::vector<std::string> AttestationCertificates;  // DER, leaf first, as received
  std::string AuthenticatorAttachment;
};

// A stored credential, as the caller kept it after registration.
struct StoredCredential {
  std::string ID;         // raw credential id
  std::string PublicKey;  // COSE_Key bytes
  uint32_t SignCount = 0;
  // The backup-eligible flag recorded at registration, when the caller kept it; compared with
  // the assertion's flag. Without it any value is accepted.
  std::optional<bool> BackupEligible;
};

// What the relying party expects of an assertion.
struct AssertionExpectation {
  std::string Challenge;  // as issued with the options
  UserVerification UV = UserVerification::Preferred;
  // The user handle of the credential's account. A userHandle in the response must equal it
  // (so an empty value here refuses every response that carries one).
  std::string UserHandle;
  std::vector<std::string> AllowCredentials;  // raw ids; empty: any
};

struct AssertionResult {
  std::string CredentialID;
  std::optional<std::string> UserHandle;  // as the response carried it
  uint32_t SignCount = 0;                 // the authenticator's counter
  // The counter did not grow (and is not 0 on both sides): a hint of a cloned authenticator.
  bool CounterNotIncreased = false;
  Flags flags;
};

class RelyingParty {
 public:
  // Checks and keeps the settings. Errors: "relying party id empty", "relying party id \"X\" is
  // not a lower-case host name", "no origins", "origin \"X\" is not scheme://host[:port]",
  // "origin \"X\" must use https", "origin \"X\" names its default port",
  // "origin \"X\" is not within relying party id \"Y\"".
  static Result<RelyingParty> New(RelyingPartyConfig config);

  const std::string& ID() const { return config_.ID; }
  const std::string& Name() const { return config_.Name; }
  const std::vector<std::string>& Origins() const { return config_.Origins; }

  // PublicKeyCredentialRequestOptionsJSON: "challenge", "timeout", "rpId", "allowCredentials"
  // (left out when empty), "userVerification". Errors: "credential id empty",
  // "credential id longer than 1023 bytes".
  Result<CeremonyOptions> AssertionOptions(const AssertionOptionsParams& params = {}) const;

  // PublicKeyCredentialCreationOptionsJSON: "rp" {"id", "name"}, "user" {"id", "name",
  // "displayName"}, "challenge", "pubKeyCredParams" ({"type", "alg"} each), "timeout",
  // "excludeCredentials" (left out when empty), "authenticatorSelection" {"residentKey"
  // "required", "userVerification"}, "attestation" "none". Errors: "user id empty",
  // "user id longer than 64 bytes", "user name empty", "no algorithms",
  // "unsupported algorithm <alg>", and the credential id errors of AssertionOptions.
  Result<CeremonyOptions> CreationOptions(const User& user,
                                          const CreationOptionsParams& params = {}) const;

  // Verifies a registration (§7.1) and returns the credential to store. The caller still makes
  // sure that no account already holds the credential id. Errors, in the order checked:
  // "expected challenge is not base64url of at least 16 bytes", the errors of ParseClientData,
  // "client data type \"T\" is not \"webauthn.create\"", "challenge mismatch",
  // "origin \"O\" not accepted", "cross-origin ceremony refused",
  // "attestation object: <CBOR reason>", "attestation object is not a map",
  // "attestation object: missing \"fmt|attStmt|authData\"", the errors of
  // ParseAuthenticatorData, "relying party id hash mismatch", "user not present",
  // "user not verified", "backup state without backup eligibility",
  // "no attested credential data", "credential id does not match rawId",
  // "credential public key: <PublicKey reason>", "algorithm <alg> not accepted", and the errors
  // of VerifyAttestation ("unsupported attestation format \"F\"", "<fmt> attestation: ...").
  Result<RegisteredCredential> VerifyRegistration(const RegistrationResponse& response,
                                                  const RegistrationExpectation& expect) const;

  // Verifies an assertion (§7.2) made with `stored`, the credential the caller found under the
  // response's ID. Errors, in the order checked: "credential not allowed",
  // "credential id does not match the stored credential", "user handle mismatch", the client
  // data errors of VerifyRegistration (with "webauthn.get"), the errors of
  // ParseAuthenticatorData, "relying party id hash mismatch", "user not present",
  // "user not verified", "backup state without backup eligibility",
  // "backup eligibility changed", "stored public key: <PublicKey reason>", "signature invalid".
  Result<AssertionResult> VerifyAssertion(const AssertionResponse& response,
                                          const StoredCredential& stored,
                                          const AssertionExpectation& expect) const;

 private:
  explicit RelyingParty(RelyingPartyConfig config);

  // The checks both ceremonies share (client data, RP ID hash, flags).
  Result<> checkClientData(std::string_view clientDataJSON, std::string_view type,
                           std::string_view challenge) const;
  Result<> checkAuthData(const AuthenticatorData& ad, UserVerification uv) const;

  RelyingPartyConfig config_;
  std::string rpIDHash_;
};

}  // namespace vantor::webauthn
