// The provider catalogue, the resolution of one provider, OIDC discovery and the memoised
// provider table, against the stand-in relay and providers over real TLS.
#include "standins/providers.h"

#include <gtest/gtest.h>

#include "lib/http/testing/pki.h"
#include "sdk/auth.h"
#include "standins/relay.h"
#include "lib/base/testing/must.h"

namespace vantor::sdk {
namespace {

using standins::Providers;

using vantor::testing::must;

// Each catalogue entry is checked field by field against one row.
TEST(Catalogue, PublishedEndpoints) {
  struct Row {
    std::string id, name, kind, tokenAuth;
    std::vector<std::string> scopes;
    std::string authorize, token, issuer, jwks, userinfo, emails, issuerTemplate;
  } rows[] = {
      {"google",
       "Google",
       "oidc",
       "basic",
       {"openid", "email", "profile"},
       "https://accounts.google.com/o/oauth2/v2/auth",
       "https://oauth2.googleapis.com/token",
       "https://accounts.google.com",
       "https://www.googleapis.com/oauth2/v3/certs",
       "",
       "",
       ""},
      {"apple",
       "Apple",
       "oidc",
       "post",
       {"name", "email"},
       "https://appleid.apple.com/auth/authorize",
       "https://appleid.apple.com/auth/token",
       "https://appleid.apple.com",
       "https://appleid.apple.com/auth/keys",
       "",
       "",
       ""},
      {"microsoft",
       "Microsoft",
       "oidc",
       "basic",
       {"openid", "email", "profile"},
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
       "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "",
       "https://login.microsoftonline.com/common/discovery/v2.0/keys",
       "",
       "",
       "https://login.microsoftonline.com/{tenant}/v2.0"},
      {"github",
       "GitHub",
       "oauth2",
       "basic",
       {"read:user", "user:email"},
       "https://github.com/login/oauth/authorize",
       "https://github.com/login/oauth/access_token",
       "",
       "",
       "https://api.github.com/user",
       "https://api.github.com/user/emails",
       ""},
      {"gitlab",
       "GitLab",
       "oidc",
       "basic",
       {"openid", "email", "profile"},
       "https://gitlab.com/oauth/authorize",
       "https://gitlab.com/oauth/token",
       "https://gitlab.com",
       "https://gitlab.com/oauth/discovery/keys",
       "",
       "",
       ""},
      {"discord",
       "Discord",
       "oauth2",
       "basic",
       {"identify", "email"},
       "https://discord.com/oauth2/authorize",
       "https://discord.com/api/oauth2/token",
       "",
       "",
       "https://discord.com/api/v10/users/@me",
       "",
       ""},
      {"slack",
       "Slack",
       "oidc",
       "basic",
       {"openid", "email", "profile"},
       "https://slack.com/openid/connect/authorize",
       "https://slack.com/api/openid.connect.token",
       "https://slack.com",
       "https://slack.com/openid/connect/keys",
       "",
       "",
       ""},
      {"twitch",
       "Twitch",
       "oidc",
       "post",
       {"openid", "user:read:email"},
       "https://id.twitch.tv/oauth2/authorize",
       "https://id.twitch.tv/oauth2/token",
       "https://id.twitch.tv/oauth2",
       "https://id.twitch.tv/oauth2/keys",
       "",
       "",
       ""},
      {"orcid",
       "ORCID",
       "oidc",
       "basic",
       {"openid"},
       "https://orcid.org/oauth/authorize",
       "https://orcid.org/oauth/token",
       "https://orcid.org",
       "https://orcid.org/oauth/jwks",
       "",
       "",
       ""},
      {"amazon",
       "Amazon",
       "oauth2",
       "basic",
       {"profile"},
       "https://www.amazon.com/ap/oa",
       "https://api.amazon.com/auth/o2/token",
       "",
       "",
       "https://api.amazon.com/user/profile",
       "",
       ""},
      {"oidc",
       "OpenID Connect",
       "oidc",
       "basic",
       {"openid", "email", "profile"},
       "",
       "",
       "",
       "",
       "",
       "",
       ""},
  };
  const auto& catalogue = builtinProviders();
  // Equal sizes, together with each row being found, mean there are exactly these eleven entries
  // and no others.
  EXPECT_EQ(catalogue.size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    auto it = catalogue.find(row.id);
    ASSERT_NE(it, catalogue.end());
    const providerMeta& m = it->second;
    EXPECT_EQ(m.ID, row.id);
    EXPECT_EQ(m.Name, row.name);
    EXPECT_EQ(m.Kind, row.kind);
    EXPECT_EQ(m.TokenAuth, row.tokenAuth);
    EXPECT_EQ(m.Scopes, row.scopes);
    EXPECT_EQ(m.AuthorizationEndpoint, row.authorize);
    EXPECT_EQ(m.TokenEndpoint, row.token);
    EXPECT_EQ(m.Issuer, row.issuer);
    EXPECT_EQ(m.JWKSURI, row.jwks);
    EXPECT_EQ(m.UserinfoEndpoint, row.userinfo);
    EXPECT_EQ(m.EmailsEndpoint, row.emails);
    EXPECT_EQ(m.IssuerTemplate, row.issuerTemplate);
    // The flags follow from the rows: only the generic entry discovers, exactly the oauth2 entries
    // carry a userinfo map, and only Apple signs its client secret.
    EXPECT_EQ(m.Discovery, row.id == "oidc");
    EXPECT_EQ(m.UserinfoMap.has_value(), m.Kind == "oauth2");
    EXPECT_EQ(m.ClientSecretJWT.has_value(), row.id == "apple");
  }
  const providerMeta& apple = catalogue.at("apple");
  EXPECT_EQ(apple.AuthorizeParams,
            (std::map<std::string, std::string>{{"response_mode", "form_post"}}));
  EXPECT_EQ(apple.ClientSecretJWT->Alg, "ES256");
  EXPECT_EQ(apple.ClientSecretJWT->Audience, apple.Issuer);
  EXPECT_EQ(
      catalogue.at("twitch").AuthorizeParams.at("claims"),
      R"({"id_token":{"email":null,"email_verified":null,"preferred_username":null,"picture":null}})");
  // The optional is dereferenced without a check. It is called only for oauth2 ids, whose map the
  // loop above has checked.
  auto paths = [&](const char* id) {
    const userinfoMap& m = *catalogue.at(id).UserinfoMap;
    return std::vector<std::string>{m.Sub, m.Email, m.EmailVerified, m.Name, m.Picture};
  };
  EXPECT_EQ(paths("github"), (std::vector<std::string>{"id", "", "", "name", "avatar_url"}));
  EXPECT_EQ(paths("discord"),
            (std::vector<std::string>{"id", "email", "verified", "global_name", ""}));
  EXPECT_EQ(paths("amazon"), (std::vector<std::string>{"user_id", "email", "", "name", ""}));
}

// The stand-in relay and providers, and Auth objects wired to them with a movable clock.
class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One PKI backs the relay and the identity providers, so the client from
    // idps_->ClientOptions() can reach both over TLS.
    pki_ = must(http::testing::PKI::New());
    relay_ = must(standins::Relay::Start(*pki_, {"api.example.test", "acme.login.example.test"}));
    idps_ = must(Providers::Start(*pki_));
    // The providers read the same now_ as each Auth, so moving now_ moves both clocks together.
    idps_->SetClock([this] { return now_; });
  }

