// The "tpm" format: a TPM's certification (TPMS_ATTEST) of the credential key's public area
// (TPMT_PUBLIC), signed by an attestation identity key (AIK) whose certificate is in "x5c".
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include "lib/webauthn/attestation_formats.h"
#include "lib/webauthn/x509.h"

namespace vantor::webauthn::attest {
namespace {

// TPM algorithm identifiers as they appear in the public area; kAlgNull marks an absent symmetric
// or scheme definition.
constexpr uint16_t kAlgRSA = 0x0001, kAlgECC = 0x0023, kAlgNull = 0x0010;
constexpr uint32_t kGenerated = 0xff544347;  // TPM_GENERATED_VALUE
constexpr uint16_t kAttestCertify = 0x8017;  // TPM_ST_ATTEST_CERTIFY

// Big-endian reader over a TPM structure; every read past the end is an error.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Empty() const { return in_.empty(); }
  // n is at most 8 so the value fits; a failed read leaves the input untouched.
  Result<uint64_t> Uint(size_t n) {
    if (in_.size() < n) return Error("truncated");
    uint64_t v = 0;
    // Big-endian: the bytes 01 00 read with n = 2 give 256.
    for (size_t k = 0; k < n; ++k) v = v << 8 | static_cast<uint8_t>(in_[k]);
    in_.remove_prefix(n);
    return v;
  }
  // A TPM2B_*: a 16-bit size and that many bytes.
  Result<std::string_view> Sized() {
    auto n = Uint(2);
    if (!n) return n.error();
    // A size larger than the remaining input is an error, not a short read.
    if (in_.size() < *n) return Error("truncated");
    std::string_view out = in_.substr(0, *n);
    in_.remove_prefix(*n);
    return out;
  }

