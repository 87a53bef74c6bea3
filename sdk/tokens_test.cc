// Token and userinfo checks: claim and path helpers, ID tokens minted and forged by the stand-in
// providers and verified against their published key sets, and userinfo with GitHub's email
// list, all over real TLS.
#include "sdk/tokens.h"

#include <gtest/gtest.h>

#include "lib/http/testing/pki.h"
#include "standins/providers.h"
#include "standins/relay.h"
#include "lib/base/testing/must.h"
#include "sdk/providers_testing.h"

namespace vantor::sdk {
namespace {

using standins::IDTokenSpec;
using standins::Providers;
using standins::ProviderUser;

using vantor::testing::must;

// Every literal the cases pass here is a JSON object, and must unwraps the parse Result, so a
// table row reads as plain data.
json::object parseObject(std::string_view text) { return must(json::Parse(text)).as_object(); }

// The message is checked before the type so that a failure still shows the text of a non-sdk
// error. ASSERT_NE returns from this helper only, so Code and Status are never read through a null
// pointer.
void expectSDKError(const vantor::Error& err, const std::string& code, int status,
                    const std::string& message) {
  EXPECT_EQ(err.Text(), message);
  const Error* e = err.As<Error>();
  ASSERT_NE(e, nullptr) << "not an sdk Error: " << err.Text();
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Status, status);
}

// claimString gives text only for strings and numbers and "" for booleans, null, arrays and absent
// names. 1e21 comes out as all 22 digits, not in exponent form. identityFromClaims sets
// EmailVerified only from a JSON boolean.
TEST(Claims, StringsNumbersAndVerification) {
  json::object claims = parseObject(
      R"({"sub":42,"big":12345,"half":1.5,"huge":1e21,"flag":true,"nothing":null,"list":[1],"email":"a@example.test"})");
  struct Case {
    std::string name, want;
  } cases[] = {{"sub", "42"},
               {"big", "12345"},
               {"half", "1.5"},
               {"huge", "1000000000000000000000"},
               {"flag", ""},
               {"nothing", ""},
               {"list", ""},
               {"missing", ""},
               {"email", "a@example.test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claimString(claims, c.name), c.want);
  }
  // An optional<bool> tells an absent or ill-typed email_verified (nullopt) apart from an explicit
  // false.
  struct Verified {
    std::string json;
    std::optional<bool> want;
  } verified[] = {
      {R"({"sub":"s","email_verified":true})", true},
      {R"({"sub":"s","email_verified":false})", false},
      // A string, even "true", is not a verification.
      {R"({"sub":"s","email_verified":"true"})", std::nullopt},
      {R"({"sub":"s"})", std::nullopt},
  };
  for (const Verified& v : verified) {
    SCOPED_TRACE(v.json);
    // Provider comes from the first argument, not from any claim, so every row reports "corp".
    Identity id = identityFromClaims("corp", parseObject(v.json));
    EXPECT_EQ(id.Provider, "corp");
    EXPECT_EQ(id.Sub, "s");
    EXPECT_EQ(id.EmailVerified, v.want);
    // Raw must equal the reparsed input, so no claim is dropped or rewritten on the way.
    EXPECT_EQ(id.Raw, parseObject(v.json));
  }
}

// firstOf tries each dotted path in order and returns the first that reaches a non-null value. at
// walks dot-separated keys through nested objects.
TEST(Claims, DottedPaths) {
  json::value doc =
      must(json::Parse(R"({"data":{"id":"7","inner":{"n":3}},"flat":"x","gone":null,"id":9})"));
  struct Case {
    std::vector<std::string> paths;
    std::string want;  // asString of the result; "<none>" when there is none
  } cases[] = {
      {{"data.id"}, "7"},
      {{"data.inner.n"}, "3"},
      // A step through a string finds nothing, and the next path is tried.
      {{"flat.id", "id"}, "9"},
      {{"gone", "data.missing"}, "<none>"},  // null counts as absent
      {{"", "id"}, "9"},                     // empty paths are skipped
      {{"data.id.more"}, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.front());
    const json::value* v = firstOf(doc, c.paths);
    EXPECT_EQ(v == nullptr ? "<none>" : asString(*v), c.want);
  }
  // A path that stops at an object returns the object itself; {"n":3} has one member.
  EXPECT_EQ(at(doc, "data.inner")->as_object().size(), 1u);
}

// mapUserinfo maps a userinfo document by the provider's catalogue entry, with no network
// involved. nested is GitHub's entry given its own ID and a custom map.
TEST(Userinfo, CatalogueMappings) {
  resolved nested = fromCatalogue("github");
  nested.meta.ID = "corp";
  // Only the first entry is set, and the cases below show it is the subject path: "account.id"
  // yields sub "7". When that path runs into a string, the subject falls back to the top-level
  // "id".
  nested.meta.UserinfoMap = userinfoMap{"account.id", "", "", "", ""};
  // Each row takes the display name from a different field: GitHub's login, Discord's global_name
  // rather than username, and Amazon's name. Amazon's subject comes from user_id. Only Discord's
  // boolean "verified" sets EmailVerified, and GitHub's null email becomes "".
  struct Case {
    std::string name;
    resolved p;
    std::string doc;
    std::string sub, email, displayName, picture;
    std::optional<bool> verified;
  } cases[] = {
      {"github", fromCatalogue("github"),
       R"({"id":1234,"login":"octo","email":null,"avatar_url":"https://a.example/1.png"})", "1234",
       "", "octo", "https://a.example/1.png", std::nullopt},
      {"discord", fromCatalogue("discord"),
       R"({"id":"80351110224678912","email":"n@example.test","verified":true,"global_name":"Nelly","username":"nelly"})",
       "80351110224678912", "n@example.test", "Nelly", "", true},
      {"amazon", fromCatalogue("amazon"),
       R"({"user_id":"amzn1.account.X","email":"a@example.test","name":"Ann"})", "amzn1.account.X",
       "a@example.test", "Ann", "", std::nullopt},
      {"mapped path", nested, R"({"account":{"id":"7"},"id":"9"})", "7", "", "", "", std::nullopt},
      // The mapped path runs into a string: the usual names take over.
      {"mapped path through a string", nested, R"({"account":"x","id":"9"})", "9", "", "", "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantor::Result<Identity> id = mapUserinfo(c.p, parseObject(c.doc));
    ASSERT_TRUE(id.ok()) << id.error().Text();
    // Provider is read from meta.ID, which is why the nested rows report "corp".
    EXPECT_EQ(id->Provider, c.p.meta.ID);
    EXPECT_EQ(id->Sub, c.sub);
    EXPECT_EQ(id->Email, c.email);
    EXPECT_EQ(id->Name, c.displayName);
    EXPECT_EQ(id->Picture, c.picture);
    EXPECT_EQ(id->EmailVerified, c.verified);
    EXPECT_EQ(id->Raw, parseObject(c.doc));
  }
  // A GitHub document without "id" has no subject at all. That is the one failure here, with code
  // verification_failed and status 401.
  vantor::Result<Identity> none =
      mapUserinfo(fromCatalogue("github"), parseObject(R"({"login":"octo"})"));
  ASSERT_FALSE(none.ok());
  expectSDKError(none.error(), "verification_failed", 401,
                 "userinfo from \"github\" has no subject");
}

// The stand-ins and an Auth wired to them, with a movable clock for tokens and key fetches.
class TokensTest : public ::testing::Test {
 protected:
  // The PKI comes first because the relay and the providers are both started with it. Both the
  // providers and the Auth read now_ through this pointer, so token times and key-fetch timing
  // advance together.
  void SetUp() override {
    pki_ = must(http::testing::PKI::New());
    // The relay answers for these two host names over TLS from the shared PKI.
    relay_ = must(standins::Relay::Start(*pki_, {"api.example.test", "acme.login.example.test"}));
    idps_ = must(Providers::Start(*pki_));
    idps_->SetClock([this] { return now_; });
    http::ClientOptions opts = idps_->ClientOptions();
    std::string port = std::to_string(relay_->Port());
    // The client options start from the providers' own. This entry sends api.example.test at the
    // relay's port to loopback, so the API origin derived below reaches the relay.
    opts.connectTo["api.example.test:" + port] = "127.0.0.1:" + port;
    // UserinfoFailures uses this route: port 1 on loopback refuses the connection, so getJSON
    // fails in transport.
    opts.connectTo["closed.example.test:443"] = "127.0.0.1:1";  // nothing listens there
    Config cfg;
    cfg.RelayURL = "https://acme.login.example.test:" + port;
    cfg.HTTPClient = http::NewClient(opts);
    // Auth::New refuses a Config without OnIdentity (see url_test). Returning no user is enough
    // here, since these tests call the token methods directly.
    cfg.OnIdentity = [](const Context&, const Identity&) -> vantor::Result<std::optional<User>> {
      return std::optional<User>();
    };
    auth_ = must(Auth::New(std::move(cfg)));
    auth_->SetClockForTest([this] { return now_; });
  }

  // The nonce matches verify's default, so a spec from here passes the nonce check unless a case
  // changes one side.
  IDTokenSpec spec(const std::string& provider, const std::string& audience) {
    IDTokenSpec s;
    s.provider = provider;
    s.audience = audience;
    s.nonce = "nonce-1";
    return s;
  }

  // Minting goes through must, so the Result returned is always verifyIDToken's own verdict on the
  // token.
  vantor::Result<json::object> verify(const resolved& p, const IDTokenSpec& s,
                                      const std::string& audience,
                                      const std::string& nonce = "nonce-1") {
    return auth_->verifyIDToken(Context(), p, must(idps_->MintIDToken(s)), audience, nonce);
  }

  // Tests move time by adding to now_; the clock lambdas read it on every call.
  SysTime now_ = Now();
  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<standins::Relay> relay_;
  std::unique_ptr<Providers> idps_;
  std::shared_ptr<Auth> auth_;
};

TEST_F(TokensTest, IDTokenChecks) {
  // BYO("gid", "s") gives a Google entry whose "gid" is the audience every token must contain.
  resolved google = fromCatalogue("google", BYO("gid", "s"));
  // Each case starts from an accepted baseline and changes one field, so a rejection points at
  // that field alone.
  auto with = [&](auto change) {
    IDTokenSpec s = spec("google", "gid");
    change(s);
    return s;
  };
  // Claim and signature failures share this prefix. Nonce failures use a shorter message without
  // it.
  const std::string rejected = "id_token from \"google\" rejected: ";
  // Leeway example: nbf 300 seconds ahead is accepted and 301 is refused, while an expiry one
  // second in the past is already refused. Eight asymmetric algorithms pass; HS256 and "none" are
  // refused by name before any key is used.
  struct Case {
    std::string name;
    IDTokenSpec token;
    std::string nonce;
    std::string message;  // "" : accepted
  } cases[] = {
      {"RS256", with([](IDTokenSpec&) {}), "nonce-1", ""},
      {"RS384", with([](IDTokenSpec& s) { s.alg = "RS384"; }), "nonce-1", ""},
      {"RS512", with([](IDTokenSpec& s) { s.alg = "RS512"; }), "nonce-1", ""},
      {"ES256", with([](IDTokenSpec& s) { s.alg = "ES256"; }), "nonce-1", ""},
      {"ES384", with([](IDTokenSpec& s) { s.alg = "ES384"; }), "nonce-1", ""},
      {"ES512", with([](IDTokenSpec& s) { s.alg = "ES512"; }), "nonce-1", ""},
      {"PS256", with([](IDTokenSpec& s) { s.alg = "PS256"; }), "nonce-1", ""},
      {"EdDSA", with([](IDTokenSpec& s) { s.alg = "EdDSA"; }), "nonce-1", ""},
      {"Google issuer without scheme",
       with([](IDTokenSpec& s) { s.issuer = "accounts.google.com"; }), "nonce-1", ""},
      {"no kid, one candidate key", with([](IDTokenSpec& s) { s.kid = IDTokenSpec::Kid::kNone; }),
       "nonce-1", ""},
      {"nbf within the leeway",
       with([](IDTokenSpec& s) { s.notBefore = std::chrono::seconds(300); }), "nonce-1", ""},
      // Key confusion: an HMAC keyed with the published RSA key.
      {"HS256", with([](IDTokenSpec& s) { s.alg = "HS256"; }), "nonce-1",
       rejected + "algorithm \"HS256\" is not allowed"},
      {"unsigned", with([](IDTokenSpec& s) { s.alg = "none"; }), "nonce-1",
       rejected + "algorithm \"none\" is not allowed"},
      {"another client's token", with([](IDTokenSpec& s) { s.audience = "other-client"; }),
       "nonce-1", rejected + "audience does not contain \"gid\""},
      {"another issuer", with([](IDTokenSpec& s) { s.issuer = "https://evil.example"; }), "nonce-1",
       rejected + "issuer \"https://evil.example\" is not \"https://accounts.google.com\""},
      {"expired", with([](IDTokenSpec& s) { s.expiresIn = std::chrono::seconds(-1); }), "nonce-1",
       rejected + "token expired"},
      {"not yet valid", with([](IDTokenSpec& s) { s.notBefore = std::chrono::seconds(301); }),
       "nonce-1", rejected + "token not yet valid"},
      // A published kid with a key the provider never published.
      {"forged signature", with([](IDTokenSpec& s) { s.unpublishedKey = true; }), "nonce-1",
       rejected + "signature does not verify"},
      {"unknown kid", with([](IDTokenSpec& s) { s.kid = IDTokenSpec::Kid::kUnknown; }), "nonce-1",
       rejected + "no key for kid \"unknown-kid\""},
      // A token replayed into another login, one without nonce, and a nonce cut short.
      {"other nonce", with([](IDTokenSpec&) {}), "nonce-2",
       "id_token from \"google\" has the wrong nonce"},
      {"no nonce", with([](IDTokenSpec& s) { s.nonce.clear(); }), "nonce-1",
       "id_token from \"google\" has the wrong nonce"},
      {"nonce prefix", with([](IDTokenSpec& s) { s.nonce = "nonce-"; }), "nonce-1",
       "id_token from \"google\" has the wrong nonce"},
  };
  // Accepted tokens also map to the providers' default email, so the claims that came back are the
  // minted ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantor::Result<json::object> claims = verify(google, c.token, "gid", c.nonce);
    if (c.message.empty()) {
      ASSERT_TRUE(claims.ok()) << claims.error().Text();
      EXPECT_EQ(identityFromClaims("google", *claims).Email, "user@example.test");
      continue;
    }
    ASSERT_FALSE(claims.ok());
    // Every rejection in the table shares code verification_failed and status 401; only the
    // message tells them apart.
    expectSDKError(claims.error(), "verification_failed", 401, c.message);
  }
  // One key-set fetch served every token, the unknown kid included (the refetch floor).
  EXPECT_EQ(idps_->Requests("jwks"), 1);

  // The scheme-less spelling is Google's alone.
  resolved slack = fromCatalogue("slack", BYO("sid", "s"));
  // Slack's issuer is checked with its scheme, so the bare "slack.com" accepted for Google is
  // refused here.
  IDTokenSpec bare = spec("slack", "sid");
  bare.issuer = "slack.com";
  vantor::Result<json::object> refused = verify(slack, bare, "sid");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "id_token from \"slack\" rejected: issuer \"slack.com\" is not \"https://slack.com\"");
}

// The steps depend on each other: the number of key-set fetches and the clock position carry from
// one step to the next.
TEST_F(TokensTest, KeyRotation) {
  resolved google = fromCatalogue("google", BYO("gid", "s"));
  ASSERT_TRUE(verify(google, spec("google", "gid"), "gid").ok());
  // RotateKeys returns the new generation; tokens minted from now on carry kid "rsa-<generation>"
  // and are signed with the new key.
  int second = idps_->RotateKeys();
  IDTokenSpec fresh = spec("google", "gid");

  // The new kid is unknown until the refetch floor has passed.
  vantor::Result<json::object> early = verify(google, fresh, "gid");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Text(), "id_token from \"google\" rejected: no key for kid \"rsa-" +
                                      std::to_string(second) + "\"");
  // 61 seconds takes the clock past the refetch floor, so the unknown kid now triggers a second
  // fetch, which carries the new key.
  now_ += std::chrono::seconds(61);
  ASSERT_TRUE(verify(google, fresh, "gid").ok());
  EXPECT_EQ(idps_->Requests("jwks"), 2);

