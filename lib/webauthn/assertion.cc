// Authentication: WebAuthn Level 3 §7.2, "Verifying an Authentication Assertion".
#include "lib/webauthn/ossl.h"
#include "lib/webauthn/relying_party.h"

namespace vantor::webauthn {

Result<AssertionResult> RelyingParty::VerifyAssertion(const AssertionResponse& response,
                                                      const StoredCredential& stored,
                                                      const AssertionExpectation& expect) const {
  // An empty allow list accepts any credential. Otherwise the response's ID must equal one of the
  // listed IDs.
  if (!expect.AllowCredentials.empty()) {
    bool allowed = false;
    for (const std::string& id : expect.AllowCredentials) allowed = allowed || id == response.ID;
    if (!allowed) return Error("credential not allowed");
  }
  if (response.ID != stored.ID) return Error("credential id does not match the stored credential");
  // A response without a user handle passes this check. One that carries a handle must match the
  // expected handle byte for byte.
  if (response.UserHandle && !ossl::Equal(*response.UserHandle, expect.UserHandle)) {
    return Error("user handle mismatch");
  }
  if (auto r = checkClientData(response.ClientDataJSON, "webauthn.get", expect.Challenge); !r) {
    return r.error();
  }
  auto ad = ParseAuthenticatorData(response.AuthenticatorData);
  if (!ad) return ad.error();
  if (auto r = checkAuthData(*ad, expect.UV); !r) return r.error();
  // This is compared only when the stored credential records a BE flag. A credential stored
  // without one accepts either value.
  if (stored.BackupEligible && *stored.BackupEligible != ad->flags.BE) {
    return Error("backup eligibility changed");
  }
  auto key = PublicKey::Parse(stored.PublicKey);
  if (!key) return key.error().Wrap("stored public key");
  // The signature covers the raw authenticator data followed by SHA-256 of the client data JSON.
  // Changing any byte of either, the counter included, makes verification fail.
  std::string signedData = ad->Raw + ossl::Sha256(response.ClientDataJSON);
  if (auto r = key->Verify(signedData, response.Signature); !r) return r.error();

  AssertionResult out;
  out.CredentialID = response.ID;
  out.UserHandle = response.UserHandle;
  out.SignCount = ad->SignCount;
  // Both counters at zero means an authenticator without a counter and is not flagged. Stored 3
  // and new 3 gives true. Stored 3 and new 5 gives false. The flag is only reported; the assertion
  // still succeeds.
  out.CounterNotIncreased =
      (ad->SignCount != 0 || stored.SignCount != 0) && ad->SignCount <= stored.SignCount;
  out.flags = ad->flags;
  return out;
}

}  // namespace vantor::webauthn
