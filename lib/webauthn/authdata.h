// Authenticator data (WebAuthn Level 3 §6.1): the relying-party ID hash, the flags, the
// signature counter, the attested credential data (AT flag) and the extensions (ED flag).
//
// Refused, naming the fault: data shorter than 37 bytes, attested credential data that is
// truncated, a credential id longer than 1023 bytes, a credential public key that is not a
// strict CBOR map, extensions that are not a strict CBOR map, and bytes after the last part
// (which is also how a set AT or ED flag without its part, or a part without its flag, shows).
// The reserved flag bits are kept in `Flags::Raw` and otherwise ignored.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vantor::webauthn {

// The flags byte: user present, user verified, backup eligible, backup state, attested
// credential data included, extension data included.
struct Flags {
  bool UP = false;
  bool UV = false;
  bool BE = false;
  bool BS = false;
  bool AT = false;
  bool ED = false;
  uint8_t Raw = 0;

  static Flags FromByte(uint8_t b);
};

inline constexpr uint8_t kFlagUP = 0x01, kFlagUV = 0x04, kFlagBE = 0x08, kFlagBS = 0x10,
                         kFlagAT = 0x40, kFlagED = 0x80;
inline constexpr size_t kMaxCredentialIDLength = 1023;

struct AttestedCredential {
  std::string AAGUID;        // 16 bytes
  std::string CredentialID;  // 1 to 1023 bytes
  std::string PublicKey;     // the COSE_Key bytes as the authenticator encoded them
};

struct AuthenticatorData {
  std::string RPIDHash;  // 32 bytes: SHA-256 of the relying-party ID
  Flags flags;
  uint32_t SignCount = 0;
  std::optional<AttestedCredential> Attested;  // present exactly when flags.AT
  std::optional<std::string> Extensions;       // the CBOR map's bytes, present exactly when ED
  std::string Raw;                             // the whole authenticator data
};

// Parses authenticator data.
// Errors: "authenticator data shorter than 37 bytes", "attested credential data truncated",
// "credential id empty", "credential id longer than 1023 bytes",
// "credential public key: <CBOR reason>", "credential public key is not a map",
// "extensions: <CBOR reason>", "extensions are not a map", "trailing bytes in authenticator data".
Result<AuthenticatorData> ParseAuthenticatorData(std::string_view data);

}  // namespace vantor::webauthn
