// Passkeys: the stored credential record and the store interface that the service implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace vantor::sdk {

struct PasskeyCredential {
  std::string UserID;        // its UTF-8 bytes are the WebAuthn user handle
  std::string CredentialID;  // unpadded base64url
  std::string PublicKey;     // COSE key, unpadded base64url
  uint32_t Counter = 0;
  std::vector<std::string> Transports;
  bool BackedUp = false;
  std::string Name;
  bool operator==(const PasskeyCredential&) const = default;
};

class PasskeyStore {
 public:
  virtual ~PasskeyStore() = default;
  // The credential, or nullopt when the id is not stored.
  virtual vantor::Result<std::optional<PasskeyCredential>> Find(const Context& ctx, const std::string& id) = 0;
  virtual vantor::Result<std::vector<PasskeyCredential>> ListByUser(const Context& ctx, const std::string& user) = 0;
  virtual vantor::Result<> Save(const Context& ctx, const PasskeyCredential& c) = 0;
  virtual vantor::Result<> Touch(const Context& ctx, const std::string& id, uint32_t counter) = 0;
};

// Options for the browser and the challenge the SDK keeps.
struct passkeyOptions {
  json::object Options;
  std::string Challenge;  // 43 characters
};

// Sign-in options for a discoverable credential: challenge, timeout 300000, rpId,
// userVerification "preferred", no allowCredentials. Errors "config" (500): "passkey
// configuration rejected: %v", "cannot build passkey options: %v".
vantor::Result<passkeyOptions> authenticationOptions(const std::string& rpID, const std::string& origin);

// Registration options for userID: the user's stored passkeys excluded (ids that are not
// base64url skipped), resident key required, user verification preferred, attestation "none".
// Errors: those of authenticationOptions and the store's ListByUser, unchanged.
vantor::Result<passkeyOptions> registrationOptions(const Context& ctx, const std::string& rpID,
                                                   const std::string& displayName, const std::string& origin,
                                                   const std::string& userID, const std::string& userName,
                                                   PasskeyStore& store);

// Verifies the browser's assertion against the stored credential and updates its counter.
// Errors "verification_failed" (401): "passkey response rejected: %v", "unknown passkey",
// "stored passkey key is not base64url", "passkey rejected: %v"; "config" from the relying party;
// the store's errors unchanged.
vantor::Result<PasskeyCredential> verifyAuthentication(const Context& ctx, PasskeyStore& store,
                                                       const json::object& response,
                                                       const std::string& challenge,
                                                       const std::string& origin, const std::string& rpID);

// Verifies a new credential for userID and saves it. Errors "verification_failed" (401):
// "passkey registration rejected: %v"; "config" from the relying party; the store's errors.
vantor::Result<> verifyRegistration(const Context& ctx, PasskeyStore& store, const json::object& response,
                                    const std::string& challenge, const std::string& origin,
                                    const std::string& rpID, const std::string& userID);

}  // namespace vantor::sdk
