// The checks of each attestation format: a valid statement from the software authenticator,
// changed in one place per case, must be refused with the reason of the check that catches it.
#include <gtest/gtest.h>

#include "lib/webauthn/ceremony_test.h"

namespace vantor::webauthn {
namespace {

using cbor::Value;
using testing::CertFields;
using testing::Format;
using testing::RegisterParams;

// One refusal case: a registration built for format with credential algorithm alg, altered by
// tamper, must fail with exactly error, the reason including its "<format> attestation: " prefix.
struct Case {
  const char* name;
  Format format;
  int64_t alg;
  // Receives the Tamper of the case's RegisterParams before Register runs.
  std::function<void(testing::Tamper&)> tamper;
  std::string error;
};

class AttestationTest : public CeremonyTest {
 protected:
  // Each case starts from fresh RegisterParams with an empty Tamper, so hooks never carry over
  // between cases; SCOPED_TRACE names the case in any failure.
  void RunRefusals(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RegisterParams p{c.alg, c.format, {}};
      c.tamper(p.tamper);
      auto cred = Register(p);
      // ASSERT ends the whole test at the first accepted registration, so later cases in that list
      // do not run.
      ASSERT_FALSE(cred.ok());
      EXPECT_EQ(cred.error().Text(), c.error);
    }
  }
};

// Each helper fills one Tamper hook and returns a callable for Case::tamper; a case needing two
// hooks writes its own lambda, as the cut-short key description case does.
auto cert(const std::function<void(CertFields&)>& f) {
  return [f](testing::Tamper& t) { t.cert = f; };
}
auto stmt(const std::function<void(Value&)>& f) {
  return [f](testing::Tamper& t) { t.attStmt = f; };
}
auto flipSignature() {
  // Flips the low bit of the middle byte, e.g. byte 35 of a 70-byte signature.
  return [](testing::Tamper& t) { t.signature = [](std::string& s) { s[s.size() / 2] ^= 1; }; };
}
// Renames the statement's format, keeping its contents.
auto renameTo(const std::string& fmt, const std::function<void(Value&)>& edit = nullptr) {
  // Only fmt and, through edit, attStmt change; the statement and certificates stay those the
  // original format produced, so the renamed format's check meets another format's data.
  return [fmt, edit](testing::Tamper& t) {
    t.attestationObject = [fmt, edit](Value& o) {
      o.Set(Value::Text("fmt"), Value::Text(fmt));
      if (edit) {
        // Walks the map instead of a lookup so the value can be changed in place; edit runs on
        // each entry keyed attStmt.
        for (auto& [k, v] : o.MutableMap()) {
          if (k == Value::Text("attStmt")) edit(v);
        }
      }
    };
  };
}
// Keeps only the first certificate of "x5c".
void leafOnly(Value& s) {
  // Shortens x5c to its first entry in place; a statement without x5c is left unchanged.
  for (auto& [k, v] : s.MutableMap()) {
    if (k == Value::Text("x5c")) v.MutableArray().resize(1);
  }
}
void setSubject(CertFields& c, const std::string& field, const std::string& value) {
  auto& s = c.subject;
  // Removes every entry for field, then appends one unless value is empty, so an empty value
  // deletes the field from the subject.
  s.erase(std::remove_if(s.begin(), s.end(), [&](const auto& kv) { return kv.first == field; }),
          s.end());
  if (!value.empty()) s.emplace_back(field, value);
}

TEST_F(AttestationTest, PackedCertificateRequirements) {
  const int64_t es = alg::ES256;
  const Format x5c = Format::PackedX5C;
  // All cases start from the packed format with a certificate chain, except ECDAA, which starts
  // from self attestation.
  RunRefusals({
      {"version 1 certificate", x5c, es, cert([](CertFields& c) { c.version = 1; }),
       "packed attestation: certificate is not version 3"},
      {"OU", x5c, es, cert([](CertFields& c) { setSubject(c, "OU", "Sales"); }),
       "packed attestation: certificate subject OU is not \"Authenticator Attestation\""},
      {"no country", x5c, es, cert([](CertFields& c) { setSubject(c, "C", ""); }),
       "packed attestation: certificate subject lacks a country"},
      {"no organization", x5c, es, cert([](CertFields& c) { setSubject(c, "O", ""); }),
       "packed attestation: certificate subject lacks an organization"},
      {"no common name", x5c, es, cert([](CertFields& c) { setSubject(c, "CN", ""); }),
       "packed attestation: certificate subject lacks a common name"},
      // An attestation certificate must not be able to issue others.
      {"CA certificate", x5c, es, cert([](CertFields& c) { c.ca = true; }),
       "packed attestation: certificate is a CA"},
      // A certificate for another authenticator model.
      {"AAGUID mismatch", x5c, es, cert([](CertFields& c) { c.aaguid = std::string(16, '\x01'); }),
       "packed attestation: certificate AAGUID does not match"},
      {"AAGUID critical", x5c, es, cert([](CertFields& c) { c.aaguidCritical = true; }),
       "packed attestation: AAGUID extension is critical"},
      {"AAGUID not 16 bytes", x5c, es, cert([](CertFields& c) { c.aaguid = "short"; }),
       "packed attestation: AAGUID extension malformed"},
      {"AAGUID extension twice", x5c, es, cert([](CertFields& c) {
         // Adds a second extension under the AAGUID OID beside the one the fixture writes, so the
         // certificate carries that extension twice.
         c.extra.push_back({"1.3.6.1.4.1.45724.1.1.4", "\x04\x10" + std::string(16, 'a'), false});
       }),
       "packed attestation: certificate has extension 1.3.6.1.4.1.45724.1.1.4 twice"},
      {"signature", x5c, es, flipSignature(), "packed attestation: signature invalid"},
      // "alg" must name what the certificate's key can do.
      {"alg not the certificate key's", x5c, es,
       stmt([](Value& s) { s.Set(Value::Text("alg"), Value::Int(alg::RS256)); }),
       "packed attestation: key does not fit algorithm -257"},
      {"x5c not a list", x5c, es,
       stmt([](Value& s) { s.Set(Value::Text("x5c"), Value::Bytes("x")); }),
       "packed attestation: x5c is not a list of certificates"},
      {"x5c entry not DER", x5c, es,
       stmt([](Value& s) { s.Set(Value::Text("x5c"), Value::List({Value::Bytes("x")})); }),
       "packed attestation: x5c[0] is not a certificate"},
      {"x5c entry with a trailing byte", x5c, es, stmt([](Value& s) {
         // Replaces x5c with a one-element list whose certificate has a byte appended, so the
         // parser must refuse DER followed by leftover bytes rather than read only the prefix.
         for (auto& [k, v] : s.MutableMap()) {
           if (k == Value::Text("x5c"))
             v = Value::List({Value::Bytes(v.AsArray()[0].AsBytes() + "x")});
         }
       }),
       "packed attestation: x5c[0] is not a certificate"},
      {"missing sig", x5c, es,
       stmt([](Value& s) { s.MutableMap().erase(s.MutableMap().begin() + 1); }),
       "packed attestation: missing sig"},
      {"ECDAA", Format::PackedSelf, es,
       stmt([](Value& s) { s.Set(Value::Text("ecdaaKeyId"), Value::Bytes("k")); }),
       "packed attestation: ECDAA not supported"},
  });
}

// The AAGUID extension is optional: removing it from an otherwise valid packed certificate must
// still register.
TEST_F(AttestationTest, PackedCertificateWithoutAAGUIDExtension) {
  RegisterParams p{alg::ES256, Format::PackedX5C, {}};
  p.tamper.cert = [](CertFields& c) { c.aaguid.reset(); };
  auto cred = Register(p);
  EXPECT_TRUE(cred.ok()) << cred.error().Text();
}

TEST_F(AttestationTest, FidoU2F) {
  const int64_t es = alg::ES256;
  // "two certificates" relies on the packed fixture's x5c holding more than one certificate; the
  // RSA cases cut x5c to its leaf so the count check passes and the key checks are reached.
  RunRefusals({
      {"signature", Format::FidoU2F, es, flipSignature(),
       "fido-u2f attestation: signature invalid"},
      {"two certificates", Format::PackedX5C, es, renameTo("fido-u2f"),
       "fido-u2f attestation: x5c must hold exactly one certificate"},
      // U2F registration data can only carry a P-256 credential key.
      {"RSA credential", Format::PackedX5C, alg::RS256, renameTo("fido-u2f", leafOnly),
       "fido-u2f attestation: credential key is not ES256"},
      {"RSA certificate key", Format::TPM, es, renameTo("fido-u2f", leafOnly),
       "fido-u2f attestation: certificate key is not P-256"},
  });
}

TEST_F(AttestationTest, Apple) {
  const int64_t es = alg::ES256;
  RunRefusals({
      // The nonce binds the certificate to this registration.
      {"nonce", Format::Apple, es,
       [](testing::Tamper& t) { t.appleNonce = [](std::string& n) { n[0] ^= 1; }; },
       "apple attestation: nonce mismatch"},
      {"certificate for another key", Format::Apple, es,
       cert([](CertFields& c) { c.otherKey = true; }),
       "apple attestation: certificate key does not match the credential key"},
      {"no nonce extension", Format::PackedX5C, es, renameTo("apple"),
       "apple attestation: certificate lacks the nonce extension"},
      // Two nonces: a reader that takes the first and one that takes the last would disagree.
      {"nonce extension twice", Format::Apple, es, cert([](CertFields& c) {
         // A second one holding an empty SEQUENCE (30 00).
         c.extra.push_back({"1.2.840.113635.100.8.2", std::string("\x30\x00", 2), false});
       }),
       "apple attestation: certificate has extension 1.2.840.113635.100.8.2 twice"},
  });
}

// Each case changes one thing the software authenticator puts into the android-key statement, from
// the signature to the key description extension.
TEST_F(AttestationTest, AndroidKey) {
  const int64_t es = alg::ES256;
  const Format ak = Format::AndroidKey;
  // Sets the key description hook, so a case alters one field of the extension the fixture writes.
  auto kd = [](const std::function<void(testing::KeyDescription&)>& f) {
    return [f](testing::Tamper& t) { t.keyDescription = f; };
  };
  RunRefusals({
      {"signature", ak, es, flipSignature(), "android-key attestation: signature invalid"},
      {"certificate for another key", ak, es, cert([](CertFields& c) { c.otherKey = true; }),
       "android-key attestation: certificate key does not match the credential key"},
      // The key description must be about this registration.
      {"challenge", ak, es, kd([](testing::KeyDescription& d) { d.challenge = "other"; }),
       "android-key attestation: attestation challenge mismatch"},
      // A key any app may use is not scoped to the relying party.
      {"all applications", ak, es, kd([](testing::KeyDescription& d) { d.allApplications = true; }),
       "android-key attestation: key usable by all applications"},
      {"imported key", ak, es, kd([](testing::KeyDescription& d) { d.origin = 2; }),
       "android-key attestation: key not generated in the authenticator"},
      {"no origin", ak, es, kd([](testing::KeyDescription& d) { d.origin.reset(); }),
       "android-key attestation: key not generated in the authenticator"},
      {"encryption key", ak, es, kd([](testing::KeyDescription& d) {
         // Neither 0 nor 1 equals kPurposeSign, so the any-signing-purpose check in
         // checkKeyDescription fails.
         d.purposes = {0, 1};
       }),
       "android-key attestation: key not made for signing"},
      {"no key description", ak, es, kd([](testing::KeyDescription& d) { d.present = false; }),
       "android-key attestation: certificate lacks the key description"},
      {"key description cut short", ak, es,
       [](testing::Tamper& t) {
         // The fixture's own key description is turned off and a replacement body is added as an
         // extra extension under the same OID, so exactly one is present and only its contents are
         // wrong.
         t.keyDescription = [](testing::KeyDescription& d) { d.present = false; };
         t.cert = [](CertFields& c) {
           c.extra.push_back({"1.3.6.1.4.1.11129.2.1.17", "\x30\x03\x02\x01\x03", false});
         };
       },
       "android-key attestation: key description malformed"},
      // A statement by the attestation key of another format is not about the credential key.
      {"packed statement renamed", Format::PackedX5C, es, renameTo("android-key"),
       "android-key attestation: certificate key does not match the credential key"},
  });
}

TEST_F(AttestationTest, TPM) {
  const int64_t rs = alg::RS256;
  const Format tpm = Format::TPM;
  // These cases get their own reasons rather than "signature invalid" because TPM checks certInfo
  // before verifying the signature over it. With the offsets below, c[5] is the low byte of type,
  // c[44] the first extraData digest byte after its 2-byte size, c[110] a byte of the name digest
  // (size at 101, nameAlg at 103), and resize(80) ends inside clockInfo.
  auto certInfo = [](const std::function<void(std::string&)>& f) {
    return [f](testing::Tamper& t) { t.certInfo = f; };
  };
  // certInfo offsets: magic 0, type 4, qualifiedSigner 6 (2 + 34), extraData 42 (2 + 32),
  // clockInfo 76, firmwareVersion 93, name 101 (2 + 34).
  RunRefusals({
      {"version", tpm, rs, stmt([](Value& s) { s.Set(Value::Text("ver"), Value::Text("1.2")); }),
       "tpm attestation: version is not \"2.0\""},
      // A structure the TPM did not make itself (anything can be signed by a non-restricted key).
      {"magic", tpm, rs, certInfo([](std::string& c) { c[0] ^= 1; }),
       "tpm attestation: certInfo magic is not TPM_GENERATED_VALUE"},
      {"type", tpm, rs, certInfo([](std::string& c) { c[5] ^= 1; }),
       "tpm attestation: certInfo type is not TPM_ST_ATTEST_CERTIFY"},
      // Certification made for other data.
      {"extraData", tpm, rs, certInfo([](std::string& c) { c[44] ^= 1; }),
       "tpm attestation: extraData mismatch"},
      // Certification of another object.
      {"certified name", tpm, rs, certInfo([](std::string& c) { c[110] ^= 1; }),
       "tpm attestation: certified name does not match pubArea"},
      {"certInfo trailing byte", tpm, rs, certInfo([](std::string& c) { c += '\0'; }),
       "tpm attestation: certInfo has trailing bytes"},
      {"certInfo truncated", tpm, rs, certInfo([](std::string& c) { c.resize(80); }),
       "tpm attestation: certInfo truncated"},
      // The certified object is not the credential key.
      {"pubArea key", tpm, rs,
       [](testing::Tamper& t) { t.pubArea = [](std::string& p) { p[p.size() - 1] ^= 1; }; },
       "tpm attestation: pubArea key does not match the credential key"},
      {"pubArea trailing byte", tpm, rs,
       [](testing::Tamper& t) { t.pubArea = [](std::string& p) { p += '\0'; }; },
       "tpm attestation: pubArea has trailing bytes"},
      {"signature", tpm, rs, flipSignature(), "tpm attestation: signature invalid"},
      {"AIK subject", tpm, rs, cert([](CertFields& c) {
         // Replaces the whole subject with one CN entry, so the AIK subject is no longer empty.
         c.subject = {{"CN", "aik"}};
       }),
       "tpm attestation: certificate subject is not empty"},
      {"AIK alternative name", tpm, rs, cert([](CertFields& c) { c.tpmSAN = false; }),
       "tpm attestation: certificate lacks the TPM subject alternative name"},
      {"AIK key purpose", tpm, rs, cert([](CertFields& c) { c.aikPurpose = false; }),
       "tpm attestation: certificate lacks the AIK key purpose"},
      {"AIK is a CA", tpm, rs, cert([](CertFields& c) { c.ca = true; }),
       "tpm attestation: certificate is a CA"},
      {"AIK AAGUID", tpm, rs, cert([](CertFields& c) { c.aaguid = std::string(16, '\x01'); }),
       "tpm attestation: certificate AAGUID does not match"},
      {"AIK version 1", tpm, alg::ES256, cert([](CertFields& c) { c.version = 1; }),
       "tpm attestation: certificate is not version 3"},
  });
}

}  // namespace
}  // namespace vantor::webauthn
