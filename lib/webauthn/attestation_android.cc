// The "android-key" format: a certificate for the credential key itself whose key description
// extension records how and for what the key was made.
#include <vector>

#include "lib/webauthn/attestation_formats.h"
#include "lib/webauthn/der.h"
#include "lib/webauthn/x509.h"

namespace vantor::webauthn::attest {
namespace {

// x509::Find looks this extension up on the leaf certificate; its value is the DER KeyDescription
// that checkKeyDescription parses.
constexpr const char* kKeyDescriptionOID = "1.3.6.1.4.1.11129.2.1.17";
// AuthorizationList tags and values.
constexpr uint64_t kPurposeTag = 1, kAllApplicationsTag = 600, kOriginTag = 702;
// Only these values pass: some purpose must equal kPurposeSign, and every recorded origin must
// equal kOriginGenerated.
constexpr int64_t kPurposeSign = 2, kOriginGenerated = 0;

// Holds both AuthorizationLists merged: a value in either the software-enforced or the
// TEE-enforced list counts the same, and repeated tags append.
struct Authorizations {
  std::vector<int64_t> purposes;
  std::vector<int64_t> origins;
  bool allApplications = false;
};

// Reads the members of one AuthorizationList that the checks use into `into`.
Result<> readList(std::string_view body, Authorizations& into) {
  der::Reader r(body);
  while (!r.Empty()) {
    auto e = r.Next();
    if (!e) return e.error();
    // Every member must be a constructed context-specific element; members with tags other than
    // the three below pass this check and are skipped unread.
    if (e->cls != der::kContext || !e->constructed) return Error("key description malformed");
    der::Reader inner(e->body);
    if (e->tag == kAllApplicationsTag) {
      // Presence alone sets the flag; the element's contents are not read.
      into.allApplications = true;
    } else if (e->tag == kOriginTag) {
      auto n = inner.Expect(der::kInteger);
      if (!n) return n.error();
      auto v = der::Int(n->body);
      if (!v) return v.error();
      into.origins.push_back(*v);
    } else if (e->tag == kPurposeTag) {
      auto set = inner.Expect(der::kSet);
      if (!set) return set.error();
      der::Reader items(set->body);
      while (!items.Empty()) {
        auto n = items.Expect(der::kInteger);
        if (!n) return n.error();
        auto v = der::Int(n->body);
        if (!v) return v.error();
        into.purposes.push_back(*v);
      }
    }
  }
  return Ok();
}

// KeyDescription ::= SEQUENCE { attestationVersion INTEGER, attestationSecurityLevel ENUMERATED,
//   keymasterVersion INTEGER, keymasterSecurityLevel ENUMERATED, attestationChallenge OCTET
//   STRING, uniqueId OCTET STRING, softwareEnforced AuthorizationList, teeEnforced
//   AuthorizationList, ... }
Result<> checkKeyDescription(std::string_view ext, std::string_view clientDataHash) {
  der::Reader outer(ext);
  auto seq = outer.Expect(der::kSequence);
  if (!seq || !outer.Empty()) return Error("key description malformed");
  der::Reader r(seq->body);
  const uint64_t head[] = {der::kInteger, der::kEnumerated, der::kInteger, der::kEnumerated,
                           der::kOctetString};
  Result<der::Element> e = Error("key description malformed");
  for (uint64_t tag : head) {
    e = r.Expect(tag);
    if (!e) return Error("key description malformed");
  }
  // After the loop e holds the fifth element, the attestationChallenge, which must equal the
  // client data hash byte for byte.
  if (!ossl::Equal(e->body, clientDataHash)) return Error("attestation challenge mismatch");
  // The uniqueId is read only to step past it.
  if (!r.Expect(der::kOctetString)) return Error("key description malformed");
  Authorizations auths;
  // Reads softwareEnforced, then teeEnforced; any detailed error from readList becomes the single
  // malformed reason, and fields after the two lists are never read.
  for (int list = 0; list < 2; ++list) {
    auto l = r.Expect(der::kSequence);
    if (!l) return Error("key description malformed");
    if (auto read = readList(l->body, auths); !read) return Error("key description malformed");
  }
  if (auths.allApplications) return Error("key usable by all applications");
  // An empty origin list fails, and all recorded origins must be generated: {0} and {0, 0} pass,
  // {} and {0, 2} fail.
  bool generated = !auths.origins.empty();
  for (int64_t o : auths.origins) generated = generated && o == kOriginGenerated;
  if (!generated) return Error("key not generated in the authenticator");
  bool signs = false;
  // One signing purpose is enough: {2, 3} passes, {0, 1} fails.
  for (int64_t p : auths.purposes) signs = signs || p == kPurposeSign;
  if (!signs) return Error("key not made for signing");
  return Ok();
}

}  // namespace

Result<AttestationResult> AndroidKey(const Statement& s) {
  auto a = Int(s.in.Statement, "alg");
  if (!a) return a.error();
  auto sig = Bytes(s.in.Statement, "sig");
  if (!sig) return sig.error();
  auto chain = x509::ReadChain(s.in.Statement.Find("x5c"));
  if (!chain) return chain.error();
  X509* leaf = chain->certs[0].get();
  // The signature over authenticatorData || clientDataHash is checked with the leaf's key before
  // anything else, so a flipped signature reports only that failure.
  if (auto r = ossl::Verify(X509_get0_pubkey(leaf), *a, SignedData(s), *sig); !r) {
    return r.error();
  }
  if (!x509::SameKey(X509_get0_pubkey(leaf), PublicKeyAccess::Key(s.key))) {
    return Error("certificate key does not match the credential key");
  }
  // An error from Find is returned as is; an absent extension is the empty optional tested next.
  auto ext = x509::Find(leaf, kKeyDescriptionOID);
  if (!ext) return ext.error();
  if (!ext->has_value()) return Error("certificate lacks the key description");
  if (auto r = checkKeyDescription((*ext)->value, s.in.ClientDataHash); !r) return r.error();
  return AttestationResult{AttestationType::Basic, std::move(chain->der)};
}

}  // namespace vantor::webauthn::attest
