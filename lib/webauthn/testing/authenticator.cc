/*
 * Plays the part of a browser and authenticator in tests. From creation or request options it
 * mints and remembers credentials, then returns the JSON that the response readers accept.
 * Register builds client data, authenticator data and an attestation object in that order, because
 * each later piece hashes or embeds the earlier ones, and it stores the credential only after all
 * of them succeed. Assert picks a stored credential, advances its counter and signs the
 * authenticator data plus the client data hash. Tamper hooks, where set, edit each piece right
 * after it is built, so later hashes and signatures cover the edited form.
 */
#include "lib/webauthn/testing/authenticator.h"

#include "lib/base/encoding.h"
#include "lib/base/random.h"
#include "lib/webauthn/authdata.h"
#include "lib/webauthn/cose.h"
#include "lib/webauthn/testing/internal.h"

namespace vantor::webauthn::testing {

// What an attestation object is made from.
struct Attesting {
  // The fields are references and views into the caller's locals, so an Attesting must not outlive
  // the call that fills it.
  const HeldCredential& cred;
  std::string_view authData;
  std::string clientDataHash;
  const AuthenticatorConfig& cfg;
  const Tamper& t;
};

struct Authenticator::Impl {
  AuthenticatorConfig config;
  std::vector<HeldCredential> creds;
  std::unique_ptr<AttestationKeys> keys;  // made on the first attested registration

  // The encoded attestation object with a statement of `format`.
  Result<std::string> attestationObject(Format format, const Attesting& a);
};

namespace {

// A present member that is not a string is reported as missing, just like an absent one.
Result<std::string> textAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) {
    return Error("options: missing \"" + std::string(key) + "\"");
  }
  return std::string(it->value().get_string());
}

Result<std::string> bytesAt(const json::object& o, std::string_view key) {
  auto t = textAt(o, key);
  // Returns the error from textAt unchanged.
  if (!t) return t;
  auto b = DecodeBase64URL(*t);
  if (!b) return Error("options: \"" + std::string(key) + "\" is not base64url");
  return std::move(*b);
}

const json::object* objectAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

// The raw ids of a descriptor list ("allowCredentials", "excludeCredentials").
std::vector<std::string> descriptorIDs(const json::object& o, std::string_view key) {
  std::vector<std::string> ids;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return ids;
  for (const json::value& d : it->value().get_array()) {
    if (!d.is_object()) continue;
    if (auto id = bytesAt(d.get_object(), "id")) ids.push_back(std::move(*id));
  }
  return ids;
}

// A non-zero requested algorithm wins outright. Otherwise the first supported alg in
// pubKeyCredParams is used. If the list is absent or holds nothing supported, the result is ES256.
int64_t chooseAlgorithm(const json::object& o, int64_t wanted) {
  if (wanted != 0) return wanted;
  auto it = o.find("pubKeyCredParams");
  if (it != o.end() && it->value().is_array()) {
    for (const json::value& p : it->value().get_array()) {
      const json::value* a = p.is_object() ? p.get_object().if_contains("alg") : nullptr;
      if (a != nullptr && a->is_int64() && IsSupportedAlgorithm(a->get_int64())) {
        return a->get_int64();
      }
    }
  }
  return alg::ES256;
}

std::string clientDataJSON(std::string_view type, std::string_view challenge,
                           std::string_view origin, const Tamper& t) {
  json::object cd{
      {"type", type}, {"challenge", challenge}, {"origin", origin}, {"crossOrigin", false}};
  // The structured hook runs before marshalling and the text hook after it. The returned text is
  // exactly what is later hashed and signed.
  if (t.clientData) t.clientData(cd);
  std::string text = json::Marshal(cd);
  if (t.clientDataJSON) t.clientDataJSON(text);
  return text;
}

// rpIdHash, flags and counter.
std::string authDataHead(std::string_view rpId, const AuthenticatorConfig& c, uint8_t extra,
                         uint32_t counter) {
  uint8_t flags = extra | (c.UP ? kFlagUP : 0) | (c.UV ? kFlagUV : 0) | (c.BE ? kFlagBE : 0) |
                  (c.BS ? kFlagBS : 0);
  std::string ad = ossl::Sha256(rpId);
  ad += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) ad += static_cast<char>(counter >> shift & 0xFF);
  return ad;
}

std::string originFor(const AuthenticatorConfig& c, std::string_view rpId) {
  return c.origin.empty() ? "https://" + std::string(rpId) : c.origin;
}

