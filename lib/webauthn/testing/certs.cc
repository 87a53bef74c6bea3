/*
 * A minimal DER writer, plus OpenSSL-built X.509 certificates for the software authenticator. The
 * der functions build tag-length-value bytes by hand, which is how the statement builders make
 * extension values such as the Apple nonce and the Android key description. MakeCA makes one
 * self-signed ES256 root. MakeCert issues leaves under that root: it takes the version, subject
 * and flags from CertFields, adds the format's extensions, then the test's extra ones, and signs
 * with the CA key. Each certificate takes the next value of a process-wide serial counter.
 */
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "lib/webauthn/cose.h"
#include "lib/webauthn/testing/internal.h"

namespace vantor::webauthn::testing {
namespace der {

// Tag numbers from 31 up take the high-tag form, as base-128 digits with the high bit set on all
// but the last; e.g. context class, constructed, tag 600 gives BF 84 58. Lengths from 0x80 up take
// the long form, e.g. 300 gives 82 01 2C.
std::string Element(int cls, bool constructed, uint64_t tag, std::string_view body) {
  std::string out;
  uint8_t first = static_cast<uint8_t>(cls << 6 | (constructed ? 0x20 : 0));
  if (tag < 31) {
    out += static_cast<char>(first | tag);
  } else {
    out += static_cast<char>(first | 0x1F);
    std::string digits;
    for (uint64_t t = tag; t != 0; t >>= 7) digits.insert(digits.begin(), char(t & 0x7F));
    for (size_t k = 0; k + 1 < digits.size(); ++k) digits[k] = char(digits[k] | 0x80);
    out += digits;
  }
  size_t len = body.size();
  if (len < 0x80) {
    out += static_cast<char>(len);
  } else {
    std::string bytes;
    for (size_t l = len; l != 0; l >>= 8) bytes.insert(bytes.begin(), char(l & 0xFF));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  out += body;
  return out;
}

std::string Sequence(std::string_view body) { return Element(0, true, 16, body); }
std::string Set(std::string_view body) { return Element(0, true, 17, body); }
std::string OctetString(std::string_view bytes) { return Element(0, false, 4, bytes); }
std::string Null() { return Element(0, false, 5, ""); }

namespace {
// Builds all eight big-endian bytes with arithmetic shifts, then trims. E.g. 3 gives 03, 128 keeps
// 00 80 so it stays positive, and -1 reduces to FF.
std::string twosComplement(int64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xFF);
  // Minimal form: drop a leading byte that only repeats the sign of the next one.
  while (out.size() > 1 &&
         ((out[0] == '\0' && !(out[1] & 0x80)) || (out[0] == '\xFF' && (out[1] & 0x80)))) {
    out.erase(0, 1);
  }
  return out;
}
}  // namespace

std::string Integer(int64_t v) { return Element(0, false, 2, twosComplement(v)); }
std::string Enumerated(int64_t v) { return Element(0, false, 10, twosComplement(v)); }

}  // namespace der

namespace {

using Name = Owned<X509_NAME, X509_NAME_free>;
using Object = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;
using Ext = Owned<X509_EXTENSION, X509_EXTENSION_free>;

// i2d_X509 allocates buf itself when handed a null pointer, so the bytes are copied out and the
// buffer is released with OPENSSL_free.
std::string toDER(X509* cert) {
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert, &buf);
  VT_CHECK(len > 0);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// The OID must be dotted digits (no_name 1). The DER in e.value becomes the extension's OCTET
// STRING content unchanged, so a test can put malformed content in on purpose.
void addExtension(X509* cert, const CertExtension& e) {
  Object obj(OBJ_txt2obj(e.oid.c_str(), 1));
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> data(ASN1_OCTET_STRING_new());
  VT_CHECK(obj && data &&
           ASN1_OCTET_STRING_set(data.get(), ossl::Bytes(e.value),
                                 static_cast<int>(e.value.size())) == 1);
  Ext ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critical ? 1 : 0, data.get()));
  VT_CHECK(ext && X509_add_ext(cert, ext.get(), -1) == 1);
}

