/*
 * Tests RelyingParty::VerifyAssertion through the CeremonyTest fixture. The fixture's Register
 * creates a credential on the test authenticator `auth`. Its Assert signs in with that credential,
 * taking optional hooks that change the assertion params, the stored credential or the
 * expectation. The tests cover every supported algorithm, backup flags, an absent user handle and
 * how the sign counter is reported. They also refuse one corrupted field at a time, each with its
 * exact error text.
 */
#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/webauthn/ceremony_test.h"

namespace vantor::webauthn {
namespace {

using testing::AssertParams;

using AssertionTest = CeremonyTest;

TEST_F(AssertionTest, EveryAlgorithmSignsIn) {
  for (int64_t a : SupportedAlgorithms()) {
    SCOPED_TRACE(std::string(AlgorithmName(a)));
    auto cred = Register({a, testing::Format::None, {}});
    ASSERT_TRUE(cred.ok()) << cred.error().Text();
    auto result = Assert(*cred);
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(result->CredentialID, cred->ID);
    EXPECT_EQ(result->UserHandle, std::optional<std::string>(user.ID));
    // The first sign-in after registration is expected to report counter 1, so the counter counts
    // as increased.
    EXPECT_EQ(result->SignCount, 1u);
    EXPECT_FALSE(result->CounterNotIncreased);
    EXPECT_TRUE(result->flags.UP);
  }
}

TEST_F(AssertionTest, BackupEligiblePasskeySignsIn) {
  // Synced passkeys report BE and BS; with no stored BE flag they must still sign in.
  auth.config().BE = true;
  auth.config().BS = true;
  auto cred = Register();
  ASSERT_TRUE(cred.ok()) << cred.error().Text();
  auto result = Assert(*cred);
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_TRUE(result->flags.BE);
  EXPECT_TRUE(result->flags.BS);
  // A stored BE flag that agrees is fine too.
  auto agreed = Assert(*cred, {}, [](StoredCredential& s) { s.BackupEligible = true; });
  EXPECT_TRUE(agreed.ok()) << agreed.error().Text();
}

TEST_F(AssertionTest, UserHandleMayBeAbsent) {
  auto cred = Register();
  ASSERT_TRUE(cred.ok());
  AssertParams p;
  // With the handle left out, the result's UserHandle stays empty and the handle comparison is
  // skipped.
  p.omitUserHandle = true;
  auto result = Assert(*cred, p);
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_FALSE(result->UserHandle.has_value());
}

TEST_F(AssertionTest, ReportsCounterWithoutJudgingIt) {
  struct Case {
    uint32_t stored;
    uint32_t authenticator;
    bool notIncreased;
  };
  // {0, 0} is the counterless case and is not flagged. {5, 0} is a counter that fell back to zero
  // and is flagged. {3, 3} is flagged because an equal value is not an increase.
  const Case cases[] = {
      {3, 5, false}, {0, 0, false}, {0, 1, false}, {3, 2, true}, {3, 3, true}, {5, 0, true},
  };
  auto cred = Register();
  ASSERT_TRUE(cred.ok());
  // With step 0 the authenticator leaves its counter alone, so each assertion reports exactly the
  // value SetCounter wrote, as the SignCount check expects.
  auth.config().counterStep = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " -> " + std::to_string(c.authenticator));
    ASSERT_TRUE(auth.SetCounter(cred->ID, c.authenticator).ok());
    auto result = Assert(*cred, {}, [&](StoredCredential& s) { s.SignCount = c.stored; });
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(result->SignCount, c.authenticator);
    EXPECT_EQ(result->CounterNotIncreased, c.notIncreased);
  }
}

