/*
 * Tests VerifyIDToken against a fixed key set of two RSA keys and one P-256 key under the kids k1,
 * k2 and k3, with a fake clock so the time claims are exact. The fixture builds valid claims,
 * signs them with a chosen key, algorithm and kid, and verifies with options set to kClient and
 * kIssuer. Each case changes one thing and expects one exact error text. CountingSource wraps the
 * key set to record whether a refusal came before any key lookup. Separate tests cover
 * IDTokenAlgorithms and ConstantTimeEqual.
 */
#include "lib/jose/idtoken.h"

#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/jose/jws.h"
#include "lib/jose/testutil.h"

namespace vantor::jose {
namespace {

using testing::ECKey;
using testing::FakeClock;
using testing::Must;
using testing::RSAKey;
using testing::RSAKey2;

constexpr const char* kIssuer = "https://accounts.example.com";
constexpr const char* kClient = "client-123";

// A key source that counts lookups, to show which refusals happen before any key is needed.
class CountingSource : public KeySource {
 public:
  // Forwards to a real KeySet, so results match those of an uncounted source.
  explicit CountingSource(KeySet set) : set_(std::move(set)) {}
  Result<std::vector<Key>> KeysFor(const Context& ctx, std::string_view kid,
                                   std::string_view alg) override {
    // Tests reset lookups before each case and read it after the verify call.
    ++lookups;
    return set_.KeysFor(ctx, kid, alg);
  }
  int lookups = 0;

 private:
  KeySet set_;
};

class IDTokenTest : public ::testing::Test {
 protected:
  // k3 is the only EC key, so an RS256 token naming k3 gets exactly one candidate, and it has the
  // wrong type.
  IDTokenTest()
      : keys(KeySet({{"k1", "", RSAKey().Public()},
                     {"k2", "", RSAKey2().Public()},
                     {"k3", "", ECKey(Curve::kP256).Public()}})) {
    options.audience = kClient;
    options.issuers = {kIssuer};
    // Verification reads the time only from the fixture's fake clock.
    options.clock = clock.AsClock();
  }

  // Whole seconds of the fake clock, the unit of the time claims.
  int64_t now() const { return UnixSeconds(clock.now); }

  json::object claims() const {
    // Valid by default: expiry an hour ahead, issued 10 seconds ago, and no nbf.
    return {{"iss", kIssuer},    {"aud", kClient},    {"sub", "248289761001"},
            {"nonce", "n-0S6_"}, {"iat", now() - 10}, {"exp", now() + 3600}};
  }

  // The claims with one member replaced (removed when value is null).
  json::object claimsWith(std::string_view name, json::value value) const {
    json::object c = claims();
    if (value.is_null()) {
      c.erase(name);
    } else {
      c[name] = std::move(value);
    }
    return c;
  }

  static std::string sign(const json::object& claims, const Key& key = RSAKey(),
                          std::string_view alg = "RS256", std::string_view kid = "k1") {
    json::object header;
    // An empty kid leaves the header without one, so the key source has to pick candidates by
    // algorithm.
    if (!kid.empty()) header["kid"] = kid;
    return Must(Sign(alg, key, header, json::Marshal(claims)));
  }

  Result<json::object> verify(std::string_view token) {
    // Uses the fixture's current options, so a test can change them between calls.
    return VerifyIDToken(Context(), token, keys, options);
  }