 private:
  std::string_view in_;
};

// The parts of a TPMT_PUBLIC that identify the key.
struct PubArea {
  uint16_t type = 0;
  uint16_t nameAlg = 0;
  uint16_t curve = 0;                 // ECC
  // Kept as read; matchCredential turns 0 into the bytes 01 00 01 before comparing.
  uint32_t exponent = 0;              // RSA; 0 stands for 65537
  // Views into the caller's pubArea bytes, valid only while those bytes live.
  std::string_view unique1, unique2;  // RSA: n, ""; ECC: x, y
};

// Reads a scheme whose details are one hash algorithm unless the scheme is TPM_ALG_NULL.
Result<> skipScheme(Reader& r) {
  // The scheme id is always read; a hash id follows it only for a non-null scheme, so four bytes
  // are consumed in that case and two for TPM_ALG_NULL.
  auto scheme = r.Uint(2);
  if (!scheme) return scheme.error();
  if (*scheme != kAlgNull) {
    if (auto h = r.Uint(2); !h) return h.error();
  }
  return Ok();
}

Result<PubArea> readPubArea(std::string_view bytes) {
  Reader r(bytes);
  PubArea p;
  // All three reads run before any is checked; the sized field after objectAttributes is skipped
  // unread.
  auto type = r.Uint(2), nameAlg = r.Uint(2), attributes = r.Uint(4);
  if (!type || !nameAlg || !attributes || !r.Sized()) return Error("pubArea truncated");
  p.type = static_cast<uint16_t>(*type);
  p.nameAlg = static_cast<uint16_t>(*nameAlg);
  if (p.type != kAlgRSA && p.type != kAlgECC) return Error("pubArea key type unsupported");
  auto symmetric = r.Uint(2);  // TPMT_SYM_DEF_OBJECT: algorithm [, keyBits, mode]
  if (!symmetric) return Error("pubArea truncated");
  // A non-null symmetric definition carries keyBits and mode, two more 16-bit values to step over.
  if (*symmetric != kAlgNull && (!r.Uint(2) || !r.Uint(2))) return Error("pubArea truncated");
  if (!skipScheme(r)) return Error("pubArea truncated");
  if (p.type == kAlgRSA) {
    auto bits = r.Uint(2), exponent = r.Uint(4);
    auto n = r.Sized();
    if (!bits || !exponent || !n) return Error("pubArea truncated");
    p.exponent = static_cast<uint32_t>(*exponent);
    p.unique1 = *n;
  } else {
    auto curve = r.Uint(2);
    // After the curve id comes the KDF scheme, skipped like the signing scheme, then the point's x
    // and y as two sized fields.
    if (!curve || !skipScheme(r)) return Error("pubArea truncated");
    auto x = r.Sized();
    auto y = r.Sized();
    if (!x || !y) return Error("pubArea truncated");
    p.curve = static_cast<uint16_t>(*curve);
    p.unique1 = *x;
    p.unique2 = *y;
  }
  // The whole buffer must be consumed, so a single appended byte is refused here before any key
  // comparison.
  if (!r.Empty()) return Error("pubArea has trailing bytes");
  return p;
}

std::string_view stripZeros(std::string_view s) {
  while (!s.empty() && s[0] == '\0') s.remove_prefix(1);
  return s;
}

// Compares unsigned big-endian numbers whatever their leading zero padding: 00 01 00 01 equals 01
// 00 01.
bool sameNumber(std::string_view a, std::string_view b) { return stripZeros(a) == stripZeros(b); }

// Compares the key in the public area with the credential's COSE key.
Result<> matchCredential(const PubArea& p, const Statement& s) {
  const cbor::Value& cose = s.cose;  // parsed: the labels read below are present
  auto bytesAt = [&](int64_t label) -> std::string_view {
    const cbor::Value* v = cose.Find(label);
    return v != nullptr && v->IsBytes() ? std::string_view(v->AsBytes()) : std::string_view();
  };
  // COSE label 1 is kty; 3 is RSA with n at -1 and e at -2, 2 is EC2 with crv at -1, x at -2 and y
  // at -3.
  int64_t kty = cose.Find(1)->AsInt();
  bool same = false;
  if (p.type == kAlgRSA && kty == 3) {
    // Builds the public exponent as big-endian bytes: 0 becomes 01 00 01, while 3 becomes 00 00 00
    // 03, which sameNumber reduces to 03.
    std::string exponent = p.exponent == 0 ? std::string("\x01\x00\x01", 3) : std::string();
    for (int shift = 24; p.exponent != 0 && shift >= 0; shift -= 8) {
      exponent += static_cast<char>(p.exponent >> shift & 0xFF);
    }
    same = sameNumber(p.unique1, bytesAt(-1)) && sameNumber(exponent, bytesAt(-2));
  } else if (p.type == kAlgECC && kty == 2) {
    // A key type in the public area that differs from kty leaves same false, as does an ECC curve
    // off by anything but 2, e.g. COSE crv 1 needs TPM curve 3.
    int64_t crv = cose.Find(-1)->AsInt();  // P-256, P-384, P-521 are TPM curves 3, 4, 5
    same = p.curve == crv + 2 && sameNumber(p.unique1, bytesAt(-2)) &&
           sameNumber(p.unique2, bytesAt(-3));
  }
  if (!same) return Error("pubArea key does not match the credential key");
  return Ok();
}

// Maps the TPM hash ids SHA-1, SHA-256, SHA-384 and SHA-512 to OpenSSL digests; any other nameAlg
// yields null and the caller refuses it.
const EVP_MD* nameHash(uint16_t nameAlg) {
  switch (nameAlg) {
    case 0x0004:
      return EVP_sha1();
    case 0x000B:
      return EVP_sha256();
    case 0x000C:
      return EVP_sha384();
    case 0x000D:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// TPMS_ATTEST: magic, type, qualifiedSigner, extraData, clockInfo, firmwareVersion, then
// TPMS_CERTIFY_INFO {name, qualifiedName}.
Result<> checkCertInfo(std::string_view certInfo, std::string_view pubArea, uint16_t nameAlg,
                       const EVP_MD* md, const Statement& s) {
  Reader r(certInfo);
  // Magic and type are checked before the rest is parsed, so a wrong magic in a full structure
  // reports the magic, not truncation.
  auto magic = r.Uint(4), type = r.Uint(2);
  if (!magic || !type) return Error("certInfo truncated");
  if (*magic != kGenerated) return Error("certInfo magic is not TPM_GENERATED_VALUE");
  if (*type != kAttestCertify) return Error("certInfo type is not TPM_ST_ATTEST_CERTIFY");
  auto signer = r.Sized(), extra = r.Sized();
  // qualifiedSigner, clockInfo, firmwareVersion and qualifiedName are read only to check the
  // layout; their values are never compared.
  auto clock = r.Uint(8), resets = r.Uint(4), restarts = r.Uint(4), safe = r.Uint(1);
  auto firmware = r.Uint(8);
  auto name = r.Sized(), qualifiedName = r.Sized();
  if (!signer || !extra || !clock || !resets || !restarts || !safe || !firmware || !name ||
      !qualifiedName) {
    return Error("certInfo truncated");
  }
  // Every field must be read and nothing may follow, so both truncation and trailing bytes are
  // refused.
  if (!r.Empty()) return Error("certInfo has trailing bytes");
  // extraData must be the digest, under the hash of "alg", of authenticatorData || clientDataHash;
  // this ties the certification to this registration.
  if (!ossl::Equal(*extra, ossl::Digest(md, SignedData(s)))) return Error("extraData mismatch");
  const EVP_MD* nameMd = nameHash(nameAlg);
  if (nameMd == nullptr) return Error("pubArea name algorithm unsupported");
  // The TPM name is nameAlg as two big-endian bytes followed by the digest of the raw pubArea
  // bytes, e.g. 00 0B plus a 32-byte SHA-256 digest for 34 bytes.
  std::string expected{static_cast<char>(nameAlg >> 8), static_cast<char>(nameAlg & 0xFF)};
  expected += ossl::Digest(nameMd, pubArea);
  if (*name != expected) return Error("certified name does not match pubArea");
  return Ok();
}

// The AIK certificate: version 3, empty subject, the TPM subject alternative name, the AIK key
// purpose, not a CA, and a matching AAGUID extension when it has one.
Result<> checkAIKCert(X509* cert, std::string_view aaguid) {
  // The shared leaf checks (version 3, not a CA) run first and return their reason unchanged.
  if (auto r = x509::CheckLeaf(cert); !r) return r;
  if (X509_NAME_entry_count(X509_get_subject_name(cert)) != 0) {
    return Error("certificate subject is not empty");
  }
  bool hasManufacturer = false, hasModel = false, hasVersion = false;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // The three attributes may sit in any directoryName of the alternative name; names of other
  // types are ignored, and a missing or unparsable extension leaves all three false.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DIRNAME) continue;
    for (int k = 0; k < X509_NAME_entry_count(gn->d.dirn); ++k) {
      // OBJ_obj2txt with 1 writes the dotted numeric form, so the comparisons below are against
      // OID text.
      char oid[64] = {0};
      OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(X509_NAME_get_entry(gn->d.dirn, k)),
                  1);
      std::string_view o(oid);
      hasManufacturer = hasManufacturer || o == "2.23.133.2.1";
      hasModel = hasModel || o == "2.23.133.2.2";
      hasVersion = hasVersion || o == "2.23.133.2.3";
    }
  }
  GENERAL_NAMES_free(names);
  if (!hasManufacturer || !hasModel || !hasVersion) {
    return Error("certificate lacks the TPM subject alternative name");
  }
  bool aik = false;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  for (int i = 0; eku != nullptr && i < sk_ASN1_OBJECT_num(eku); ++i) {
    char oid[64] = {0};
    OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku, i), 1);
    aik = aik || std::string_view(oid) == "2.23.133.8.3";
  }
  EXTENDED_KEY_USAGE_free(eku);
  // The lookups can leave entries on OpenSSL's per-thread error queue; clearing it keeps them out
  // of later OpenSSL calls.
  ERR_clear_error();
  if (!aik) return Error("certificate lacks the AIK key purpose");
  return x509::CheckAAGUID(cert, aaguid);
}

}  // namespace

