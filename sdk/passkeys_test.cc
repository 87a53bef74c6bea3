/*
 * Tests the passkey functions with an in-memory store and a software authenticator from the
 * WebAuthn testing library. enrol runs the whole registration — options, the authenticator's
 * Register, then verifyRegistration — leaving the credential in both the store and the
 * authenticator. The tests then check option contents, the exclusion of stored passkeys, a
 * register-then-sign-in round, the counter rule and the refusal messages and codes. Each case
 * builds a fresh authenticator and store, so no state carries over between cases.
 */
#include "sdk/passkeys.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/base/encoding.h"
#include "lib/webauthn/testing/authenticator.h"
#include "sdk/errors.h"

namespace vantor::sdk {
namespace {

namespace wt = webauthn::testing;

// The relying party id is the bare host, and the origin adds a scheme and port 9443; the refusal
// cases vary either one.
constexpr const char* kRP = "acme.login.example.test";
constexpr const char* kOrigin = "https://acme.login.example.test:9443";

// An in-memory store that records what the SDK asks of it.
class MemoryPasskeys : public PasskeyStore {
 public:
  // Returns a copy, so changes by the caller do not reach the map.
  vantor::Result<std::optional<PasskeyCredential>> Find(const Context&, const std::string& id) override {
    auto it = m.find(id);
    if (it == m.end()) return std::optional<PasskeyCredential>();
    return std::optional<PasskeyCredential>(it->second);
  }
  vantor::Result<std::vector<PasskeyCredential>> ListByUser(const Context&, const std::string& user) override {
    std::vector<PasskeyCredential> out;
    for (auto& [id, c] : m) {
      if (c.UserID == user) out.push_back(c);
    }
    return out;
  }
  vantor::Result<> Save(const Context&, const PasskeyCredential& c) override {
    // Keyed by CredentialID: saving the same id again overwrites it.
    m[c.CredentialID] = c;
    return Ok();
  }
  vantor::Result<> Touch(const Context&, const std::string& id, uint32_t counter) override {
    // Counts every call, even for an id that is not stored.
    ++touches;
    if (auto it = m.find(id); it != m.end()) it->second.Counter = counter;
    return Ok();
  }
  std::map<std::string, PasskeyCredential> m;
  int touches = 0;
};

// Gives "" when the error is not an sdk::Error, so a wrong error type fails the comparison.
std::string codeOf(const vantor::Error& e) {
  const sdk::Error* s = e.As<sdk::Error>();
  return s ? s->Code : "";
}

// Registers a credential for user through the SDK and returns its id.
std::string enrol(wt::Authenticator& a, MemoryPasskeys& store, const std::string& user) {
  Context ctx;
  // kRP serves as both id and display name, and user as both id and name.
  auto opts = registrationOptions(ctx, kRP, kRP, kOrigin, user, user, store);
  EXPECT_TRUE(opts.ok());
  auto resp = a.Register(json::value(opts->Options));
  EXPECT_TRUE(resp.ok()) << (resp ? "" : resp.error().Text());
  auto r = verifyRegistration(ctx, store, *resp, opts->Challenge, kOrigin, kRP, user);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().Text());
  // The authenticator's newest raw id, encoded the way verifyRegistration stores it, so it is also
  // the store's key.
  return Base64URL(a.Credentials().back().id);
}

TEST(PasskeyOptions, SignIn) {
  auto o = authenticationOptions(kRP, kOrigin);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->Challenge.size(), 43u);
  EXPECT_EQ(o->Options.at("challenge").as_string(), o->Challenge);
  EXPECT_EQ(o->Options.at("timeout").to_number<int64_t>(), 300000);
  EXPECT_EQ(o->Options.at("rpId").as_string(), kRP);
  EXPECT_EQ(o->Options.at("userVerification").as_string(), "preferred");
  EXPECT_FALSE(o->Options.contains("allowCredentials"));

