/*
 * Checks WebAuthn attestation statements for internal consistency. VerifyAttestation decodes and
 * parses the attested credential's COSE public key and handles "none" itself. For any other format
 * it finds the name in a fixed table and calls that format's check with a Statement. The Statement
 * bundles the input, the attested credential, the decoded COSE map and the parsed key. Int, Bytes
 * and SignedData give every check the same way to read typed statement members and to build
 * authenticatorData || clientDataHash. Each check returns the attestation type and, for
 * certificate formats, the DER chain.
 */
#include "lib/webauthn/attestation.h"

#include <openssl/obj_mac.h>

#include "lib/base/strings.h"
#include "lib/webauthn/attestation_formats.h"
#include "lib/webauthn/der.h"
#include "lib/webauthn/x509.h"

namespace vantor::webauthn {
namespace attest {

// Packed signatures and the apple nonce are both computed over these bytes.
std::string SignedData(const Statement& s) {
  return s.in.AuthData.Raw + std::string(s.in.ClientDataHash);
}

// Errors name the member, for example "missing alg" or "alg is not an integer".
Result<int64_t> Int(const cbor::Value& stmt, std::string_view name) {
  const cbor::Value* v = stmt.Find(name);
  if (v == nullptr) return Error("missing " + std::string(name));
  if (!v->IsInt()) return Error(std::string(name) + " is not an integer");
  return v->AsInt();
}

Result<std::string_view> Bytes(const cbor::Value& stmt, std::string_view name) {
  const cbor::Value* v = stmt.Find(name);
  if (v == nullptr) return Error("missing " + std::string(name));
  if (!v->IsBytes()) return Error(std::string(name) + " is not a byte string");
  return std::string_view(v->AsBytes());
}

namespace {

// The subject and extension requirements of a packed attestation certificate.
Result<> checkPackedCert(X509* cert, std::string_view aaguid) {
  // The checks run in a fixed order, so the first failing one picks the error. The country must be
  // exactly two characters, and the OU must equal the fixed text exactly.
  if (auto r = x509::CheckLeaf(cert); !r) return r;
  auto country = x509::SubjectAttribute(cert, NID_countryName);
  if (!country || country->size() != 2) return Error("certificate subject lacks a country");
  auto org = x509::SubjectAttribute(cert, NID_organizationName);
  if (!org || org->empty()) return Error("certificate subject lacks an organization");
  auto unit = x509::SubjectAttribute(cert, NID_organizationalUnitName);
  if (!unit || *unit != "Authenticator Attestation") {
    return Error("certificate subject OU is not \"Authenticator Attestation\"");
  }
  auto cn = x509::SubjectAttribute(cert, NID_commonName);
  if (!cn || cn->empty()) return Error("certificate subject lacks a common name");
  return x509::CheckAAGUID(cert, aaguid);
}

}  // namespace

Result<AttestationResult> Packed(const Statement& s) {
  auto a = Int(s.in.Statement, "alg");
  if (!a) return a.error();
  auto sig = Bytes(s.in.Statement, "sig");
  if (!sig) return sig.error();
  // ECDAA is refused before x5c is looked at, so a statement carrying both fails as ECDAA.
  if (s.in.Statement.Find("ecdaaKeyId") != nullptr) return Error("ECDAA not supported");
  const cbor::Value* x5c = s.in.Statement.Find("x5c");
  // Without certificates, the statement's alg must equal the credential key's own algorithm before
  // the signature is tried. The result holds no certificates.
  if (x5c == nullptr) {  // self attestation: signed by the credential key itself
    if (*a != s.key.Algorithm()) {
      return Error("alg " + std::to_string(*a) + " does not match the credential key");
    }
    if (auto r = s.key.Verify(SignedData(s), *sig); !r) return r.error();
    return AttestationResult{AttestationType::Self, {}};
  }
  auto chain = x509::ReadChain(x5c);
  if (!chain) return chain.error();
  // The signature is checked under the leaf's key with the algorithm the statement names. Only
  // after it verifies are the leaf's subject and AAGUID examined.
  X509* leaf = chain->certs[0].get();
  if (auto r = ossl::Verify(X509_get0_pubkey(leaf), *a, SignedData(s), *sig); !r) {
    return r.error();
  }
  if (auto r = checkPackedCert(leaf, s.cred.AAGUID); !r) return r.error();
  return AttestationResult{AttestationType::Basic, std::move(chain->der)};
}

Result<AttestationResult> FidoU2F(const Statement& s) {
  auto sig = Bytes(s.in.Statement, "sig");
  if (!sig) return sig.error();
  auto chain = x509::ReadChain(s.in.Statement.Find("x5c"));
  if (!chain) return chain.error();
  if (chain->certs.size() != 1) return Error("x5c must hold exactly one certificate");
  EVP_PKEY* certKey = X509_get0_pubkey(chain->certs[0].get());
  // certKey is null when the certificate's key cannot be read, so the null test must come before
  // KeyFits.
  if (certKey == nullptr || !ossl::KeyFits(certKey, alg::ES256)) {
    return Error("certificate key is not P-256");
  }
  // This test must come before the data is built. Building it reads the COSE x and y coordinates
  // (labels -2 and -3), which only an ES256 key is known to carry.
  if (s.key.Algorithm() != alg::ES256) return Error("credential key is not ES256");
  // ES256 keys parse only with both coordinates of 32 bytes.
  std::string data = std::string(1, '\0') + s.in.AuthData.RPIDHash +
                     std::string(s.in.ClientDataHash) + s.cred.CredentialID + "\x04" +
                     s.cose.Find(-2)->AsBytes() + s.cose.Find(-3)->AsBytes();
  // The data follows the U2F registration layout: a zero byte, the rpIdHash, the client data hash,
  // the credential ID, then the key as an uncompressed point (0x04, x, y).
  if (auto r = ossl::Verify(certKey, alg::ES256, data, *sig); !r) return r.error();
  return AttestationResult{AttestationType::Basic, std::move(chain->der)};
}

Result<AttestationResult> Apple(const Statement& s) {
  auto chain = x509::ReadChain(s.in.Statement.Find("x5c"));
  if (!chain) return chain.error();
  X509* leaf = chain->certs[0].get();
  // An error here means the lookup itself failed. An empty optional means the certificate has no
  // such extension.
  auto ext = x509::Find(leaf, "1.2.840.113635.100.8.2");
  if (!ext) return ext.error();
  if (!ext->has_value()) return Error("certificate lacks the nonce extension");
  // SEQUENCE { [1] EXPLICIT OCTET STRING nonce }
  der::Reader outer((*ext)->value);
  // Each level must hold exactly one element. The outer reader must be empty after the SEQUENCE,
  // the inner one after the [1] tag, and the last one after the OCTET STRING.
  auto seq = outer.Expect(der::kSequence);
  if (!seq || !outer.Empty()) return Error("nonce extension malformed");
  der::Reader inner(seq->body);
  auto tagged = inner.Next();
  if (!tagged || tagged->cls != der::kContext || tagged->tag != 1 || !inner.Empty()) {
    return Error("nonce extension malformed");
  }
  der::Reader octets(tagged->body);
  auto nonce = octets.Expect(der::kOctetString);
  if (!nonce || !octets.Empty()) return Error("nonce extension malformed");
  // The nonce is compared in constant time. The leaf's key must then be the credential key itself,
  // not merely one the certificate signed.
  if (!ossl::Equal(nonce->body, ossl::Sha256(SignedData(s)))) return Error("nonce mismatch");
  if (!x509::SameKey(X509_get0_pubkey(leaf), PublicKeyAccess::Key(s.key))) {
    return Error("certificate key does not match the credential key");
  }
  return AttestationResult{AttestationType::AnonCA, std::move(chain->der)};
}

}  // namespace attest

std::string_view AttestationTypeName(AttestationType t) {
  switch (t) {
    case AttestationType::None:
      return "none";
    case AttestationType::Self:
      return "self";
    case AttestationType::Basic:
      return "basic";
    case AttestationType::AttCA:
      return "attca";
    case AttestationType::AnonCA:
      return "anonca";
  }
  // Reached only for a value outside the five enumerators, such as one cast from an integer.
  return "none";
}

Result<AttestationResult> VerifyAttestation(const AttestationInput& in) {
  using Check = Result<AttestationResult> (*)(const attest::Statement&);
  static const std::pair<std::string_view, Check> kFormats[] = {
      {"packed", &attest::Packed}, {"fido-u2f", &attest::FidoU2F},
      {"apple", &attest::Apple},   {"android-key", &attest::AndroidKey},
      {"tpm", &attest::TPM},
  };
  // The credential key is decoded and parsed before the format is looked at, so a bad key fails
  // even under "none".
  if (!in.AuthData.Attested) return Error("no attested credential data");
  const AttestedCredential& cred = *in.AuthData.Attested;
  auto cose = cbor::Decode(cred.PublicKey);
  if (!cose) return cose.error().Wrap("credential public key");
  auto key = PublicKey::FromCBOR(*cose);
  if (!key) return key.error().Wrap("credential public key");
  if (!in.Statement.IsMap()) return Error("attestation statement is not a map");
  // "none" needs an empty map and yields the default result: type None and no certificates.
  if (in.Format == "none") {
    if (!in.Statement.AsMap().empty()) return Error("none attestation: statement not empty");
    return AttestationResult{};
  }
  // A format that is not in the table, android-safetynet included, falls through to the
  // unsupported-format error.
  for (const auto& [name, check] : kFormats) {
    if (in.Format != name) continue;
    auto r = check({in, cred, *cose, *key});
    // The format name prefixes the reason, for example "fido-u2f attestation: credential key is
    // not ES256".
    if (!r) return r.error().Wrap(std::string(name) + " attestation");
    return r;
  }
  return Error("unsupported attestation format " + Quote(in.Format));
}

}  // namespace vantor::webauthn