// Authenticator data of a registration: the head, then AAGUID, id length, id and COSE key.
std::string attestedAuthData(const HeldCredential& cred, const AuthenticatorConfig& cfg,
                             const Tamper& t) {
  // The coseKey hook edits the key before encoding, so the embedded bytes and any later statement
  // both see the edited key.
  cbor::Value cose = cred.key.COSEValue();
  if (t.coseKey) t.coseKey(cose);
  std::string ad = authDataHead(cred.rpId, cfg, kFlagAT, cred.counter) + cfg.aaguid;
  // Writes the credential id length as two bytes, high then low. A 32-byte id gives 00 20.
  ad += static_cast<char>(cred.id.size() >> 8);
  ad += static_cast<char>(cred.id.size() & 0xFF);
  ad += cred.id + cbor::Encode(cose);
  // The attestation statement is made from this returned value, so edits here are covered by it.
  if (t.authData) t.authData(ad);
  return ad;
}

json::object registrationJSON(const HeldCredential& cred, std::string_view cdj,
                              std::string_view authData, std::string_view attObj,
                              const AuthenticatorConfig& cfg) {
  json::array transports;
  for (const std::string& name : cfg.transports) transports.emplace_back(name);
  // Carries publicKey, publicKeyAlgorithm and authenticatorData, which ParseRegistrationResponse
  // does not read.
  json::object response{
      {"clientDataJSON", Base64URL(cdj)},           {"authenticatorData", Base64URL(authData)},
      {"transports", std::move(transports)},        {"publicKey", Base64URL(cred.key.SPKI())},
      {"publicKeyAlgorithm", cred.key.Algorithm()}, {"attestationObject", Base64URL(attObj)}};
  return json::object{{"id", Base64URL(cred.id)},
                      {"rawId", Base64URL(cred.id)},
                      {"response", std::move(response)},
                      {"authenticatorAttachment", cfg.attachment},
                      {"clientExtensionResults", json::object()},
                      {"type", "public-key"}};
}

}  // namespace

Result<std::string> Authenticator::Impl::attestationObject(Format format, const Attesting& a) {
  // Attestation keys are made once and only when a format other than None first asks for them,
  // then reused for every later registration.
  if (format != Format::None && !keys) keys = std::make_unique<AttestationKeys>();
  auto stmt =
      format == Format::None
          ? Result<cbor::Value>(cbor::Value::Dict({}))
          : MakeStatement({format, a.cred, a.authData, a.clientDataHash, a.cfg.aaguid, a.t}, *keys);
  if (!stmt) return stmt.error();
  // The hooks run in order: statement, whole object, then encoded bytes. Each one sees the result
  // of the earlier ones.
  if (a.t.attStmt) a.t.attStmt(*stmt);
  cbor::Value obj =
      cbor::Value::Dict({{cbor::Value::Text("fmt"), cbor::Value::Text(FormatName(format))},
                         {cbor::Value::Text("attStmt"), std::move(*stmt)},
                         {cbor::Value::Text("authData"), cbor::Value::Bytes(a.authData)}});
  if (a.t.attestationObject) a.t.attestationObject(obj);
  std::string bytes = cbor::Encode(obj);
  if (a.t.attestationObjectBytes) a.t.attestationObjectBytes(bytes);
  return bytes;
}

// impl_ is created before config is moved in, so Impl's default members exist first.
Authenticator::Authenticator(AuthenticatorConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}
Authenticator::~Authenticator() = default;

// Returns a mutable reference, so tests can change behaviour between ceremonies.
AuthenticatorConfig& Authenticator::config() { return impl_->config; }
const std::vector<HeldCredential>& Authenticator::Credentials() const { return impl_->creds; }

// Updates the first credential whose raw id matches. Random 32-byte ids make duplicates unlikely.
Result<> Authenticator::SetCounter(std::string_view id, uint32_t counter) {
  for (HeldCredential& c : impl_->creds) {
    if (c.id == id) {
      c.counter = counter;
      return Ok();
    }
  }
  return Error("no such credential");
}