  // A retired key no longer verifies.
  IDTokenSpec retired = spec("google", "gid");
  // Generation 1 was dropped by the rotation without keepOld, so its kid "rsa-1" is missing from
  // the fetched set.
  retired.generation = 1;
  vantor::Result<json::object> old = verify(google, retired, "gid");
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().Text(), "id_token from \"google\" rejected: no key for kid \"rsa-1\"");

  // With two RSA keys published, a token without kid verifies with the one that signed it,
  // and a token signed by neither is refused.
  int third = idps_->RotateKeys(/*keepOld=*/true);
  // Moving the clock past the floor again lets the kid of generation third trigger the refetch
  // noted on the next verify.
  now_ += std::chrono::seconds(61);
  IDTokenSpec named = spec("google", "gid");
  ASSERT_TRUE(verify(google, named, "gid").ok());  // fetches the set holding both generations
  IDTokenSpec anonymous = spec("google", "gid");
  anonymous.kid = IDTokenSpec::Kid::kNone;
  // With no kid, each published RSA key is a candidate, and the third generation's key verifies
  // the signature.
  anonymous.generation = third;
  EXPECT_TRUE(verify(google, anonymous, "gid").ok());
  // A key the provider never published matches no candidate, so the error is about the signature,
  // not about a kid.
  anonymous.unpublishedKey = true;
  vantor::Result<json::object> forged = verify(google, anonymous, "gid");
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().Text(), "id_token from \"google\" rejected: signature does not verify");
}

