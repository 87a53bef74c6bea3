/*
 * Parses and inspects X.509 certificates with OpenSSL for attestation checks. ReadChain turns a
 * CBOR array of DER byte strings into owned certificates, kept alongside their original bytes. The
 * other functions each read one certificate: an extension by OID, a subject attribute, the
 * properties a leaf must have, the AAGUID extension, or its public key. Where an OpenSSL call can
 * leave errors behind, the error queue is cleared before returning, so later OpenSSL calls on the
 * same thread do not see stale entries.
 */
#include "lib/webauthn/x509.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "lib/webauthn/der.h"

namespace vantor::webauthn::x509 {
namespace {

using Object = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;

// Upper bound on x5c entries. An array of 9 is rejected before any parsing; an array of 8 is
// parsed.
constexpr size_t kMaxChain = 8;

}  // namespace

Result<Chain> ReadChain(const cbor::Value* x5c) {
  if (x5c == nullptr) return Error("missing x5c");
  if (!x5c->IsArray() || x5c->AsArray().empty() || x5c->AsArray().size() > kMaxChain) {
    return Error("x5c is not a list of certificates");
  }
  Chain chain;
  for (size_t i = 0; i < x5c->AsArray().size(); ++i) {
    const cbor::Value& item = x5c->AsArray()[i];
    // Built per index so the error names the offending entry, e.g. "x5c[1] is not a certificate"
    // for the second one.
    std::string bad = "x5c[" + std::to_string(i) + "] is not a certificate";
    if (!item.IsBytes() || item.AsBytes().empty()) return Error(bad);
    const std::string& der = item.AsBytes();
    // d2i_X509 advances p past what it consumed. Comparing p with the end afterwards rejects
    // trailing bytes, so each byte string must hold exactly one certificate.
    const unsigned char* p = ossl::Bytes(der);
    ossl::X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != ossl::Bytes(der) + der.size()) {
      // Drops the errors a failed parse leaves on the OpenSSL queue.
      ERR_clear_error();
      return Error(bad);
    }
    // certs and der are appended together, so index i in both refers to the same entry, in the
    // order given (leaf first).
    chain.certs.push_back(std::move(cert));
    chain.der.push_back(der);
  }
  return chain;
}

Result<std::optional<Extension>> Find(X509* cert, const char* oid) {
  // The flag 1 makes OBJ_txt2obj accept only the dotted numeric form, not short or long names.
  Object obj(OBJ_txt2obj(oid, 1));
  VT_CHECK(obj != nullptr);  // the OIDs are constants of this library
  int idx = X509_get_ext_by_OBJ(cert, obj.get(), -1);
  if (idx < 0) return std::optional<Extension>();
  // Searching again after the found index detects a repeated extension. A certificate with two
  // copies is refused rather than one being picked.
  if (X509_get_ext_by_OBJ(cert, obj.get(), idx) >= 0) {
    return Error("certificate has extension " + std::string(oid) + " twice");
  }
  X509_EXTENSION* ext = X509_get_ext(cert, idx);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  Extension out;
  // Copies the contents of extnValue, the DER inside the OCTET STRING, without the OCTET STRING's
  // own tag and length.
  out.value = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                          static_cast<size_t>(ASN1_STRING_length(data)));
  out.critical = X509_EXTENSION_get_critical(ext) == 1;
  return std::optional<Extension>(std::move(out));
}

std::optional<std::string> SubjectAttribute(X509* cert, int nid) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Only the first entry with this NID is read; later entries for the same attribute are ignored.
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 converts any ASN.1 string type into a newly allocated UTF-8 buffer, freed
  // below once it has been copied into out.
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

Result<> CheckLeaf(X509* cert) {
  if (X509_get_version(cert) != X509_VERSION_3) return Error("certificate is not version 3");
  // Extension parsing happens here on first use. Problems show up as EXFLAG_INVALID and may push
  // queue errors, which are cleared so that the flags alone carry the result.
  uint32_t flags = X509_get_extension_flags(cert);  // also computes the flags
  ERR_clear_error();
  if ((flags & EXFLAG_INVALID) != 0) return Error("certificate extensions are invalid");
  // A certificate whose basicConstraints mark it as a CA cannot serve as the leaf.
  if ((flags & EXFLAG_CA) != 0) return Error("certificate is a CA");
  return Ok();
}

Result<> CheckAAGUID(X509* cert, std::string_view aaguid) {
  auto ext = Find(cert, "1.3.6.1.4.1.45724.1.1.4");
  if (!ext) return ext.error();
  // An absent extension passes; only a present one has to match.
  if (!ext->has_value()) return Ok();
  if ((*ext)->critical) return Error("AAGUID extension is critical");
  der::Reader r((*ext)->value);
  auto octets = r.Expect(der::kOctetString);
  // The contents must be exactly one OCTET STRING with nothing after it, and its body (without tag
  // and length) must be 16 bytes.
  if (!octets || !r.Empty() || octets->body.size() != 16) {
    return Error("AAGUID extension malformed");
  }
  // Byte-for-byte comparison, so an aaguid argument of any length other than 16 never matches.
  if (octets->body != aaguid) return Error("certificate AAGUID does not match");
  return Ok();
}

bool SameKey(EVP_PKEY* a, EVP_PKEY* b) {
  // Null keys give false without calling OpenSSL. EVP_PKEY_eq returns 1 only for equal keys; 0 and
  // negative results (different or incomparable types) all count as different.
  bool same = a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1;
  ERR_clear_error();
  return same;
}

}  // namespace vantor::webauthn::x509
