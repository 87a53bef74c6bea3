// Passkeys: the stored credential record and the store interface that the service implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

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

}  // namespace vantor::sdk