// Each case changes one thing in an otherwise valid assertion; the check that catches it must
// refuse with its own reason.
TEST_F(AssertionTest, RefusesEachCorruption) {
  auto cred = Register();
  ASSERT_TRUE(cred.ok()) << cred.error().Text();
  // The COSE key of a separate ES256 pair. Stored in place of the credential's key, it makes a
  // genuine signature fail to verify.
  std::string otherKey = testing::TestKey::Generate(alg::ES256).COSE();
  struct Case {
    const char* name;
    std::function<void(AssertParams&)> setup;
    std::string error;
    std::function<void(StoredCredential&)> store = nullptr;
    std::function<void(AssertionExpectation&)> expect = nullptr;
    std::function<void(testing::AuthenticatorConfig&)> config = nullptr;
  };
  // clientData, authData and member build setup functions. Each installs a tamper hook on the
  // client data JSON object, the raw authenticator data or one string field of the response's
  // "response" object.
  auto clientData = [](const std::function<void(json::object&)>& f) {
    return [f](AssertParams& p) { p.tamper.clientData = f; };
  };
  auto authData = [](const std::function<void(std::string&)>& f) {
    return [f](AssertParams& p) { p.tamper.authData = f; };
  };
  auto member = [](const std::string& key, const std::string& value) {
    return [key, value](AssertParams& p) {
      p.tamper.response = [key, value](json::object& o) { o["response"].as_object()[key] = value; };
    };
  };
  // Authenticator data layout used below: bytes 0 to 31 hold the rpIdHash, byte 32 the flags and
  // bytes 33 to 36 the big-endian counter. So a[31] alters the hash's last byte and a[32] edits
  // the flags.
  const Case cases[] = {
      // A registration response replayed as a sign-in.
      {"client data type", clientData([](json::object& c) { c["type"] = "webauthn.create"; }),
       "client data type \"webauthn.create\" is not \"webauthn.get\""},
      // Replay of an earlier sign-in.
      {"challenge",
       clientData([](json::object& c) { c["challenge"] = Base64URL(std::string(32, 'x')); }),
       "challenge mismatch"},
      // Phishing: signed on another site.
      {"origin", clientData([](json::object& c) { c["origin"] = "https://example.com"; }),
       "origin \"https://example.com\" not accepted"},
      {"cross-origin iframe", clientData([](json::object& c) { c["crossOrigin"] = true; }),
       "cross-origin ceremony refused"},
      // A credential of another relying party used here.
      {"rpIdHash", authData([](std::string& a) { a[31] ^= '\x80'; }),
       "relying party id hash mismatch"},
      {"user present flag", authData([](std::string& a) { a[32] &= ~kFlagUP; }),
       "user not present"},
      {"user verification required", nullptr, "user not verified", nullptr,
       [](AssertionExpectation& e) { e.UV = UserVerification::Required; },
       [](testing::AuthenticatorConfig& c) { c.UV = false; }},
      {"backup state without eligibility", authData([](std::string& a) { a[32] |= kFlagBS; }),
       "backup state without backup eligibility"},
      {"backup eligibility changed", nullptr, "backup eligibility changed",
       [](StoredCredential& s) { s.BackupEligible = true; }},
      {"trailing byte in authenticator data", authData([](std::string& a) { a += '\0'; }),
       "trailing bytes in authenticator data"},
      {"signature bit",
       [](AssertParams& p) { p.tamper.signature = [](std::string& s) { s[8] ^= 0x01; }; },
       "signature invalid"},
      // The counter changed after the authenticator signed.
      {"counter changed in transit",
       [](AssertParams& p) {
         // This edits the counter inside the already signed, encoded response, so the signature no
         // longer covers the bytes sent.
         p.tamper.response = [](json::object& o) {
           json::object& r = o["response"].as_object();
           std::string ad = *DecodeBase64URL(r["authenticatorData"].as_string());
           ad[36] ^= 0x01;  // the counter's low byte
           r["authenticatorData"] = Base64URL(ad);
         };
       },
       "signature invalid"},
      // Another account's credential presented for this user.
      {"user handle", member("userHandle", Base64URL("someone-else")), "user handle mismatch"},
      {"credential not the stored one", nullptr,
       "credential id does not match the stored credential",
       [](StoredCredential& s) { s.ID = "another credential"; }},
      {"credential not allowed", nullptr, "credential not allowed", nullptr,
       [](AssertionExpectation& e) { e.AllowCredentials = {"another credential"}; }},
      // A signature that only another key can produce.
      {"stored key of another credential", nullptr, "signature invalid",
       [&](StoredCredential& s) { s.PublicKey = otherKey; }},
      {"stored key corrupt", nullptr, "stored public key: truncated item",
       [](StoredCredential& s) { s.PublicKey.resize(10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The config is restored before the asserts, so a failing ASSERT cannot skip the restore. A
    // case's change, such as UV off, therefore never leaks into later cases.
    testing::AuthenticatorConfig saved = auth.config();
    if (c.config) c.config(auth.config());
    AssertParams p;
    if (c.setup) c.setup(p);
    auto result = Assert(*cred, p, c.store, c.expect);
    auth.config() = saved;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), c.error);
  }
}

// An allow list passes when any one of its entries is the presented credential, even if other IDs
// come first.
TEST_F(AssertionTest, AllowListNamingTheCredential) {
  auto cred = Register();
  ASSERT_TRUE(cred.ok());
  auto result = Assert(*cred, {}, nullptr, [&](AssertionExpectation& e) {
    e.AllowCredentials = {"other", cred->ID};
  });
  EXPECT_TRUE(result.ok()) << result.error().Text();
}

}  // namespace
}  // namespace vantor::webauthn