  // The origin's host is not the relying party id, so the relying party cannot be built and the
  // error is "config", not a verification failure.
  auto bad = authenticationOptions(kRP, "https://elsewhere.example.test");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(codeOf(bad.error()), "config");
  EXPECT_EQ(bad.error().Text().rfind("passkey configuration rejected: ", 0), 0u);
}

TEST(PasskeyOptions, RegistrationExcludesStoredPasskeys) {
  MemoryPasskeys store;
  PasskeyCredential a{"alice@example.org", Base64URL("id-one"), "x", 0, {"usb", "nfc"}, false, ""};
  PasskeyCredential b{"alice@example.org", Base64URL("id-two"), "x", 0, {"internal"}, false, ""};
  PasskeyCredential bad{"alice@example.org", "not base64url!", "x", 0, {}, false, ""};
  PasskeyCredential other{"bob@example.org", Base64URL("id-bob"), "x", 0, {}, false, ""};
  // Four records: two usable ones of alice's, one with an id that is not base64url, and one of
  // bob's.
  for (auto* c : {&a, &b, &bad, &other}) store.m[c->CredentialID] = *c;
  auto o = registrationOptions(Context(), kRP, kRP, kOrigin, "alice@example.org", "alice@example.org", store);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  const json::array& ex = o->Options.at("excludeCredentials").as_array();
  ASSERT_EQ(ex.size(), 2u);  // the undecodable id is left out, bob's are not alice's
  std::string ids = json::Marshal(ex);
  EXPECT_NE(ids.find(Base64URL("id-one")), std::string::npos);
  // Transports are carried over in their stored order.
  EXPECT_NE(ids.find("\"usb\",\"nfc\""), std::string::npos);
  EXPECT_EQ(o->Options.at("rp").as_object().at("name").as_string(), kRP);
  EXPECT_EQ(o->Options.at("user").as_object().at("name").as_string(), "alice@example.org");
  EXPECT_EQ(o->Options.at("user").as_object().at("displayName").as_string(), "alice@example.org");
  EXPECT_EQ(o->Options.at("pubKeyCredParams").as_array().size(), 10u);
  EXPECT_EQ(o->Options.at("attestation").as_string(), "none");
}

TEST(Passkeys, RegisterThenSignIn) {
  wt::AuthenticatorConfig cfg;
  cfg.origin = kOrigin;
  // With backup eligibility and backup state set, the saved record must show BackedUp.
  cfg.BE = true;
  cfg.BS = true;
  wt::Authenticator a(cfg);
  MemoryPasskeys store;
  std::string id = enrol(a, store, "alice@example.org");
  ASSERT_EQ(store.m.size(), 1u);
  const PasskeyCredential& saved = store.m.begin()->second;
  EXPECT_EQ(saved.CredentialID, id);
  EXPECT_EQ(saved.UserID, "alice@example.org");
  EXPECT_EQ(saved.Name, "");
  EXPECT_TRUE(saved.BackedUp);  // the backup state at registration
  EXPECT_TRUE(DecodeBase64URL(saved.PublicKey).has_value());

  auto opts = *authenticationOptions(kRP, kOrigin);
  auto resp = a.Assert(json::value(opts.Options));
  ASSERT_TRUE(resp.ok());
  auto got = verifyAuthentication(Context(), store, *resp, opts.Challenge, kOrigin, kRP);
  ASSERT_TRUE(got.ok()) << got.error().Text();  // a backup-eligible passkey signs in
  EXPECT_EQ(got->UserID, "alice@example.org");
  EXPECT_EQ(got->CredentialID, id);
  // One sign-in causes exactly one Touch.
  EXPECT_EQ(store.touches, 1);
}