  std::shared_ptr<Auth> newAuth(std::map<std::string, Provider> providers) {
    http::ClientOptions opts = idps_->ClientOptions();
    std::string port = std::to_string(relay_->Port());
    // Requests for api.example.test on the relay's port are routed to the loopback address.
    opts.connectTo["api.example.test:" + port] = "127.0.0.1:" + port;
    opts.connectTo["closed.example.test:443"] = "127.0.0.1:1";  // nothing listens there
    Config cfg;
    // The relay URL uses the second host name the relay was started with.
    cfg.RelayURL = "https://acme.login.example.test:" + port;
    cfg.HTTPClient = http::NewClient(opts);
    cfg.Providers = std::move(providers);
    cfg.OnIdentity = [](const Context&, const Identity&) -> vantor::Result<std::optional<User>> {
      return std::optional<User>();
    };
    std::shared_ptr<Auth> a = must(Auth::New(std::move(cfg)));
    // The table lifetime is measured on now_, so tests can step past the hour without waiting.
    a->SetClockForTest([this] { return now_; });
    return a;
  }

  // Only the ID, the Managed flag and the managed client ID are set; endpoints stay empty, so the
  // catalogue or the test must supply them.
  static ProviderInfo relayEntry(std::string id, bool managed, std::string clientID = "") {
    ProviderInfo info;
    info.ID = std::move(id);
    info.Managed = managed;
    info.ManagedClientID = std::move(clientID);
    return info;
  }

