/*
 * Builds and checks WebAuthn ceremonies for the SDK, keeping no state between calls: the caller
 * keeps the challenge that an options call returns and passes it back to the matching verify call.
 * Each function first builds a fresh relying party through newRP from the relay's host, a display
 * name and the one accepted origin. Authentication options need no store, while registration
 * options read the user's passkeys from the store to exclude them. Verification reads the
 * credential with Find, then records the new counter with Touch, or stores a new credential with
 * Save. Relying-party failures become "config" errors, ceremony failures "verification_failed",
 * and store errors pass through unchanged.
 */
#include "sdk/passkeys.h"

#include "lib/base/encoding.h"
#include "lib/webauthn/relying_party.h"
#include "sdk/errors.h"

namespace vantor::sdk {
namespace {

// The relying party of one operation: the relay's host is its id, the relay's origin the only
// accepted origin.
vantor::Result<webauthn::RelyingParty> newRP(const std::string& id, const std::string& displayName,
                                             const std::string& origin) {
  webauthn::RelyingPartyConfig c;
  c.ID = id;
  // An empty display name falls back to the relying party id, so the options always carry a name.
  c.Name = displayName.empty() ? id : displayName;
  c.Origins = {origin};
  vantor::Result<webauthn::RelyingParty> rp = webauthn::RelyingParty::New(c);
  // The relying party library rejects the configuration here, for example when the origin's host
  // does not belong to the id, as the sign-in test shows; that is reported as a configuration
  // error, not a failed verification.
  if (!rp) return ConfigError("passkey configuration rejected: " + rp.error().Text());
  return rp;
}

}  // namespace

// Passes rpID as the display name too; with no user and no store there is nothing to put in
// allowCredentials, so any discoverable credential of this relying party can answer.
vantor::Result<passkeyOptions> authenticationOptions(const std::string& rpID, const std::string& origin) {
  auto rp = newRP(rpID, rpID, origin);
  if (!rp) return rp.error();
  auto opts = rp->AssertionOptions();
  if (!opts) return ConfigError("cannot build passkey options: " + opts.error().Text());
  return passkeyOptions{std::move(opts->Options), std::move(opts->Challenge)};
}

vantor::Result<passkeyOptions> registrationOptions(const Context& ctx, const std::string& rpID,
                                                   const std::string& displayName, const std::string& origin,
                                                   const std::string& userID, const std::string& userName,
                                                   PasskeyStore& store) {
  auto rp = newRP(rpID, displayName, origin);
  if (!rp) return rp.error();
  // A store failure ends the call before any challenge is made.
  auto existing = store.ListByUser(ctx, userID);
  if (!existing) return existing.error();
  webauthn::CreationOptionsParams params;
  for (const PasskeyCredential& c : *existing) {
    std::optional<std::string> id = DecodeBase64URL(c.CredentialID);
    // A stored id that is not base64url, or that decodes to nothing, is skipped, so one bad record
    // cannot block a new registration.
    if (!id || id->empty()) continue;
    params.ExcludeCredentials.push_back({*id, c.Transports});
  }
  // An empty user name falls back to userID; the third field is given as an empty string.
  webauthn::User user{userID, userName.empty() ? userID : userName, ""};
  auto opts = rp->CreationOptions(user, params);
  if (!opts) return ConfigError("cannot build passkey options: " + opts.error().Text());
  return passkeyOptions{std::move(opts->Options), std::move(opts->Challenge)};
}

vantor::Result<PasskeyCredential> verifyAuthentication(const Context& ctx, PasskeyStore& store,
                                                       const json::object& response,
                                                       const std::string& challenge,
                                                       const std::string& origin, const std::string& rpID) {
  auto parsed = webauthn::ParseAssertionResponse(json::value(response));
  if (!parsed) return VerificationFailed("passkey response rejected: " + parsed.error().Text());
  // The raw credential id is re-encoded into the unpadded base64url form that verifyRegistration
  // stored, because that is the store's key.
  std::string id = Base64URL(parsed->ID);
  auto found = store.Find(ctx, id);
  if (!found) return found.error();
  // found is a Result holding an optional: an outer error is the store's own and is returned
  // unchanged, while an empty optional means the id is not stored.
  if (!found->has_value()) return VerificationFailed("unknown passkey");
  const PasskeyCredential& stored = **found;
  std::optional<std::string> key = DecodeBase64URL(stored.PublicKey);
  if (!key) return VerificationFailed("stored passkey key is not base64url");
  // The relying party is built only after the credential is found and its key decoded, so an
  // unknown or damaged credential is reported before any configuration error.
  auto rp = newRP(rpID, rpID, origin);
  if (!rp) return rp.error();
  webauthn::StoredCredential cred;
  cred.ID = parsed->ID;
  cred.PublicKey = *key;
  cred.SignCount = stored.Counter;
  webauthn::AssertionExpectation expect;
  expect.Challenge = challenge;
  // The assertion must name the stored owner: the user handle is expected to be the stored UserID.
  expect.UserHandle = stored.UserID;
  auto result = rp->VerifyAssertion(*parsed, cred, expect);
  if (!result) return VerificationFailed("passkey rejected: " + result.error().Text());
  // The stored counter only moves forward: stored 3 and reported 5 gives 5; stored 3 and reported
  // 2 keeps 3 and still accepts; 0 and 0 stays 0, for authenticators that do not count.
  uint32_t counter = stored.Counter;
  if (result->SignCount > stored.Counter || (result->SignCount == 0 && stored.Counter == 0)) {
    counter = result->SignCount;
  }
  // Touch runs on every accepted assertion, even when the counter did not change.
  if (auto t = store.Touch(ctx, id, counter); !t) return t.error();
  // Returns the record as read before Touch, so its Counter is the old value, not the one just
  // written.
  return stored;
}

vantor::Result<> verifyRegistration(const Context& ctx, PasskeyStore& store, const json::object& response,
                                    const std::string& challenge, const std::string& origin,
                                    const std::string& rpID, const std::string& userID) {
  auto parsed = webauthn::ParseRegistrationResponse(json::value(response));
  if (!parsed) return VerificationFailed("passkey registration rejected: " + parsed.error().Text());
  auto rp = newRP(rpID, rpID, origin);
  if (!rp) return rp.error();
  webauthn::RegistrationExpectation expect;
  expect.Challenge = challenge;
  auto cred = rp->VerifyRegistration(*parsed, expect);
  if (!cred) return VerificationFailed("passkey registration rejected: " + cred.error().Text());
  PasskeyCredential c;
  c.UserID = userID;
  // Id and key are kept as unpadded base64url, the forms that verifyAuthentication re-encodes and
  // decodes.
  c.CredentialID = Base64URL(cred->ID);
  c.PublicKey = Base64URL(cred->PublicKey);
  c.Counter = cred->SignCount;
  c.Transports = cred->Transports;
  // BackedUp records the backup state flag as it was at registration; Name is left empty.
  c.BackedUp = cred->flags.BS;
  // The store's result is the function's result, so a failed Save fails the registration.
  return store.Save(ctx, c);
}

}  // namespace vantor::sdk