// The TPM subject alternative name: a directoryName with manufacturer, model and version.
void addTPMName(X509* cert) {
  // The directory name is a bare X509_NAME holding the three OID-typed attributes.
  Name dir(X509_NAME_new());
  const std::pair<const char*, const char*> attrs[] = {
      {"2.23.133.2.1", "id:FFFFF1D0"}, {"2.23.133.2.2", "TestTPM"}, {"2.23.133.2.3", "id:0001"}};
  for (const auto& [oid, value] : attrs) {
    Object obj(OBJ_txt2obj(oid, 1));
    VT_CHECK(X509_NAME_add_entry_by_OBJ(dir.get(), obj.get(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value), -1, -1,
                                        0) == 1);
  }
  // After set0 the general name owns dir, and the stack owns gn. The extension stores its own
  // encoding, so freeing the stack afterwards releases everything. The extension is critical; the
  // tpm certificate's subject is empty by default.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  GENERAL_NAME_set0_value(gn, GEN_DIRNAME, dir.release());
  sk_GENERAL_NAME_push(names, gn);
  VT_CHECK(X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 1, X509V3_ADD_DEFAULT) == 1);
  GENERAL_NAMES_free(names);
}

// A non-critical extended key usage holding only this purpose. pop_free also frees the object made
// by OBJ_txt2obj.
void addAIKPurpose(X509* cert) {
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  sk_ASN1_OBJECT_push(eku, OBJ_txt2obj("2.23.133.8.3", 1));
  VT_CHECK(X509_add1_ext_i2d(cert, NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
}

void setSubject(X509* cert, const std::vector<std::pair<std::string, std::string>>& subject) {
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& [field, value] : subject) {
    VT_CHECK(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                        -1, 0) == 1);
  }
}

// OpenSSL numbers versions from 0, so version 3 is stored as 2. The validity starts an hour in the
// past and runs ten years, so the certificate is already valid when a verifier checks it right
// away.
ossl::X509Cert newCert(EVP_PKEY* subjectKey, int version) {
  static long serial = 1;
  ossl::X509Cert cert(X509_new());
  VT_CHECK(cert && X509_set_version(cert.get(), version - 1) == 1 &&
           ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++) == 1 &&
           X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
           X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
           X509_set_pubkey(cert.get(), subjectKey) == 1);
  return cert;
}

void basicConstraints(X509* cert, bool ca) {
  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
  // OpenSSL represents an ASN.1 BOOLEAN true as 0xFF. The constraint is always critical, and it is
  // present with ca false on leaves too.
  bc->ca = ca ? 0xFF : 0;
  VT_CHECK(X509_add1_ext_i2d(cert, NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) == 1);
}

}  // namespace

// Self-signed: the issuer name is copied from its own subject and the certificate is signed with
// its own key. The DER is kept so every x5c can append it without re-encoding.
Issuer MakeCA() {
  Issuer ca{TestKey::Generate(alg::ES256), nullptr, ""};
  EVP_PKEY* key = TestKeyAccess::Key(ca.key);
  ca.cert = newCert(key, 3);
  setSubject(ca.cert.get(), {{"C", "US"}, {"O", "Test Attestation Maker"}, {"CN", "Test Root"}});
  VT_CHECK(X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get())) == 1);
  basicConstraints(ca.cert.get(), true);
  VT_CHECK(X509_sign(ca.cert.get(), key, EVP_sha256()) > 0);
  ca.der = toDER(ca.cert.get());
  return ca;
}

std::string MakeCert(EVP_PKEY* subjectKey, const Issuer& issuer, const CertFields& fields,
                     const std::vector<CertExtension>& extra, bool tpm) {
  // The subject key comes from the caller and the signing key from the issuer, so the leaf never
  // signs itself.
  ossl::X509Cert cert = newCert(subjectKey, fields.version);
  setSubject(cert.get(), fields.subject);
  VT_CHECK(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.cert.get())) == 1);
  // Only exactly version 3 gets extensions; any other version, higher ones included, gets none,
  // not even basic constraints.
  if (fields.version == 3) {  // earlier versions have no extensions
    basicConstraints(cert.get(), fields.ca);
    if (tpm && fields.tpmSAN) addTPMName(cert.get());
    if (tpm && fields.aikPurpose) addAIKPurpose(cert.get());
    // The format's extensions come before the test's fields.extra, so a test can add a duplicate
    // after the real one.
    for (const CertExtension& e : extra) addExtension(cert.get(), e);
    for (const CertExtension& e : fields.extra) addExtension(cert.get(), e);
  }
  VT_CHECK(X509_sign(cert.get(), TestKeyAccess::Key(issuer.key), EVP_sha256()) > 0);
  return toDER(cert.get());
}

}  // namespace vantor::webauthn::testing
