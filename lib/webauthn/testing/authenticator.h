// A software authenticator for tests of the relying party and of code built on it. It makes
// credentials for all ten algorithms, answers creation options with a RegistrationResponseJSON
// and request options with an AuthenticationResponseJSON, as a browser would hand them over.
//
// Attestation formats: "none", "packed" self and with a certificate chain, "fido-u2f", "apple",
// "android-key" and "tpm"; the authenticator makes its own attestation CA and certificates.
// Every credential is discoverable: assertions carry the user handle. Flags (UP, UV, BE, BS),
// the counter, the origin and the relying-party ID are configurable, and the Tamper hooks let a
// test change any part of a response (client data, authenticator data, COSE key, signature,
// attestation statement, certificates, CBOR bytes, JSON members) to check each refusal.
//
// Test support only: key generation failures abort. Not thread-safe: one authenticator per test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/webauthn/cbor.h"

namespace vantor::webauthn::testing {

// A private key of one of the ten algorithms.
class TestKey {
 public:
  // A fresh key (RSA keys have 2048 bits). Aborts for other algorithms.
  static TestKey Generate(int64_t alg);

  int64_t Algorithm() const;
  cbor::Value COSEValue() const;  // the COSE_Key map in CTAP2 order
  std::string COSE() const;       // its encoding
  std::string SPKI() const;       // DER SubjectPublicKeyInfo
  // The signature over data as WebAuthn carries it (DER for ECDSA).
  std::string Sign(std::string_view data) const;

 private:
  TestKey() = default;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  friend struct TestKeyAccess;
};

enum class Format { None, PackedSelf, PackedX5C, FidoU2F, Apple, AndroidKey, TPM };
// The "fmt" text: "none", "packed", "fido-u2f", "apple", "android-key", "tpm".
std::string_view FormatName(Format f);

// A certificate extension given by dotted OID and DER value.
struct CertExtension {
  std::string oid;
  std::string value;
  bool critical = false;
};

// The attestation certificate the authenticator makes (packed, fido-u2f, android-key, apple: the
// leaf; tpm: the AIK certificate). The authenticator fills in the format's usual values first;
// a Tamper::cert hook then changes what its test needs.
struct CertFields {
  int version = 3;  // below 3: no extensions at all
  // Subject attributes by short name; packed and fido-u2f: C, O, OU "Authenticator
  // Attestation", CN; apple and android-key: CN; tpm: none.
  std::vector<std::pair<std::string, std::string>> subject;
  bool ca = false;
  // The AAGUID extension's content; packed and tpm: the authenticator's AAGUID; nullopt: none.
  std::optional<std::string> aaguid;
  bool aaguidCritical = false;
  bool tpmSAN = true;      // tpm: the TPM manufacturer/model/version alternative name
  bool aikPurpose = true;  // tpm: the AIK extended key purpose
  // android-key, apple: certify a fresh key instead of the credential key (android-key: the
  // fresh key also signs the statement).
  bool otherKey = false;
  std::vector<CertExtension> extra;  // added after the format's own extensions
};

// The android-key key description.
struct KeyDescription {
  bool present = true;                   // false: the certificate has no key description extension
  std::optional<std::string> challenge;  // the client data hash unless replaced
  bool allApplications = false;
  std::optional<int64_t> origin = 0;    // 0 = generated in the authenticator; nullopt: left out
  std::vector<int64_t> purposes = {2};  // 2 = sign
};

// Hooks that change a response while it is made, in this order. Those before "signature" run
// before signing, so the result is validly signed over the changed data.
struct Tamper {
  std::function<void(json::object&)> clientData;  // {type, challenge, origin, crossOrigin}
  std::function<void(std::string&)> clientDataJSON;
  std::function<void(cbor::Value&)> coseKey;  // registration
  std::function<void(std::string&)> authData;
  std::function<void(CertFields&)> cert;
  std::function<void(KeyDescription&)> keyDescription;
  std::function<void(std::string&)> appleNonce;
  std::function<void(std::string&)> pubArea;   // tpm, before certInfo names it
  std::function<void(std::string&)> certInfo;  // tpm, before it is signed
  std::function<void(std::string&)> signature;
  std::function<void(cbor::Value&)> attStmt;
  std::function<void(cbor::Value&)> attestationObject;
  std::function<void(std::string&)> attestationObjectBytes;
  std::function<void(json::object&)> response;  // the finished JSON form
};

struct RegisterParams {
  int64_t alg = 0;  // 0: the first offered algorithm; otherwise used even when not offered
  Format format = Format::None;
  Tamper tamper;
};

struct AssertParams {
  std::string credentialID;  // raw id; "" picks the first allowed one held, else the newest
  bool omitUserHandle = false;
  Tamper tamper;  // clientData, clientDataJSON, authData, signature, response
};

struct AuthenticatorConfig {
  std::string origin;  // "": "https://" + the relying-party ID
  std::string rpId;    // "": the options' relying-party ID
  bool UP = true, UV = true, BE = false, BS = false;
  uint32_t initialCounter = 0;  // a new credential's counter
  uint32_t counterStep = 1;     // added to the counter before each assertion (0: stays)
  std::vector<std::string> transports = {"internal", "hybrid"};
  std::string aaguid = std::string(16, '\x42');
  std::string attachment = "platform";
};

// A credential the authenticator holds.
struct HeldCredential {
  std::string id;  // raw
  std::string rpId;
  std::string userHandle;
  TestKey key;
  uint32_t counter = 0;
};

class Authenticator {
 public:
  explicit Authenticator(AuthenticatorConfig config = {});
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  AuthenticatorConfig& config();

  // A RegistrationResponseJSON for PublicKeyCredentialCreationOptionsJSON. Errors: "options:
  // <what is missing>", "credential excluded" (excludeCredentials names a held credential),
  // "fido-u2f needs ES256", "tpm cannot hold an Ed25519 key".
  Result<json::object> Register(const json::value& creationOptions,
                                const RegisterParams& params = {});
  // An AuthenticationResponseJSON for PublicKeyCredentialRequestOptionsJSON. Errors:
  // "options: <what is missing>", "no credential for <rpId>".
  Result<json::object> Assert(const json::value& requestOptions, const AssertParams& params = {});

  const std::vector<HeldCredential>& Credentials() const;
  // Sets a held credential's counter. Error: "no such credential".
  Result<> SetCounter(std::string_view id, uint32_t counter);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor::webauthn::testing
