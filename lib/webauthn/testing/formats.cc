// The attestation statements of the software authenticator, one builder per format.
#include "lib/webauthn/cose.h"
#include "lib/webauthn/testing/internal.h"

namespace vantor::webauthn::testing {
namespace {

using cbor::Value;

// The OID under which packed and tpm certificates carry the AAGUID. The extension value is a DER
// OCTET STRING of the raw 16 bytes.
constexpr const char* kAAGUIDOID = "1.3.6.1.4.1.45724.1.1.4";

// Big-endian, keeping only the low 16 bits; put32(0x00060472) gives 00 06 04 72.
void put16(std::string& s, uint64_t v) {
  s += static_cast<char>(v >> 8 & 0xFF);
  s += static_cast<char>(v & 0xFF);
}
void put32(std::string& s, uint64_t v) {
  put16(s, v >> 16);
  put16(s, v);
}
void put64(std::string& s, uint64_t v) {
  put32(s, v >> 32);
  put32(s, v);
}
// A two-byte length prefix, then the bytes, as in the TPM sized buffers of pubArea and certInfo.
void putSized(std::string& s, std::string_view b) {
  put16(s, b.size());
  s += b;
}

// authData followed by clientDataHash. Packed and android-key sign these bytes directly; apple and
// tpm hash them with SHA-256 first.
std::string signedData(const StatementInput& in) {
  return std::string(in.authData) + std::string(in.clientDataHash);
}

// The hook runs after signing, so a changed signature no longer matches the data it claims to
// cover.
std::string sign(const TestKey& key, std::string_view data, const Tamper& t) {
  std::string sig = key.Sign(data);
  if (t.signature) t.signature(sig);
  return sig;
}

// The format defaults are filled in before the cert hook runs, so a test sees them and changes
// only what it needs. fido-u2f shares the packed subject; tpm keeps an empty subject.
CertFields fieldsFor(const StatementInput& in) {
  CertFields c;
  if (in.format == Format::PackedX5C || in.format == Format::FidoU2F) {
    c.subject = {{"C", "US"},
                 {"O", "Test Authenticator Maker"},
                 {"OU", "Authenticator Attestation"},
                 {"CN", "Test Authenticator"}};
  } else if (in.format != Format::TPM) {
    c.subject = {{"CN", "Test Credential"}};
  }
  if (in.format == Format::PackedX5C || in.format == Format::TPM) c.aaguid = std::string(in.aaguid);
  if (in.tamper.cert) in.tamper.cert(c);
  return c;
}

// Returns nothing when the hook has reset aaguid to nullopt.
std::vector<CertExtension> aaguidExtension(const CertFields& c) {
  if (!c.aaguid) return {};
  return {{kAAGUIDOID, der::OctetString(*c.aaguid), c.aaguidCritical}};
}

Value bytes(std::string_view b) { return Value::Bytes(b); }
Value text(std::string_view t) { return Value::Text(t); }

// The key a certificate names: the credential key, or a fresh one when the test wants another.
TestKey subjectKey(const StatementInput& in, const CertFields& c) {
  // Copying a TestKey shares its key, so without otherKey the certificate names the credential key
  // itself.
  return c.otherKey ? TestKey::Generate(in.cred.key.Algorithm()) : in.cred.key;
}

Value packed(const StatementInput& in, AttestationKeys& keys) {
  // Self attestation: the credential key signs, and alg is the credential's own algorithm.
  if (in.format == Format::PackedSelf) {
    return Value::Dict({{text("alg"), Value::Int(in.cred.key.Algorithm())},
                        {text("sig"), bytes(sign(in.cred.key, signedData(in), in.tamper))}});
  }
  // The shared attestation key signs; the leaf certifies that key rather than the credential key;
  // x5c is leaf then CA.
  CertFields c = fieldsFor(in);
  std::string leaf =
      MakeCert(TestKeyAccess::Key(keys.packed), keys.ca, c, aaguidExtension(c), false);
  return Value::Dict({{text("alg"), Value::Int(alg::ES256)},
                      {text("sig"), bytes(sign(keys.packed, signedData(in), in.tamper))},
                      {text("x5c"), Value::List({bytes(leaf), bytes(keys.ca.der)})}});
}

Result<Value> fidoU2F(const StatementInput& in, AttestationKeys& keys) {
  if (in.cred.key.Algorithm() != alg::ES256) return Error("fido-u2f needs ES256");
  Value cose = in.cred.key.COSEValue();
  // 0x00, then the first 32 bytes of authData (the RP ID hash), the client data hash, the raw
  // credential id, then 0x04 with the P-256 x and y as an uncompressed point. The statement has no
  // alg, and x5c holds only the leaf.
  std::string data = std::string(1, '\0') + std::string(in.authData.substr(0, 32)) +
                     std::string(in.clientDataHash) + in.cred.id + "\x04" +
                     cose.Find(-2)->AsBytes() + cose.Find(-3)->AsBytes();
  CertFields c = fieldsFor(in);
  std::string leaf =
      MakeCert(TestKeyAccess::Key(keys.packed), keys.ca, c, aaguidExtension(c), false);
  return Value::Dict({{text("sig"), bytes(sign(keys.packed, data, in.tamper))},
                      {text("x5c"), Value::List({bytes(leaf)})}});
}

Value apple(const StatementInput& in, AttestationKeys& keys) {
  // The nonce is SHA-256(authData || clientDataHash), wrapped as SEQUENCE { [1] OCTET STRING }
  // (tag A1). The statement has no signature, so the certificate's key and nonce are all that bind
  // it.
  std::string nonce = ossl::Sha256(signedData(in));
  if (in.tamper.appleNonce) in.tamper.appleNonce(nonce);
  std::string ext = der::Sequence(der::Element(2, true, 1, der::OctetString(nonce)));
  CertFields c = fieldsFor(in);
  std::vector<CertExtension> extra = aaguidExtension(c);
  extra.push_back({"1.2.840.113635.100.8.2", ext, false});
  TestKey key = subjectKey(in, c);
  std::string leaf = MakeCert(TestKeyAccess::Key(key), keys.ca, c, extra, false);
  return Value::Dict({{text("x5c"), Value::List({bytes(leaf), bytes(keys.ca.der)})}});
}

// The key description extension's value, or "" when the test wants none.
std::string keyDescription(const StatementInput& in) {
  KeyDescription kd;
  kd.challenge = std::string(in.clientDataHash);
  if (in.tamper.keyDescription) in.tamper.keyDescription(kd);
  if (!kd.present) return "";
  std::string software = kd.allApplications ? der::Element(2, true, 600, der::Null()) : "";
  std::string purposes;
  for (int64_t p : kd.purposes) purposes += der::Integer(p);
  std::string tee = der::Element(2, true, 1, der::Set(purposes));
  if (kd.origin) tee += der::Element(2, true, 702, der::Integer(*kd.origin));
  return der::Sequence(der::Integer(3) + der::Enumerated(1) + der::Integer(4) + der::Enumerated(1) +
                       der::OctetString(*kd.challenge) + der::OctetString("") +
                       der::Sequence(software) + der::Sequence(tee));
}

Value androidKey(const StatementInput& in, AttestationKeys& keys) {
  CertFields c = fieldsFor(in);
  std::vector<CertExtension> extra = aaguidExtension(c);
  if (std::string kd = keyDescription(in); !kd.empty()) {
    extra.push_back({"1.3.6.1.4.1.11129.2.1.17", kd, false});
  }
  TestKey key = subjectKey(in, c);
  std::string leaf = MakeCert(TestKeyAccess::Key(key), keys.ca, c, extra, false);
  // alg and sig come from the certified key: with otherKey the statement verifies against the
  // leaf, but the leaf no longer names the credential key.
  return Value::Dict({{text("alg"), Value::Int(key.Algorithm())},
                      {text("sig"), bytes(sign(key, signedData(in), in.tamper))},
                      {text("x5c"), Value::List({bytes(leaf), bytes(keys.ca.der)})}});
}

// TPMT_PUBLIC of the credential key: nameAlg SHA-256, no symmetric algorithm or scheme.
std::string pubArea(const TestKey& key) {
  Value cose = key.COSEValue();
  // COSE kty 3 is RSA; any other key is laid out as ECC.
  bool rsa = cose.Find(1)->AsInt() == 3;
  std::string p;
  put16(p, rsa ? 0x0001 : 0x0023);
  put16(p, 0x000B);
  put32(p, 0x00060472);  // fixedTPM, fixedParent, sensitiveDataOrigin, userWithAuth, sign
  putSized(p, "");       // authPolicy
  put16(p, 0x0010);      // symmetric: TPM_ALG_NULL
  put16(p, 0x0010);      // scheme: TPM_ALG_NULL
  if (rsa) {
    const std::string& e = cose.Find(-2)->AsBytes();
    uint64_t exponent = 0;
    // Folds the big-endian exponent bytes; 01 00 01 gives 65537, which is written as 0 and any
    // other exponent as itself.
    for (char ch : e) exponent = exponent << 8 | static_cast<uint8_t>(ch);
    put16(p, 2048);
    put32(p, exponent == 65537 ? 0 : exponent);
    putSized(p, cose.Find(-1)->AsBytes());
  } else {
    // COSE crv plus 2: P-256 (1) gives 3, P-384 (2) gives 4, P-521 (3) gives 5.
    put16(p, static_cast<uint64_t>(cose.Find(-1)->AsInt() + 2));  // TPM_ECC_NIST_P256 = 3 ...
    put16(p, 0x0010);                                             // kdf: TPM_ALG_NULL
    putSized(p, cose.Find(-2)->AsBytes());
    putSized(p, cose.Find(-3)->AsBytes());
  }
  return p;
}

// TPMS_ATTEST certifying the object whose public area is `area`.
std::string certInfo(std::string_view area, std::string_view extraData) {
  std::string c;
  // A fixed magic and attestation type, then the signer name.
  put32(c, 0xff544347);
  put16(c, 0x8017);
  putSized(c, std::string("\x00\x0b", 2) + std::string(32, '\x11'));  // qualifiedSigner
  // tpm passes SHA-256(authData || clientDataHash) here.
  putSized(c, extraData);
  put64(c, 123456);  // clock
  put32(c, 1);       // resetCount
  put32(c, 2);       // restartCount
  c += '\x01';       // safe
  put64(c, 0x2000300040005);
  // The name is the nameAlg prefix 00 0B plus SHA-256 of area. Because the pubArea hook runs
  // first, the name matches even a changed area.
  putSized(c, std::string("\x00\x0b", 2) + ossl::Sha256(area));       // name
  putSized(c, std::string("\x00\x0b", 2) + std::string(32, '\x22'));  // qualifiedName
  return c;
}

Result<Value> tpm(const StatementInput& in, AttestationKeys& keys) {
  if (in.cred.key.Algorithm() == alg::EdDSA) return Error("tpm cannot hold an Ed25519 key");
  // The RSA AIK is made on first tpm registration and reused by later ones.
  if (!keys.aik) keys.aik = TestKey::Generate(alg::RS256);
  std::string area = pubArea(in.cred.key);
  if (in.tamper.pubArea) in.tamper.pubArea(area);
  std::string info = certInfo(area, ossl::Sha256(signedData(in)));
  if (in.tamper.certInfo) in.tamper.certInfo(info);
  CertFields c = fieldsFor(in);
  // The cert hook runs after certInfo is final and before the AIK signs it, matching the Tamper
  // order.
  std::string aikCert =
      MakeCert(TestKeyAccess::Key(*keys.aik), keys.ca, c, aaguidExtension(c), true);
  return Value::Dict({{text("ver"), text("2.0")},
                      {text("alg"), Value::Int(alg::RS256)},
                      {text("x5c"), Value::List({bytes(aikCert), bytes(keys.ca.der)})},
                      {text("sig"), bytes(sign(*keys.aik, info, in.tamper))},
                      {text("certInfo"), bytes(info)},
                      {text("pubArea"), bytes(area)}});
}

}  // namespace

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::None:
      return "none";
    case Format::PackedSelf:
    case Format::PackedX5C:
      return "packed";
    case Format::FidoU2F:
      return "fido-u2f";
    case Format::Apple:
      return "apple";
    case Format::AndroidKey:
      return "android-key";
    case Format::TPM:
      return "tpm";
  }
  // Reached only for a value outside the enumerators.
  return "none";
}

Result<cbor::Value> MakeStatement(const StatementInput& in, AttestationKeys& keys) {
  switch (in.format) {
    case Format::None:
      // "none" carries an empty attStmt map; only fido-u2f and tpm can fail.
      return Value::Dict({});
    case Format::PackedSelf:
    case Format::PackedX5C:
      return packed(in, keys);
    case Format::FidoU2F:
      return fidoU2F(in, keys);
    case Format::Apple:
      return apple(in, keys);
    case Format::AndroidKey:
      return androidKey(in, keys);
    case Format::TPM:
      return tpm(in, keys);
  }
  return Value::Dict({});
}

}  // namespace vantor::webauthn::testing