Result<json::object> Authenticator::Register(const json::value& options,
                                             const RegisterParams& params) {
  const AuthenticatorConfig& cfg = impl_->config;
  const Tamper& t = params.tamper;
  if (!options.is_object()) return Error("options: not an object");
  const json::object& o = options.get_object();
  const json::object* rp = objectAt(o, "rp");
  const json::object* user = objectAt(o, "user");
  if (rp == nullptr || user == nullptr) return Error("options: missing \"rp\" or \"user\"");
  // A configured rpId overrides the options. Otherwise rp.id must be a string.
  auto rpID = cfg.rpId.empty() ? textAt(*rp, "id") : Result<std::string>(cfg.rpId);
  auto handle = bytesAt(*user, "id");
  auto challenge = textAt(o, "challenge");
  // All three lookups run first, and the first error in the order rpId, user id, challenge is
  // returned.
  for (const auto* r : {&rpID, &handle, &challenge}) {
    if (!*r) return r->error();
  }
  // Only credentials held for the same rpId can exclude, so an id held for another RP is ignored.
  for (const std::string& id : descriptorIDs(o, "excludeCredentials")) {
    for (const HeldCredential& c : impl_->creds) {
      if (c.id == id && c.rpId == *rpID) return Error("credential excluded");
    }
  }
  HeldCredential cred{RandomBytes(32), *rpID, *handle,
                      TestKey::Generate(chooseAlgorithm(o, params.alg)), cfg.initialCounter};
  std::string cdj = clientDataJSON("webauthn.create", *challenge, originFor(cfg, *rpID), t);
  std::string authData = attestedAuthData(cred, cfg, t);
  // The client data hash covers cdj after any tampering.
  auto attObj =
      impl_->attestationObject(params.format, {cred, authData, ossl::Sha256(cdj), cfg, t});
  if (!attObj) return attObj.error();
  json::object out = registrationJSON(cred, cdj, authData, *attObj, cfg);
  if (t.response) t.response(out);
  // The credential is stored last, so a failed attestation leaves no credential behind. The
  // response hook cannot change what is stored.
  impl_->creds.push_back(std::move(cred));
  return out;
}

Result<json::object> Authenticator::Assert(const json::value& options, const AssertParams& params) {
  const AuthenticatorConfig& cfg = impl_->config;
  const Tamper& t = params.tamper;
  if (!options.is_object()) return Error("options: not an object");
  const json::object& o = options.get_object();
  auto rpID = cfg.rpId.empty() ? textAt(o, "rpId") : Result<std::string>(cfg.rpId);
  auto challenge = textAt(o, "challenge");
  for (const auto* r : {&rpID, &challenge}) {
    if (!*r) return r->error();
  }
  std::vector<std::string> allowed = descriptorIDs(o, "allowCredentials");
  HeldCredential* cred = nullptr;
  // Walking backwards picks the most recently registered match. An empty allow list admits every
  // credential for the RP.
  for (auto it = impl_->creds.rbegin(); it != impl_->creds.rend() && cred == nullptr; ++it) {
    bool wanted = params.credentialID.empty() || it->id == params.credentialID;
    bool isAllowed = allowed.empty();
    for (const std::string& id : allowed) isAllowed = isAllowed || id == it->id;
    if (it->rpId == *rpID && wanted && isAllowed) cred = &*it;
  }
  if (cred == nullptr) return Error("no credential for " + *rpID);
  // The increment persists on the stored credential before anything else can fail. A counter of 5
  // with a step of 1 reports 6.
  cred->counter += cfg.counterStep;

  std::string cdj = clientDataJSON("webauthn.get", *challenge, originFor(cfg, *rpID), t);
  // Assertion data carries only the 37-byte head, with no AT flag and no attested credential.
  std::string authData = authDataHead(*rpID, cfg, 0, cred->counter);
  if (t.authData) t.authData(authData);
  // Signs the authenticator data after its hook, so tampered data still carries a matching
  // signature. Only the signature hook breaks it.
  std::string sig = cred->key.Sign(authData + ossl::Sha256(cdj));
  if (t.signature) t.signature(sig);

  json::object response{{"clientDataJSON", Base64URL(cdj)},
                        {"authenticatorData", Base64URL(authData)},
                        {"signature", Base64URL(sig)}};
  // Omitting the member, rather than sending null or an empty string, exercises the reader's
  // absent path.
  if (!params.omitUserHandle) response["userHandle"] = Base64URL(cred->userHandle);
  json::object out{{"id", Base64URL(cred->id)},
                   {"rawId", Base64URL(cred->id)},
                   {"response", std::move(response)},
                   {"authenticatorAttachment", cfg.attachment},
                   {"clientExtensionResults", json::object()},
                   {"type", "public-key"}};
  if (t.response) t.response(out);
  return out;
}

}  // namespace vantor::webauthn::testing