// A Microsoft issuer must name the tenant of the token's own tid.
TEST_F(TokensTest, MicrosoftTenantIssuer) {
  resolved microsoft = fromCatalogue("microsoft", BYO("mid", "s"));
  ProviderUser member;
  member.tenant = "9188040d-6c67-4c5b-b112-36a304b66dad";
  struct Case {
    std::string name;
    ProviderUser user;
    // nullopt leaves the minted issuer at the provider's default for the user's tenant.
    std::optional<std::string> issuer;
    bool accepted;
  } cases[] = {
      {"issuer of its tenant", member, std::nullopt, true},
      // A token of one tenant that claims another tenant's issuer.
      {"issuer of another tenant", member, "https://login.microsoftonline.com/other-tenant/v2.0",
       false},
      // Without "tid" there is no tenant to check against.
      {"no tid", ProviderUser{}, "https://login.microsoftonline.com//v2.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IDTokenSpec s = spec("microsoft", "mid");
    s.user = c.user;
    s.issuer = c.issuer;
    vantor::Result<json::object> claims = verify(microsoft, s, "mid");
    if (c.accepted) {
      EXPECT_TRUE(claims.ok()) << claims.error().Text();
      continue;
    }
    ASSERT_FALSE(claims.ok());
    // Tenant mismatches get this fixed message, which does not name the issuer, unlike the generic
    // "rejected: issuer" message.
    expectSDKError(claims.error(), "verification_failed", 401,
                   "id_token from \"microsoft\" has an unexpected issuer");
  }

  // Google's entry with jwksURI cleared cannot verify anything. The error is a "config" one with
  // status 500 and names the provider by meta.ID, "corp".
  resolved incomplete = fromCatalogue("google", BYO("gid", "s"));
  incomplete.meta.ID = "corp";
  incomplete.jwksURI.clear();
  vantor::Result<json::object> cannot = verify(incomplete, spec("google", "gid"), "gid");
  ASSERT_FALSE(cannot.ok());
  expectSDKError(cannot.error(), "config", 500,
                 "provider \"corp\" cannot verify id tokens without an issuer and jwks_uri");
}

// For GitHub, oauth2Identity reads the userinfo, then the email list, and takes the address from
// the list.
TEST_F(TokensTest, GitHubUserinfoAndEmails) {
  using E = ProviderUser::Email;
  struct Case {
    std::string name;
    std::vector<E> emails;
    bool publicEmail;
    int emailsStatus;
    std::string email;
    std::optional<bool> verified;
  } cases[] = {
      // The first verified address, replaced by a later verified primary one.
      {"verified primary wins",
       {{"a@example.test", true, false},
        {"b@example.test", false, true},
        {"c@example.test", true, true}},
       false,
       0,
       "c@example.test",
       true},
      {"first verified without a verified primary",
       {{"b@example.test", false, true}, {"d@example.test", false, true}},
       false,
       0,
       "b@example.test",
       true},
      // Nothing verified: the userinfo's null email stays.
      {"only unverified",
       {{"a@example.test", true, false}, {"b@example.test", false, false}},
       false,
       0,
       "",
       std::nullopt},
      // A failing email list leaves the userinfo's email, unverified.
      {"emails endpoint fails",
       {{"c@example.test", true, true}},
       true,
       500,
       "user@example.test",
       std::nullopt},
  };
  resolved github = fromCatalogue("github");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderUser u;
    u.emails = c.emails;
    u.publicEmail = c.publicEmail;
    // The status is set on every pass, so a 500 from one case does not carry over into the next.
    idps_->SetEmailsStatus(c.emailsStatus);
    std::string token = idps_->IssueAccessToken("github", u);
    vantor::Result<Identity> id = auth_->oauth2Identity(Context(), github, token);
    ASSERT_TRUE(id.ok()) << id.error().Text();
    EXPECT_EQ(id->Sub, "1234");  // a JSON number at GitHub
    EXPECT_EQ(id->Email, c.email);
    EXPECT_EQ(id->EmailVerified, c.verified);
    EXPECT_EQ(id->Picture, u.picture);
    EXPECT_EQ(id->Name, u.name);
    // Both requests carry the same three headers. Each pass issues a fresh token, so the
    // Authorization check also proves Last returned this pass's request.
    for (const char* role : {"userinfo", "emails"}) {
      SCOPED_TRACE(role);
      std::optional<Providers::Request> seen = idps_->Last(role);
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->header.Get("User-Agent"), "vantor-sdk");
      EXPECT_EQ(seen->header.Get("Authorization"), "Bearer " + token);
      EXPECT_EQ(seen->header.Get("Accept"), "application/json");
    }
  }
}