TEST(Passkeys, Counters) {
  struct Case {
    uint32_t stored, authenticator, want;
  } cases[] = {{3, 5, 5}, {0, 0, 0}, {3, 2, 3}};
  // 3 to 5 grows and is kept; 0 to 0 stays 0; 3 to 2 leaves 3 and still signs in. These hold only
  // if the assertion reports exactly the counter given to SetCounter.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " -> " + std::to_string(c.authenticator));
    wt::AuthenticatorConfig cfg;
    cfg.origin = kOrigin;
    cfg.counterStep = 0;
    wt::Authenticator a(cfg);
    MemoryPasskeys store;
    std::string id = enrol(a, store, "u");
    // The stored counter is overwritten after enrolment to stand for earlier sign-ins.
    store.m[id].Counter = c.stored;
    ASSERT_TRUE(a.SetCounter(a.Credentials().back().id, c.authenticator).ok());
    auto opts = *authenticationOptions(kRP, kOrigin);
    auto got = verifyAuthentication(Context(), store, *a.Assert(json::value(opts.Options)), opts.Challenge,
                                    kOrigin, kRP);
    ASSERT_TRUE(got.ok()) << got.error().Text();  // a counter that did not grow is still accepted
    EXPECT_EQ(store.m[id].Counter, c.want);
  }
}

TEST(Passkeys, Refusals) {
  struct Case {
    const char* what;
    std::string challenge, origin, rpID;
    bool forget;  // the store no longer has the credential
    bool corruptKey;
    std::string message;  // prefix
  } cases[] = {
      {"unknown credential", "", kOrigin, kRP, true, false, "unknown passkey"},
      {"stored key not base64url", "", kOrigin, kRP, false, true, "stored passkey key is not base64url"},
      {"signed over another challenge", "other", kOrigin, kRP, false, false, "passkey rejected: "},
      {"another relying party id", "", "https://other.example.test:9443", "other.example.test", false, false,
       "passkey rejected: "},
      {"another origin", "", "https://acme.login.example.test:9444", kRP, false, false, "passkey rejected: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wt::AuthenticatorConfig cfg;
    cfg.origin = kOrigin;
    wt::Authenticator a(cfg);
    MemoryPasskeys store;
    std::string id = enrol(a, store, "u");
    // Clearing after enrolment makes Find return an empty optional.
    if (c.forget) store.m.clear();
    if (c.corruptKey) store.m[id].PublicKey = "***";
    auto opts = *authenticationOptions(kRP, kOrigin);
    auto resp = *a.Assert(json::value(opts.Options));
    // A non-empty challenge only marks the case: a second options call gives a challenge the
    // authenticator never signed, and the text "other" is not used.
    std::string challenge = c.challenge.empty() ? opts.Challenge : (*authenticationOptions(kRP, kOrigin)).Challenge;
    // In the last two cases the relying party builds without error, since origin and id agree, so
    // the failure comes from the assertion check as "passkey rejected".
    auto got = verifyAuthentication(Context(), store, resp, challenge, c.origin, c.rpID);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(codeOf(got.error()), "verification_failed");
    EXPECT_EQ(got.error().As<sdk::Error>()->Status, 401);
    EXPECT_EQ(got.error().Text().rfind(c.message, 0), 0u) << got.error().Text();
  }
  MemoryPasskeys store;
  // A numeric id fails parsing before the store is consulted.
  auto unreadable = verifyAuthentication(Context(), store, json::object{{"id", 5}}, "c", kOrigin, kRP);
  EXPECT_EQ(unreadable.error().Text().rfind("passkey response rejected: ", 0), 0u);

  wt::AuthenticatorConfig cfg;
  cfg.origin = kOrigin;
  wt::Authenticator a(cfg);
  auto opts = *registrationOptions(Context(), kRP, kRP, kOrigin, "u", "u", store);
  auto resp = *a.Register(json::value(opts.Options));
  // Registration is checked against an unrelated challenge, so it is refused before Save and the
  // store stays empty.
  auto wrong = verifyRegistration(Context(), store, resp, (*authenticationOptions(kRP, kOrigin)).Challenge,
                                  kOrigin, kRP, "u");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(codeOf(wrong.error()), "verification_failed");
  EXPECT_EQ(wrong.error().Text().rfind("passkey registration rejected: ", 0), 0u);
  EXPECT_TRUE(store.m.empty());  // nothing saved
}

}  // namespace
}  // namespace vantor::sdk
