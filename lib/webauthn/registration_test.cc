/*
 * Drives VerifyRegistration end to end through the CeremonyTest fixture. Register has the
 * simulated authenticator auth build a response for an algorithm, an attestation format and
 * optional tamper hooks, then verifies it against an expectation. The positive tests compare every
 * returned field with what the authenticator holds. The corruption table changes one thing at a
 * time and requires the exact error text of the check meant to catch it. The final test shows that
 * client data is parsed by member, not compared as a string.
 */
#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/webauthn/ceremony_test.h"

namespace vantor::webauthn {
namespace {

using testing::Format;
using testing::RegisterParams;

using RegistrationTest = CeremonyTest;

// Each supported algorithm is registered once per format in the table, three registrations each.
TEST_F(RegistrationTest, EveryAlgorithmWithNoneAndPackedAttestation) {
  struct Want {
    Format format;
    std::string fmt;
    AttestationType type;
    size_t certs;
  };
  // PackedSelf signs with the credential key and carries no certificates; PackedX5C is expected to
  // return two.
  const Want formats[] = {{Format::None, "none", AttestationType::None, 0},
                          {Format::PackedSelf, "packed", AttestationType::Self, 0},
                          {Format::PackedX5C, "packed", AttestationType::Basic, 2}};
  for (int64_t a : SupportedAlgorithms()) {
    for (const Want& w : formats) {
      SCOPED_TRACE(std::string(AlgorithmName(a)) + " " + w.fmt + " " +
                   std::string(AttestationTypeName(w.type)));
      // The empty braces leave every tamper hook unset, so the response is untouched.
      auto cred = Register({a, w.format, {}});
      ASSERT_TRUE(cred.ok()) << cred.error().Text();
      // The newest credential is the last one the authenticator holds; its id and COSE key must
      // come back unchanged.
      const testing::HeldCredential& held = auth.Credentials().back();
      EXPECT_EQ(cred->ID, held.id);
      EXPECT_EQ(cred->PublicKey, held.key.COSE());
      EXPECT_EQ(cred->Algorithm, a);
      // The counter starts at zero unless the config sets initialCounter, as
      // ReportsFlagsAndCounter does.
      EXPECT_EQ(cred->SignCount, 0u);
      // Transports and attachment are copied from the response the fixture builds, with no
      // changes.
      EXPECT_EQ(cred->Transports, (std::vector<std::string>{"internal", "hybrid"}));
      EXPECT_EQ(cred->AAGUID, auth.config().aaguid);
      EXPECT_EQ(cred->AttestationFormat, w.fmt);
      EXPECT_EQ(cred->Attestation, w.type);
      EXPECT_EQ(cred->AttestationCertificates.size(), w.certs);
      EXPECT_EQ(cred->AuthenticatorAttachment, "platform");
      // AT must be set, since registration refuses authenticator data without attested credential
      // data.
      EXPECT_TRUE(cred->flags.UP && cred->flags.UV && cred->flags.AT);
    }
  }
}

TEST_F(RegistrationTest, OtherAttestationFormats) {
  struct Case {
    Format format;
    int64_t alg;
    AttestationType type;
  };
  // Formats with certificate chains: each must yield its own attestation type and a non-empty
  // certificate list.
  const Case cases[] = {
      {Format::FidoU2F, alg::ES256, AttestationType::Basic},
      {Format::Apple, alg::ES256, AttestationType::AnonCA},
      {Format::Apple, alg::ES384, AttestationType::AnonCA},
      {Format::AndroidKey, alg::ES256, AttestationType::Basic},
      {Format::AndroidKey, alg::PS256, AttestationType::Basic},
      {Format::AndroidKey, alg::EdDSA, AttestationType::Basic},
      {Format::TPM, alg::RS256, AttestationType::AttCA},
      {Format::TPM, alg::ES256, AttestationType::AttCA},
      {Format::TPM, alg::ES512, AttestationType::AttCA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(testing::FormatName(c.format)) + " " +
                 std::string(AlgorithmName(c.alg)));
    auto cred = Register({c.alg, c.format, {}});
    ASSERT_TRUE(cred.ok()) << cred.error().Text();
    // The reported format is the attestation object's fmt, which must read the same as the
    // fixture's format name.
    EXPECT_EQ(cred->AttestationFormat, testing::FormatName(c.format));
    EXPECT_EQ(cred->Attestation, c.type);
    EXPECT_FALSE(cred->AttestationCertificates.empty());
  }
}

TEST_F(RegistrationTest, ReportsFlagsAndCounter) {
  // BE is set together with BS, because BS alone is refused by checkAuthData.
  auth.config().BE = true;
  auth.config().BS = true;
  auth.config().UV = false;
  // A counter of 9 must be reported unchanged; registration only reports counters and never judges
  // them.
  auth.config().initialCounter = 9;
  auto cred = Register();
  ASSERT_TRUE(cred.ok()) << cred.error().Text();
  EXPECT_TRUE(cred->flags.BE);
  EXPECT_TRUE(cred->flags.BS);
  // "preferred" user verification does not require it.
  EXPECT_FALSE(cred->flags.UV);
  EXPECT_EQ(cred->SignCount, 9u);
}

// Each case changes one thing in an otherwise valid registration; the check that catches it
// must refuse with its own reason.
TEST_F(RegistrationTest, RefusesEachCorruption) {
  using cbor::Value;
  // expect and config default to null and apply only when given, so most cases use the default
  // expectation and authenticator.
  struct Case {
    const char* name;
    std::function<void(RegisterParams&)> setup;
    std::string error;
    std::function<void(RegistrationExpectation&)> expect = nullptr;
    std::function<void(testing::AuthenticatorConfig&)> config = nullptr;
  };
  // Each helper turns a mutation into a setup that installs one tamper hook, which keeps the table
  // short.
  auto clientData = [](const std::function<void(json::object&)>& f) {
    return [f](RegisterParams& p) { p.tamper.clientData = f; };
  };
  auto authData = [](const std::function<void(std::string&)>& f) {
    return [f](RegisterParams& p) { p.tamper.authData = f; };
  };
  auto attObj = [](const std::function<void(Value&)>& f) {
    return [f](RegisterParams& p) { p.tamper.attestationObject = f; };
  };
  const Case cases[] = {
      // A response made for a sign-in must not create a credential.
      {"client data type", clientData([](json::object& c) { c["type"] = "webauthn.get"; }),
       "client data type \"webauthn.get\" is not \"webauthn.create\""},
      // Replay of an old registration, or one made for another session.
      {"challenge",
       clientData([](json::object& c) { c["challenge"] = Base64URL(std::string(32, 'x')); }),
       "challenge mismatch"},
      // Phishing: the ceremony ran on another site.
      {"origin",
       clientData([](json::object& c) { c["origin"] = "https://login.example.com.evil"; }),
       "origin \"https://login.example.com.evil\" not accepted"},
      {"cross-origin iframe", clientData([](json::object& c) { c["crossOrigin"] = true; }),
       "cross-origin ceremony refused"},
      {"top origin", clientData([](json::object& c) { c["topOrigin"] = "https://evil.example"; }),
       "cross-origin ceremony refused"},
      {"client data not an object",
       [](RegisterParams& p) { p.tamper.clientDataJSON = [](std::string& s) { s = "[]"; }; },
       "client data is not an object"},
      // A credential scoped to another relying party.
      {"rpIdHash", authData([](std::string& a) { a[0] ^= 0x01; }),
       "relying party id hash mismatch"},
      {"user present flag", authData([](std::string& a) { a[32] &= ~kFlagUP; }),
       "user not present"},
      {"user verified flag required", nullptr, "user not verified",
       [](RegistrationExpectation& e) { e.UV = UserVerification::Required; },
       [](testing::AuthenticatorConfig& c) { c.UV = false; }},
      {"backup state without eligibility", nullptr, "backup state without backup eligibility",
       nullptr, [](testing::AuthenticatorConfig& c) { c.BS = true; }},
      {"AT flag cleared", authData([](std::string& a) { a[32] &= ~kFlagAT; }),
       "trailing bytes in authenticator data"},
      {"trailing byte in authenticator data", authData([](std::string& a) { a += '\0'; }),
       "trailing bytes in authenticator data"},
      {"credential id longer than 1023 bytes",
       authData([](std::string& a) { a[32 + 5 + 16] = 0x04; }),
       "credential id longer than 1023 bytes"},
      // The credential in the authenticator data must be the one the browser reported.
      {"rawId of another credential",
       [](RegisterParams& p) {
         // id and rawId change together, so the response agrees with itself and only the
         // authenticator data differs.
         p.tamper.response = [](json::object& o) { o["id"] = o["rawId"] = Base64URL("other"); };
       },
       "credential id does not match rawId"},
      {"key curve against its algorithm",
       [](RegisterParams& p) {
         // COSE key label 3 holds the algorithm; naming ES384 on a curve-1 key makes
         // PublicKey::Parse refuse it.
         p.tamper.coseKey = [](Value& k) { k.Set(Value::Int(3), Value::Int(alg::ES384)); };
       },
       "credential public key: curve 1 does not match algorithm -35"},
      {"algorithm not offered", [](RegisterParams& p) { p.alg = alg::RS256; },
       "algorithm -257 not accepted",
       [](RegistrationExpectation& e) { e.Algorithms = {alg::ES256}; }},
      {"trailing byte after the attestation object",
       [](RegisterParams& p) {
         // One zero byte after a complete CBOR item must be refused rather than ignored.
         p.tamper.attestationObjectBytes = [](std::string& b) { b += '\0'; };
       },
       "attestation object: trailing bytes after item"},
      // Two "fmt" members: a lax reader could check one and report the other.
      {"duplicate attestation object key", attObj([](Value& o) {
         // emplace_back appends a second "fmt" entry instead of replacing the first, and
         // cbor::Decode must refuse the result.
         o.MutableMap().emplace_back(Value::Text("fmt"), Value::Text("packed"));
       }),
       "attestation object: duplicate map key"},
      {"missing fmt", attObj([](Value& o) { o.MutableMap().erase(o.MutableMap().begin()); }),
       "attestation object: missing \"fmt\""},
      {"statement in none attestation",
       [](RegisterParams& p) {
         // The none format needs an empty statement; one stray member is enough to refuse it.
         p.tamper.attStmt = [](Value& s) { s.Set(Value::Text("sig"), Value::Bytes("x")); };
       },
       "none attestation: statement not empty"},
      {"unknown format", attObj([](Value& o) { o.Set(Value::Text("fmt"), Value::Text("fancy")); }),
       "unsupported attestation format \"fancy\""},
      {"android-safetynet",
       attObj([](Value& o) { o.Set(Value::Text("fmt"), Value::Text("android-safetynet")); }),
       "unsupported attestation format \"android-safetynet\""},
      {"packed self signature bit",
       [](RegisterParams& p) {
         p.format = Format::PackedSelf;
         // Flipping a single bit in the middle of the signature must be enough to fail
         // verification.
         p.tamper.signature = [](std::string& s) { s[s.size() / 2] ^= 0x01; };
       },
       "packed attestation: signature invalid"},
      // Self attestation signed under an algorithm other than the credential's.
      {"packed self alg",
       [](RegisterParams& p) {
         p.format = Format::PackedSelf;
         // The statement names ES384 while the credential key keeps the case's default algorithm,
         // so the two disagree.
         p.tamper.attStmt = [](Value& s) { s.Set(Value::Text("alg"), Value::Int(alg::ES384)); };
       },
       "packed attestation: alg -35 does not match the credential key"},
      {"packed x5c signature bit",
       [](RegisterParams& p) {
         p.format = Format::PackedX5C;
         // The same single-bit flip, now with a certificate chain in the statement, must fail the
         // same way.
         p.tamper.signature = [](std::string& s) { s[s.size() / 2] ^= 0x01; };
       },
       "packed attestation: signature invalid"},
      // A caller that lost the challenge must not verify against an empty one.
      {"empty expected challenge", nullptr,
       "expected challenge is not base64url of at least 16 bytes",
       [](RegistrationExpectation& e) { e.Challenge = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The config is saved before a case changes it and restored right after Register, so each case
    // starts from the same authenticator settings.
    testing::AuthenticatorConfig saved = auth.config();
    if (c.config) c.config(auth.config());
    RegisterParams p;
    if (c.setup) c.setup(p);
    auto cred = Register(p, c.expect);
    auth.config() = saved;
    ASSERT_FALSE(cred.ok());
    // Exact text proves that the intended check, not an earlier one, refused the response.
    EXPECT_EQ(cred.error().Text(), c.error);
  }
}

TEST_F(RegistrationTest, ClientDataIsReadNotCompared) {
  // Browsers add members and may order them differently; only the values count.
  RegisterParams p;
  // The new object keeps only origin, challenge and type in another order and adds an unknown
  // member; any other members are dropped.
  p.tamper.clientData = [](json::object& c) {
    json::object reordered{{"origin", c["origin"]},
                           {"other_keys_can_be_added_here", "anything"},
                           {"challenge", c["challenge"]},
                           {"type", c["type"]}};
    c = reordered;
  };
  auto cred = Register(p);
  // Passing shows that member order and extra members do not matter.
  EXPECT_TRUE(cred.ok()) << cred.error().Text();
}

}  // namespace
}  // namespace vantor::webauthn