  // Starts at the real time; the tests only move it forward.
  SysTime now_ = Now();
  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<standins::Relay> relay_;
  std::unique_ptr<Providers> idps_;
};

// Checks the same message three ways: the error text, the sdk Error's Message, and its code
// "config" with status 500.
void expectConfigError(const vantor::Error& err, const std::string& message) {
  EXPECT_EQ(err.Text(), message);
  const Error* e = err.As<Error>();
  ASSERT_NE(e, nullptr) << "not an sdk Error: " << err.Text();
  EXPECT_EQ(e->Code, "config");
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Message, message);
}

TEST_F(ProvidersTest, ResolutionMergesCatalogueRelayAndConfiguration) {
  ProviderInfo relayGitHub = relayEntry("github", true, "relay-gh");
  relayGitHub.AuthorizationEndpoint = "https://relay.example.test/gh/authorize";  // never wins
  relayGitHub.Scopes = {"repo"};                                                  // nor this
  // A provider the catalogue does not know, so its kind and endpoints can only come from the
  // relay.
  ProviderInfo custom = relayEntry("acme-oauth", true, "relay-acme");
  custom.Kind = "oauth2";
  custom.AuthorizationEndpoint = "https://acme.example.test/authorize";
  custom.TokenEndpoint = "https://acme.example.test/token";
  custom.UserinfoEndpoint = "https://acme.example.test/me";
  // A copy that differs only in its ID and in having scopes, to show that relay scopes are used
  // when the catalogue has none.
  ProviderInfo scoped = custom;
  scoped.ID = "acme-scoped";
  scoped.Scopes = {"a", "b"};
  struct Case {
    std::string name, id;
    const ProviderInfo* info;
    Provider cfg;
    std::string kind, authorize, issuer, managedClientID;
    std::vector<std::string> scopes;
  } cases[] = {
      {"managed github",
       "github",
       &relayGitHub,
       Managed(),
       "oauth2",
       "https://github.com/login/oauth/authorize",
       "",
       "relay-gh",
       {"read:user", "user:email"}},
      {"byo google with its own issuer",
       "google",
       nullptr,
       BYO("gid", "gs", {WithIssuer("https://accounts.example")}),
       "oidc",
       "https://accounts.google.com/o/oauth2/v2/auth",
       "https://accounts.example",
       "",
       {"openid", "email", "profile"}},
      {"microsoft without issuer",
       "microsoft",
       nullptr,
       BYO("mid", "ms"),
       "oidc",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
       "",
       "",
       {"openid", "email", "profile"}},
      {"relay-only provider without scopes",
       "acme-oauth",
       &custom,
       Managed(),
       "oauth2",
       "https://acme.example.test/authorize",
       "",
       "relay-acme",
       {"openid", "email", "profile"}},
      {"relay-only provider with scopes",
       "acme-scoped",
       &scoped,
       Managed(),
       "oauth2",
       "https://acme.example.test/authorize",
       "",
       "relay-acme",
       {"a", "b"}},
  };
  // No providers are configured; resolveProvider is called directly with each case's relay entry,
  // without a relay fetch.
  std::shared_ptr<Auth> a = newAuth({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Microsoft passes with an empty issuer thanks to its template. The relay-only provider
    // without scopes gets the three defaults.
    vantor::Result<resolved> r = a->resolveProvider(Context(), c.id, c.info, c.cfg);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->meta.ID, c.id);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->authorizeURL, c.authorize);
    EXPECT_EQ(r->issuer, c.issuer);
    EXPECT_EQ(r->managedClientID, c.managedClientID);
    EXPECT_EQ(r->scopes, c.scopes);
  }
  // Built-in endpoints and key sets make every request above unnecessary.
  EXPECT_EQ(idps_->Requests("discovery"), 0);
}