// Discord and Amazon give a subject, email and name straight from their userinfo. Only Discord
// reports verification, and neither fetches an email list.
TEST_F(TokensTest, OtherUserinfoShapes) {
  ProviderUser u;
  u.sub = "80351110224678912";
  struct Case {
    std::string id;
    std::optional<bool> verified;
  } cases[] = {{"discord", true}, {"amazon", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The count is taken per pass, so an unchanged value after the call shows this provider made
    // no email-list request.
    int emailRequests = idps_->Requests("emails");
    vantor::Result<Identity> id =
        auth_->oauth2Identity(Context(), fromCatalogue(c.id), idps_->IssueAccessToken(c.id, u));
    ASSERT_TRUE(id.ok()) << id.error().Text();
    EXPECT_EQ(id->Provider, c.id);
    EXPECT_EQ(id->Sub, u.sub);
    EXPECT_EQ(id->Email, u.email);
    EXPECT_EQ(id->Name, u.name);
    EXPECT_EQ(id->EmailVerified, c.verified);
    EXPECT_EQ(idps_->Requests("emails"), emailRequests);  // no email list outside GitHub
  }
}

TEST_F(TokensTest, UserinfoFailures) {
  resolved github = fromCatalogue("github");
  std::string token = idps_->IssueAccessToken("github", ProviderUser{});
  // A forced 401 surfaces as verification_failed, with status 401 and a message naming the
  // userinfo URL.
  idps_->SetUserinfoStatus(401);
  vantor::Result<Identity> refused = auth_->oauth2Identity(Context(), github, token);
  ASSERT_FALSE(refused.ok());
  expectSDKError(refused.error(), "verification_failed", 401,
                 "https://api.github.com/user returned 401");
  // Status 0 restores normal answers for the calls that follow.
  idps_->SetUserinfoStatus(0);

  // A token of another provider is not GitHub's.
  vantor::Result<Identity> foreign =
      auth_->oauth2Identity(Context(), github, idps_->IssueAccessToken("discord", ProviderUser{}));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Text(), "https://api.github.com/user returned 401");

  json::value dest;
  // The transport error text after the URL can vary, so only the prefix is checked; rfind with
  // position 0 tests for a prefix.
  vantor::Result<> closed =
      auth_->getJSON(Context(), "https://closed.example.test/user", "t", dest);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Text().rfind("https://closed.example.test/user: ", 0), 0u)
      << closed.error().Text();
  // A failed connection is still reported as an sdk Error with code verification_failed.
  EXPECT_EQ(closed.error().As<Error>()->Code, "verification_failed");

  // A URL that cannot form a request: the error comes back as it is, not as an sdk Error.
  vantor::Result<> malformed = auth_->getJSON(Context(), "https://[::1/user", "t", dest);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().As<Error>(), nullptr);
}

}  // namespace
}  // namespace vantor::sdk