Result<AttestationResult> TPM(const Statement& s) {
  const cbor::Value* ver = s.in.Statement.Find("ver");
  if (ver == nullptr || !ver->IsText() || ver->AsText() != "2.0") {
    return Error("version is not \"2.0\"");
  }
  auto a = Int(s.in.Statement, "alg");
  if (!a) return a.error();
  const EVP_MD* md = ossl::HashOf(*a);
  // The hash of "alg" is needed both for extraData and for the signature, so an unsupported alg
  // stops here.
  if (md == nullptr) return Error("unsupported algorithm " + std::to_string(*a));
  auto sig = Bytes(s.in.Statement, "sig");
  auto certInfo = Bytes(s.in.Statement, "certInfo");
  auto pubAreaBytes = Bytes(s.in.Statement, "pubArea");
  // Reports the first missing or mistyped member in the order sig, certInfo, pubArea.
  for (const auto* r : {&sig, &certInfo, &pubAreaBytes}) {
    if (!*r) return r->error();
  }
  if (s.in.Statement.Find("ecdaaKeyId") != nullptr) return Error("ECDAA not supported");
  auto pubArea = readPubArea(*pubAreaBytes);
  if (!pubArea) return pubArea.error();
  // The credential key is matched and certInfo parsed before the chain is read, so tampering with
  // either reports its own reason rather than a signature failure.
  if (auto r = matchCredential(*pubArea, s); !r) return r.error();
  if (auto r = checkCertInfo(*certInfo, *pubAreaBytes, pubArea->nameAlg, md, s); !r) {
    return r.error();
  }
  auto chain = x509::ReadChain(s.in.Statement.Find("x5c"));
  if (!chain) return chain.error();
  X509* aik = chain->certs[0].get();
  // The AIK signs certInfo itself, not authenticatorData || clientDataHash; extraData carries that
  // binding.
  if (auto r = ossl::Verify(X509_get0_pubkey(aik), *a, *certInfo, *sig); !r) return r.error();
  if (auto r = checkAIKCert(aik, s.cred.AAGUID); !r) return r.error();
  return AttestationResult{AttestationType::AttCA, std::move(chain->der)};
}

}  // namespace vantor::webauthn::attest