TEST_F(ProvidersTest, ResolutionRefusals) {
  // Listed by the relay but without a managed client, so Managed() is refused although the
  // catalogue has every endpoint.
  ProviderInfo unmanaged = relayEntry("google", false);
  // No Kind is set, so the kind falls back to "oidc", and its endpoints pass the first check.
  ProviderInfo oidcNoKeys = relayEntry("acme", true);
  oidcNoKeys.AuthorizationEndpoint = "https://acme.example.test/authorize";
  oidcNoKeys.TokenEndpoint = "https://acme.example.test/token";
  // Adds a key set but still no issuer and no template.
  ProviderInfo oidcNoIssuer = oidcNoKeys;
  oidcNoIssuer.JWKSURI = "https://acme.example.test/keys";
  // Keeps both endpoints but becomes oauth2 without a userinfo endpoint.
  ProviderInfo oauthNoUserinfo = oidcNoKeys;
  oauthNoUserinfo.Kind = "oauth2";
  const std::string unknown =
      "provider \"acme\" is unknown here and to the relay; pass an issuer for OIDC discovery";
  struct Case {
    std::string name, id;
    const ProviderInfo* info;
    Provider cfg;
    std::string message;
  } cases[] = {
      // A managed provider needs the relay's client even when the catalogue knows it.
      {"relay says unmanaged", "google", &unmanaged, Managed(),
       "provider \"google\" has no managed client at the relay; use BYO"},
      {"relay does not list it", "google", nullptr, Managed(),
       "provider \"google\" has no managed client at the relay; use BYO"},
      // Without endpoints from anywhere the message points at discovery.
      {"managed, unknown everywhere", "acme", nullptr, Managed(), unknown},
      {"generic oidc without issuer", "oidc", nullptr, BYO("id", "secret"),
       "provider \"oidc\" is unknown here and to the relay; pass an issuer for OIDC discovery"},
      // Endpoints alone are not enough: ID tokens need a key set and an issuer to be checked.
      {"oidc without key set", "acme", &oidcNoKeys, Managed(), "provider \"acme\" has no jwks_uri"},
      {"oidc without issuer", "acme", &oidcNoIssuer, Managed(), "provider \"acme\" has no issuer"},
      {"oauth2 without userinfo", "acme", &oauthNoUserinfo, Managed(),
       "provider \"acme\" has no userinfo endpoint"},
  };
  std::shared_ptr<Auth> a = newAuth({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case has an issuer, so none of them reaches discovery.
    vantor::Result<resolved> r = a->resolveProvider(Context(), c.id, c.info, c.cfg);
    ASSERT_FALSE(r.ok());
    expectConfigError(r.error(), c.message);
  }
}

TEST_F(ProvidersTest, DiscoveryFillsEndpointsOncePerIssuer) {
  std::shared_ptr<Auth> a = newAuth({});
  // The document then names an issuer that differs from the configured one.
  idps_->SetDiscoveryIssuer("https://idp.example.test/realm");
  // Configured with a trailing "/": fetched and cached without it; the document's issuer wins.
  Provider cfg = BYO("corp-client", "s", {WithIssuer("https://idp.example.test/")});
  // "corp" is in neither the catalogue nor the relay list, so the kind defaults to "oidc" and
  // every endpoint comes from the document.
  vantor::Result<resolved> r = a->resolveProvider(Context(), "corp", nullptr, cfg);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->meta.ID, "corp");
  EXPECT_EQ(r->kind, "oidc");
  EXPECT_EQ(r->issuer, "https://idp.example.test/realm");
  EXPECT_EQ(r->authorizeURL, "https://idp.example.test/authorize");
  EXPECT_EQ(r->tokenEndpoint, "https://idp.example.test/token");
  EXPECT_EQ(r->jwksURI, "https://idp.example.test/jwks");
  EXPECT_EQ(r->userinfo, "https://idp.example.test/userinfo");
  EXPECT_EQ(idps_->Requests("discovery"), 1);

  // No trailing slash here, yet it hits the cache entry made through the slashed issuer.
  vantor::Result<std::map<std::string, std::string>> doc =
      a->discover(Context(), "https://idp.example.test");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(idps_->Requests("discovery"), 1);             // served from the cache
  EXPECT_EQ(doc->count("response_types_supported"), 0u);  // only string members are kept
  EXPECT_EQ(doc->count("claims_parameter_supported"), 0u);
  // The generic "oidc" id with the same issuer reuses the cached document.
  ASSERT_TRUE(a->resolveProvider(Context(), "oidc", nullptr, cfg).ok());
  EXPECT_EQ(idps_->Requests("discovery"), 1);
}