  FakeClock clock;
  CountingSource keys;
  IDTokenOptions options;
};

TEST_F(IDTokenTest, AcceptsAGoodTokenAndReturnsItsClaims) {
  Result<json::object> got = verify(sign(claims()));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("sub"), "248289761001");
  EXPECT_EQ(got->at("nonce"), "n-0S6_");
}

TEST_F(IDTokenTest, ChecksEachClaim) {
  struct Case {
    const char* name;
    json::object claims;
    const char* error;  // nullptr: accepted
  };
  // Each case changes one claim of an otherwise valid token signed by k1. A mistyped claim lands
  // on the missing-claim error: an array iss reads as no issuer and a string exp as no expiry,
  // because only a string iss and a numeric exp are taken.
  const Case cases[] = {
      {"audience in a list", claimsWith("aud", json::array{"other", kClient}), nullptr},
      // Token minted for another client of the same provider.
      {"other audience", claimsWith("aud", "client-456"),
       "audience does not contain \"client-123\""},
      {"list without us", claimsWith("aud", json::array{"a", "b"}),
       "audience does not contain \"client-123\""},
      {"no audience", claimsWith("aud", nullptr), "token has no audience"},
      {"audience a number", claimsWith("aud", 123),
       "token audience is not a string or a list of strings"},
      {"list with a number", claimsWith("aud", json::array{kClient, 1}),
       "token audience is not a string or a list of strings"},
      // Prefix or case variants of the client id are other audiences.
      {"audience prefix", claimsWith("aud", "client-1234"),
       "audience does not contain \"client-123\""},
      // Token from another provider (or another tenant).
      {"other issuer", claimsWith("iss", "https://evil.example"),
       "issuer \"https://evil.example\" is not \"https://accounts.example.com\""},
      {"issuer with a slash", claimsWith("iss", boost::json::string(std::string(kIssuer) + "/")),
       "issuer \"https://accounts.example.com/\" is not \"https://accounts.example.com\""},
      {"no issuer", claimsWith("iss", nullptr), "token has no issuer"},
      {"issuer a list", claimsWith("iss", json::array{kIssuer}), "token has no issuer"},
      // Expiry: required, and a passed one is refused.
      {"no expiry", claimsWith("exp", nullptr), "token has no expiry"},
      {"expiry a string", claimsWith("exp", boost::json::string(std::to_string(now() + 60))),
       "token has no expiry"},
      {"expired a second ago", claimsWith("exp", now() - 1), "token expired"},
      {"expires now", claimsWith("exp", now()), nullptr},
      {"expiry as a fraction", claimsWith("exp", static_cast<double>(now()) - 0.5),
       "token expired"},
      // Not-before: up to 300 seconds of clock skew are accepted.
      {"nbf 299 s ahead", claimsWith("nbf", now() + 299), nullptr},
      {"nbf 300 s ahead", claimsWith("nbf", now() + 300), nullptr},
      {"nbf 301 s ahead", claimsWith("nbf", now() + 301), "token not yet valid"},
      {"nbf in the past", claimsWith("nbf", now() - 3600), nullptr},
      {"nbf a string", claimsWith("nbf", "soon"), "token \"nbf\" is not a number"},
  };
  // ASSERT_FALSE ends the test on an unexpected success, before error() is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::object> got = verify(sign(c.claims));
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST_F(IDTokenTest, AcceptsListedIssuerSpellingsAndCanLeaveTheIssuerToTheCaller) {
  std::string bare = sign(claimsWith("iss", "accounts.example.com"));
  // The bare spelling fails against the single https issuer, then passes once it is listed.
  EXPECT_FALSE(verify(bare));
  options.issuers = {kIssuer, "accounts.example.com"};
  EXPECT_TRUE(verify(bare));

  std::string tenant = sign(claimsWith("iss", "https://login.example/tenant-9/v2.0"));
  // issuers must be cleared as well, since checkOptions refuses issuers while the check is off.
  options.issuers.clear();
  options.skipIssuerCheck = true;
  EXPECT_TRUE(verify(tenant));
}

TEST_F(IDTokenTest, RefusesBadSignaturesAndAlgorithms) {
  std::string good = sign(claims());
  // Cuts out the payload segment between the first and last dots, to reuse under forged headers.
  std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  std::string hsInput = Base64URL(R"({"alg":"HS256","kid":"k1"})") + "." + payload;
  struct Case {
    const char* name;
    std::string token;
    const char* error;
    bool looksUpKeys;
  };
  // looksUpKeys is false for the algorithm refusals and the parse failure, which return before
  // KeysFor is called, and true for the cases that reach signature checking.
  const Case cases[] = {
      // HMAC with a guessable secret; refused before any key is looked up.
      {"HS256", hsInput + "." + Base64URL(std::string(32, 'x')),
       "algorithm \"HS256\" is not allowed", false},
      {"none", Base64URL(R"({"alg":"none"})") + "." + payload + ".",
       "algorithm \"none\" is not allowed", false},
      // PS384 is a sound algorithm but not among those accepted on ID tokens.
      {"PS384", sign(claims(), RSAKey(), "PS384"), "algorithm \"PS384\" is not allowed", false},
      // Signed by a key the provider never published, under the kid of one it did.
      {"foreign key with a known kid",
       sign(claims(), Must(Key::GenerateEC(Curve::kP256)), "ES256", "k3"),
       "signature does not verify", true},
      {"kid of a key of another type", sign(claims(), RSAKey(), "RS256", "k3"),
       "RS256 needs an RSA key", true},
      {"unknown kid", sign(claims(), RSAKey(), "RS256", "k9"), "no key for kid \"k9\"", true},
      {"claims changed after signing",
       good.substr(0, good.find('.') + 1) + Base64URL(json::Marshal(claimsWith("sub", "admin"))) +
           good.substr(good.rfind('.')),
       "signature does not verify", true},
      {"not a JWS", "eyJhbGciOiJSUzI1NiJ9.e30", "token must have three parts", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case so the count reflects only this case's verify call.
    keys.lookups = 0;
    Result<json::object> got = verify(c.token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(keys.lookups > 0, c.looksUpKeys);
  }
}

TEST_F(IDTokenTest, TokenWithoutKidIsTriedAgainstEveryFittingKey) {
  // Signed by the second RSA key of the set, with no kid to say so.
  Result<json::object> got = verify(sign(claims(), RSAKey2(), "RS256", ""));
  ASSERT_TRUE(got) << got.error().Text();
  // An ES256 token without a kid fits only k3.
  got = verify(sign(claims(), ECKey(Curve::kP256), "ES256", ""));
  ASSERT_TRUE(got) << got.error().Text();
  // No key in the set made it.
  got = verify(sign(claims(), Must(Key::GenerateRSA(2048)), "RS256", ""));
  // Both RSA keys fail, and with two candidates the generic message is returned.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "signature does not verify");
  // The set has no P-384 key, so KeysFor itself refuses and no signature is checked.
  got = verify(sign(claims(), ECKey(Curve::kP384), "ES384", ""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no key for ES384");
}

TEST_F(IDTokenTest, PayloadMustBeAJSONObject) {
  for (std::string_view payload : {"[1,2]", "not json", "\"text\""}) {
    SCOPED_TRACE(payload);
    // The signature verifies, so the refusal comes from parsing the payload.
    Result<json::object> got = verify(Must(Sign("RS256", RSAKey(), {{"kid", "k1"}}, payload)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "token payload is not a JSON object");
  }
}

TEST_F(IDTokenTest, RefusesIncompleteOptions) {
  std::string token = sign(claims());
  struct Case {
    const char* name = nullptr;
    IDTokenOptions options;
    const char* error = nullptr;
  };
  // Each case copies the fixture's valid options and breaks one field.
  IDTokenOptions noAudience = options;
  noAudience.audience.clear();
  IDTokenOptions noIssuer = options;
  noIssuer.issuers.clear();
  IDTokenOptions both = options;
  both.skipIssuerCheck = true;
  const Case cases[] = {
      // Without an audience any client's token would pass.
      {"no audience", noAudience, "no audience to check"},
      // Forgetting the issuer must not turn its check off.
      {"no issuer", noIssuer, "no issuer to check"},
      {"issuers with the check off", both, "issuers given with the issuer check off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes the case's options directly instead of the fixture's.
    Result<json::object> got = VerifyIDToken(Context(), token, keys, c.options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(IDTokenAlgorithms, AreTheEightInOrder) {
  EXPECT_EQ(IDTokenAlgorithms(), (std::vector<std::string>{"RS256", "RS384", "RS512", "ES256",
                                                           "ES384", "ES512", "PS256", "EdDSA"}));
}

TEST(ConstantTimeEqual, ComparesWholeStrings) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Each pair is checked in both argument orders below.
  const Case cases[] = {
      {"", "", true},
      {"nonce", "nonce", true},
      {"nonce", "nonce2", false},  // a prefix is not equal
      {"nonce", "Nonce", false},
      {"nonce", "", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},  // bytes after a NUL count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    // Swapping the arguments must give the same result.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace vantor::jose