TEST_F(ProvidersTest, DiscoveryFailuresAreNotCached) {
  std::shared_ptr<Auth> a = newAuth({});
  struct Case {
    std::string name, issuer;
    int status;
    std::string prefix;
  } cases[] = {
      {"error status", "https://idp.example.test/", 404,
       "OIDC discovery failed for https://idp.example.test/: 404"},
      {"no connection", "https://closed.example.test", 0,
       "OIDC discovery failed for https://closed.example.test: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idps_->SetDiscoveryStatus(c.status);
    vantor::Result<resolved> r =
        a->resolveProvider(Context(), "oidc", nullptr, BYO("id", "", {WithIssuer(c.issuer)}));
    ASSERT_FALSE(r.ok());
    // rfind at position 0 returning 0 means the text starts with the prefix.
    EXPECT_EQ(r.error().Text().rfind(c.prefix, 0), 0u) << r.error().Text();
    EXPECT_EQ(r.error().As<Error>()->Code, "config");
  }
  idps_->SetDiscoveryStatus(0);
  int before = idps_->Requests("discovery");
  // The count goes up by one here, so this resolution fetched the document again rather than
  // taking a result from the earlier attempts.
  EXPECT_TRUE(a->resolveProvider(Context(), "oidc", nullptr,
                                 BYO("id", "", {WithIssuer(Providers::kIssuer)}))
                  .ok());
  EXPECT_EQ(idps_->Requests("discovery"), before + 1);
}

TEST_F(ProvidersTest, TableIsBuiltOncePerHour) {
  relay_->SetProviders(
      {relayEntry("github", true, "relay-gh"), relayEntry("discord", true, "relay-dc")}, false);
  // Only github and corp are configured; corp is resolved through discovery.
  std::shared_ptr<Auth> a =
      newAuth({{"github", Managed()}, {"corp", BYO("c", "s", {WithIssuer(Providers::kIssuer)})}});
  auto t1 = a->providerTable(Context());
  ASSERT_TRUE(t1.ok()) << t1.error().Text();
  // Only configured providers: the relay's discord is not offered.
  ASSERT_EQ((*t1)->size(), 2u);
  EXPECT_EQ((*t1)->at("github").managedClientID, "relay-gh");
  EXPECT_EQ((*t1)->at("corp").tokenEndpoint, "https://idp.example.test/token");

  // One second short of the lifetime, the cached table is still served.
  now_ += std::chrono::seconds(3599);
  auto t2 = a->providerTable(Context());
  ASSERT_TRUE(t2.ok());
  // Compares the shared pointers, so equality means the very same table object.
  EXPECT_EQ(*t2, *t1);  // the same table, no new build
  EXPECT_EQ(relay_->ProviderRequests(), 1);

  // At exactly 3600 seconds the strict comparison fails and the table is rebuilt.
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(a->providerTable(Context()).ok());
  EXPECT_EQ(relay_->ProviderRequests(), 2);
  // The rebuild resolves corp from the discovery cache, which does not expire with the table.
  EXPECT_EQ(idps_->Requests("discovery"), 1);  // discovery outlives table builds
}

TEST_F(ProvidersTest, FailedBuildIsNotCachedAndServesNoOldTable) {
  relay_->SetProviders({relayEntry("github", true)}, true);
  std::shared_ptr<Auth> a = newAuth({{"github", Managed()}});
  ASSERT_TRUE(a->providerTable(Context()).ok());

  // After the hour the relay withdraws its client: the old table must not be served.
  now_ += std::chrono::seconds(3600);
  relay_->SetProviders({relayEntry("github", false)}, true);
  // Each failing attempt fetches from the relay again, so the first build plus two attempts make
  // three requests.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto t = a->providerTable(Context());
    ASSERT_FALSE(t.ok());
    expectConfigError(t.error(), "provider \"github\" has no managed client at the relay; use BYO");
  }
  EXPECT_EQ(relay_->ProviderRequests(), 3);  // every use after a failure asks again

  // With the relay unreachable, the relay client's error comes back as it is, not turned into a
  // config error.
  relay_->Down();
  auto down = a->providerTable(Context());
  ASSERT_FALSE(down.ok());
  ASSERT_NE(down.error().As<RelayError>(), nullptr);
  EXPECT_TRUE(down.error().As<RelayError>()->Transient());
}

}  // namespace
}  // namespace vantor::sdk
