// The OAuth code flow: random values, PKCE, authorization URLs, the code exchange at the
// stand-in providers over real TLS, and Apple's signed client secret with its cache.
#include "sdk/oauth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/base/encoding.h"
#include "lib/base/files.h"
#include "lib/http/testing/pki.h"
#include "lib/jose/jws.h"
#include "sdk/auth.h"
#include "standins/providers.h"
#include "standins/relay.h"
#include "lib/base/testing/must.h"
#include "sdk/providers_testing.h"

namespace vantor::sdk {
namespace {

using standins::Providers;

using vantor::testing::must;

// Parses everything after the first "?"; a URL without one yields an empty set. A fragment is not
// removed here, so callers strip "#..." first.
http::Values queryOf(const std::string& url) {
  size_t q = url.find('?');
  return http::Values::Parse(q == std::string::npos ? "" : url.substr(q + 1));
}

// Unpadded base64url lengths: 18 bytes give 18*4/3 = 24 characters, 32 bytes give ceil(42.67) =
// 43. Two draws must differ, so the output cannot be fixed.
TEST(RandomString, LengthAndAlphabet) {
  struct Case {
    size_t bytes, chars;
  } cases[] = {{18, 24}, {32, 43}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string a = randomString(c.bytes), b = randomString(c.bytes);
    EXPECT_EQ(a.size(), c.chars);
    EXPECT_EQ(
        a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_NE(a, b);
  }
}

TEST(PKCE, S256Challenge) {
  // RFC 7636 Appendix B.
  EXPECT_EQ(s256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The 43-character verifier matches the 32-byte case of randomString above, and the challenge
  // must be derived from it.
  pkcePair p = pkce();
  EXPECT_EQ(p.verifier.size(), 43u);
  EXPECT_EQ(p.challenge, s256Challenge(p.verifier));
  EXPECT_NE(pkce().verifier, p.verifier);
}

// Compares the whole string, so any change in parameter order or escaping breaks it: client_id <
// code_challenge < code_challenge_method < redirect_uri < response_type < scope < state. The nonce
// "nn" is passed but left out for github.
TEST(AuthorizeURL, ExactFormEncoding) {
  // Names in byte order, ":" and "/" escaped, "+" between scopes, no nonce for plain OAuth 2.
  EXPECT_EQ(authorizeURL(fromCatalogue("github"), "cid", "https://acme.login.example.test/oauth/cb",
                         "st", "nn", "ch"),
            "https://github.com/login/oauth/"
            "authorize?client_id=cid&code_challenge=ch&code_challenge_method=S256"
            "&redirect_uri=https%3A%2F%2Facme.login.example.test%2Foauth%2Fcb&response_type=code"
            "&scope=read%3Auser+user%3Aemail&state=st");
}

TEST(AuthorizeURL, Parameters) {
  resolved merged = fromCatalogue("oidc");
  // The endpoint brings its own tenant, a conflicting client_id and a fragment; the catalogue
  // extras below try to override state and the challenge method.
  merged.authorizeURL = "https://idp.example.test/authorize?tenant=t1&client_id=evil#frag";
  merged.scopes = {"openid"};
  merged.meta.AuthorizeParams = {
      {"prompt", "login"}, {"state", "evil"}, {"code_challenge_method", "plain"}};
  struct Case {
    std::string name;
    resolved p;
    std::map<std::string, std::string> want;  // "" : must be absent
  } cases[] = {
      {"oidc carries a nonce",
       fromCatalogue("google"),
       {{"nonce", "nn"},
        {"scope", "openid email profile"},
        {"response_type", "code"},
        {"code_challenge_method", "S256"}}},
      {"oauth2 carries none",
       fromCatalogue("discord"),
       {{"nonce", ""}, {"code_challenge_method", "S256"}}},
      // The endpoint's own parameters stay; catalogue extras named like fixed ones lose.
      {"merged query",
       merged,
       {{"tenant", "t1"},
        {"prompt", "login"},
        {"client_id", "cid"},
        {"state", "st"},
        {"code_challenge_method", "S256"}}},
      {"apple posts its answer",
       fromCatalogue("apple"),
       {{"response_mode", "form_post"}, {"scope", "name email"}}},
      {"twitch asks for claims",
       fromCatalogue("twitch"),
       {{"claims",
         R"({"id_token":{"email":null,"email_verified":null,"preferred_username":null,"picture":null}})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = authorizeURL(c.p, "cid", "https://rp.example/cb", "st", "nn", "ch");
    // The fragment is cut off first, or "#frag" would end up inside the last parameter's value.
    http::Values q = queryOf(url.substr(0, url.find('#')));
    // Each case must carry exactly one client_id, so the endpoint's own client_id is replaced, not
    // duplicated.
    EXPECT_EQ(q.All("client_id").size(), 1u);
    for (const auto& [name, value] : c.want) {
      // An empty wanted value means the parameter must be absent, and Get on an absent name must
      // then give "".
      EXPECT_EQ(q.Has(name), !value.empty()) << name;
      EXPECT_EQ(q.Get(name), value) << name;
    }
  }
  // Checks the raw encoding: braces, quotes, colons and commas are percent-escaped, and the "&"
  // after the value shows that client_id follows, since "claims" sorts before "client_id".
  std::string twitch =
      authorizeURL(fromCatalogue("twitch"), "cid", "https://rp.example/cb", "st", "nn", "ch");
  EXPECT_NE(twitch.find(
                "claims=%7B%22id_token%22%3A%7B%22email%22%3Anull%2C%22email_verified%22%3Anull%2C"
                "%22preferred_username%22%3Anull%2C%22picture%22%3Anull%7D%7D&"),
            std::string::npos)
      << twitch;
  // A fragment on the endpoint is kept at the end of the built URL.
  EXPECT_NE(authorizeURL(merged, "cid", "r", "s", "n", "c").find("#frag"), std::string::npos);

  resolved broken = fromCatalogue("google");
  broken.authorizeURL = "https://[::1/authorize";  // an unclosed IPv6 literal
  // An endpoint that cannot be parsed is returned unchanged instead of producing an error.
  EXPECT_EQ(authorizeURL(broken, "cid", "r", "s", "n", "c"), broken.authorizeURL);
}

// The stand-ins, an Auth wired to them, and a folder for key files.
class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = must(http::testing::PKI::New());
    relay_ = must(standins::Relay::Start(*pki_, {"api.example.test", "acme.login.example.test"}));
    idps_ = must(Providers::Start(*pki_));
    idps_->SetClock([this] { return now_; });
    http::ClientOptions opts = idps_->ClientOptions();
    std::string port = std::to_string(relay_->Port());
    // The Auth's client reaches the relay's API name on the local port; the browser client below
    // gets only the providers' options.
    opts.connectTo["api.example.test:" + port] = "127.0.0.1:" + port;
    opts.connectTo["closed.example.test:443"] = "127.0.0.1:1";  // nothing listens there
    // The browser talks to the providers directly, so it needs none of the extra connectTo
    // entries.
    browser_ = http::NewClient(idps_->ClientOptions());
    Config cfg;
    // The redirect URI is built from this URL; the exchange test expects it plus "/oauth/cb".
    cfg.RelayURL = "https://acme.login.example.test:" + port;
    cfg.HTTPClient = http::NewClient(opts);
    // A callback that finds no user; the tests here call only exchangeCode and clientSecretFor.
    cfg.OnIdentity = [](const Context&, const Identity&) -> vantor::Result<std::optional<User>> {
      return std::optional<User>();
    };
    auth_ = must(Auth::New(std::move(cfg)));
    auth_->SetClockForTest([this] { return now_; });
    const char* tmp = getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): no test sets TMPDIR
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/oauth-test-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl becomes the created folder's path; a failure
    // stops SetUp.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes the key folder; a failure to remove it is ignored.
  void TearDown() override { (void)RemoveAll(dir_); }

  // Follows the authorization URL as a browser would and returns the code it was given.
  std::string authorize(const resolved& p, const std::string& clientID,
                        const std::string& challenge) {
    http::ClientRequest req;
    req.url = authorizeURL(p, clientID, auth_->RedirectURI(), "state-1", "nonce-1", challenge);
    // The response body is limited to 1 << 16 = 65536 bytes.
    vantor::Result<http::ClientResponse> resp = browser_->Do(Context(), req, 1 << 16);
    EXPECT_TRUE(resp.ok()) << resp.error().Text();
    // Returns "" on a failed request so the later exchange fails instead of reading an error as a
    // response.
    if (!resp) return "";
    EXPECT_EQ(resp->status, p.meta.ID == "apple" ? 200 : 302) << resp->body;
    return idps_->LastCode();
  }

  std::string writeKeyFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteFile(path, text).ok());
    return path;
  }

  // Set once per test from the wall clock and then moved only by the tests.
  SysTime now_ = Now();
  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<standins::Relay> relay_;
  std::unique_ptr<Providers> idps_;
  std::shared_ptr<http::Client> browser_;
  std::shared_ptr<Auth> auth_;
  std::string dir_;
};

TEST_F(OAuthTest, ExchangeAuthenticatesTheClient) {
  struct Case {
    std::string id, clientID, secret;
    std::string authorization;  // the exact header, "" when none
    std::string formSecret;     // "client_secret" in the form, "" when none
    bool idToken;
  } cases[] = {
      // Basic: each half form-escaped before base64 ("app%3A1:p%40ss+word%2F%2B").
      {"google", "app:1", "p@ss word/+", "Basic YXBwJTNBMTpwJTQwc3Mrd29yZCUyRiUyQg==", "", true},
      {"github", "gh-client", "gh-secret", "Basic " + Base64Std("gh-client:gh-secret"), "", false},
      {"twitch", "tw-client", "tw secret", "", "tw secret", true},
      // A public client sends neither.
      {"discord", "dc-client", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    idps_->RegisterClient(c.id, c.clientID, c.secret);
    resolved p = fromCatalogue(c.id, BYO(c.clientID, c.secret));
    pkcePair pk = pkce();
    std::string code = authorize(p, c.clientID, pk.challenge);
    vantor::Result<tokenResponse> t =
        auth_->exchangeCode(Context(), p, code, pk.verifier, auth_->RedirectURI());
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_FALSE(t->AccessToken.empty());
    EXPECT_EQ(t->TokenType, "Bearer");
    // Only the OpenID Connect providers in the table, google and twitch, return an ID token.
    EXPECT_EQ(t->IDToken.empty(), !c.idToken);
    std::optional<Providers::Request> sent = idps_->Last("token");
    ASSERT_TRUE(sent.has_value());
    // Get returns "" for an absent header, so this also checks that twitch and discord send no
    // Authorization.
    EXPECT_EQ(sent->header.Get("Authorization"), c.authorization);
    EXPECT_EQ(sent->header.Get("Accept"), "application/json");
    EXPECT_EQ(sent->header.Get("Content-Type"), "application/x-www-form-urlencoded");
    // Has tells an absent secret from an empty one, which Get alone cannot.
    EXPECT_EQ(sent->values.Has("client_secret"), !c.formSecret.empty());
    EXPECT_EQ(sent->values.Get("client_secret"), c.formSecret);
    EXPECT_EQ(sent->values.Get("client_id"), c.clientID);
    EXPECT_EQ(sent->values.Get("grant_type"), "authorization_code");
    // Must equal the redirect URI used at authorization, or the provider would refuse the code.
    EXPECT_EQ(sent->values.Get("redirect_uri"),
              "https://acme.login.example.test:" + std::to_string(relay_->Port()) + "/oauth/cb");
  }
}

TEST_F(OAuthTest, ExchangeFailures) {
  idps_->RegisterClient("google", "gid", "gsecret");
  resolved p = fromCatalogue("google", BYO("gid", "gsecret"));
  // Failure texts are this prefix followed by the provider's error code or the HTTP status.
  const std::string at = "token exchange failed at https://oauth2.googleapis.com/token: ";
  struct Case {
    std::string name;
    Providers::TokenFault fault;
    bool wrongVerifier;
    std::string message;  // "" : success with an empty answer
  } cases[] = {
      // The provider refuses a verifier that does not belong to the challenge.
      {"wrong verifier", Providers::TokenFault::kNone, true, at + "invalid_grant"},
      // Some providers report errors with status 200.
      {"error member in 200", Providers::TokenFault::kErrorMember, false,
       at + "bad_verification_code"},
      {"HTML 502", Providers::TokenFault::kBadGateway, false, at + "502"},
      // Not JSON: no error here; the caller reports the missing token.
      {"not JSON", Providers::TokenFault::kNotJSON, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is set before authorize, and every iteration sets its own, so no case inherits the
    // previous one.
    idps_->SetTokenFault(c.fault);
    pkcePair pk = pkce();
    std::string code = authorize(p, "gid", pk.challenge);
    vantor::Result<tokenResponse> t = auth_->exchangeCode(
        Context(), p, code, c.wrongVerifier ? pkce().verifier : pk.verifier, auth_->RedirectURI());
    // A non-JSON body is not an error here: the result is empty, with no token and no error
    // member.
    if (c.message.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().Text();
      EXPECT_TRUE(t->AccessToken.empty() && t->IDToken.empty() && t->Error.empty());
      continue;
    }
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.message);
    ASSERT_NE(t.error().As<Error>(), nullptr);
    // Every provider failure, including status 200 with an error member, maps to
    // verification_failed with 401.
    EXPECT_EQ(t.error().As<Error>()->Code, "verification_failed");
    EXPECT_EQ(t.error().As<Error>()->Status, 401);
  }
  // Clears the fault so the remaining exchanges reach a normal provider.
  idps_->SetTokenFault(Providers::TokenFault::kNone);

  resolved closed = p;
  closed.tokenEndpoint = "https://closed.example.test/token";
  vantor::Result<tokenResponse> t =
      auth_->exchangeCode(Context(), closed, "c", "v", auth_->RedirectURI());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(
      t.error().Text().rfind("token exchange failed at https://closed.example.test/token: ", 0), 0u)
      << t.error().Text();
  EXPECT_EQ(t.error().As<Error>()->Code, "verification_failed");

  vantor::Result<tokenResponse> managed =
      auth_->exchangeCode(Context(), fromCatalogue("google"), "c", "v", "r");
  ASSERT_FALSE(managed.ok());
  EXPECT_EQ(managed.error().Text(), "provider \"google\" is not a byo client");
  EXPECT_EQ(managed.error().As<Error>()->Code, "config");
}

TEST_F(OAuthTest, AppleSignedClientSecret) {
  jose::Key key = must(jose::Key::GenerateEC(jose::Curve::kP256));
  std::string path = writeKeyFile("AuthKey.p8", must(jose::PrivateKeyPEM(key)));
  idps_->RegisterSignedClient("apple", "com.example.app", "TEAM123", "KEY123", key.Public());
  resolved p =
      fromCatalogue("apple", BYO("com.example.app", "", {WithApple("TEAM123", "KEY123", path)}));

  // Each exchange passes the stand-in's signature check; returns the secret it sent.
  auto exchange = [&]() -> std::string {
    pkcePair pk = pkce();
    std::string code = authorize(p, "com.example.app", pk.challenge);
    vantor::Result<tokenResponse> t =
        auth_->exchangeCode(Context(), p, code, pk.verifier, auth_->RedirectURI());
    EXPECT_TRUE(t.ok()) << t.error().Text();
    // Apple's client authenticates only through the signed secret in the form, never with a Basic
    // header.
    EXPECT_FALSE(idps_->Last("token")->header.Has("Authorization"));
    return idps_->Last("token")->values.Get("client_secret");
  };
  std::string first = exchange();
  vantor::Result<jose::JWS> jws = jose::Parse(first);
  ASSERT_TRUE(jws.ok()) << jws.error().Text();
  // Header members come out in sorted order, so an exact string comparison works.
  EXPECT_EQ(json::Marshal(jws->header), R"({"alg":"ES256","kid":"KEY123","typ":"JWT"})");
  EXPECT_TRUE(jose::Verify(*jws, key.Public(), {"ES256"}).ok());
  // iat is the fixture clock in Unix seconds and exp is iat + 48 * 3600 = iat + 172800.
  int64_t iat = UnixSeconds(now_);
  EXPECT_EQ(jws->payload, R"({"aud":"https://appleid.apple.com","exp":)" +
                              std::to_string(iat + 48 * 3600) + R"(,"iat":)" + std::to_string(iat) +
                              R"(,"iss":"TEAM123","sub":"com.example.app"})");

  // The cache lives 24 hours: at T+86399 s the first secret is reused; at T+86400 s a new one is
  // signed with the later iat, and that one is then reused.
  now_ += std::chrono::hours(24) - std::chrono::seconds(1);
  EXPECT_EQ(exchange(), first);  // reused within 24 hours
  now_ += std::chrono::seconds(1);
  std::string renewed = exchange();
  EXPECT_NE(renewed, first);
  EXPECT_EQ(exchange(), renewed);
}

TEST_F(OAuthTest, SignedSecretRefusals) {
  jose::Key ec = must(jose::Key::GenerateEC(jose::Curve::kP256));
  jose::Key rsa = must(jose::Key::GenerateRSA(2048));
  std::string ecDER = must(ec.PKCS8());
  struct Case {
    std::string name, file, text, message;  // message "": signs
  } cases[] = {
      {"missing file", "absent.p8", "", "cannot read " + dir_ + "/absent.p8: "},
      {"no PEM block", "plain.p8", "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0w\n",
       dir_ + "/plain.p8 is not a PEM file"},
      {"public key", "public.p8", jose::PublicKeyPEM(ec),
       dir_ + "/public.p8 is not a PKCS#8 private key: not a PKCS#8 private key"},
      {"RSA key", "rsa.p8", must(jose::PrivateKeyPEM(rsa)),
       dir_ + "/rsa.p8 is not an ES256 private key"},
      // The block's label plays no part.
      {"other label", "label.p8", jose::EncodePEM("EC PRIVATE KEY", ecDER), ""},
  };
  // Signs directly with the Apple spec, bypassing the exchange, so each key file problem shows its
  // own message.
  clientSecretJWT spec{"ES256", "https://appleid.apple.com"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text means the file is never written, which gives the missing-file case.
    std::string path = c.text.empty() ? dir_ + "/" + c.file : writeKeyFile(c.file, c.text);
    Provider cfg = BYO("com.example.app", "", {WithApple("TEAM", "KID", path)});
    // The fixture clock is the signing time.
    vantor::Result<std::string> jwt = signClientSecret(spec, cfg, now_);
    if (c.message.empty()) {
      ASSERT_TRUE(jwt.ok()) << jwt.error().Text();
      // The "other label" case signs, showing that only the DER contents of the PEM block count
      // and not its label.
      EXPECT_TRUE(jose::Verify(must(jose::Parse(*jwt)), ec.Public(), {"ES256"}).ok());
      continue;
    }
    ASSERT_FALSE(jwt.ok());
    // rfind with position 0 is a prefix check; the missing-file message is followed by the
    // system's error text.
    EXPECT_EQ(jwt.error().Text().rfind(c.message, 0), 0u) << jwt.error().Text();
    ASSERT_NE(jwt.error().As<Error>(), nullptr);
    EXPECT_EQ(jwt.error().As<Error>()->Code, "config");
    EXPECT_EQ(jwt.error().As<Error>()->Status, 500);
  }
}

TEST_F(OAuthTest, ClientSecretNeedsACatalogueSpecAndWithApple) {
  struct Case {
    std::string name;
    resolved p;
    std::string message;
  } cases[] = {
      {"google signs nothing", fromCatalogue("google", BYO("gid", "s")),
       "provider \"google\" does not sign its client secret"},
      {"apple without WithApple", fromCatalogue("apple", BYO("app", "")),
       "provider \"apple\" signs its client secret: WithApple(teamID, keyID, privateKeyPath) is "
       "required"},
      {"apple without key path", fromCatalogue("apple", BYO("app", "", {WithApple("T", "K", "")})),
       "provider \"apple\" signs its client secret: WithApple(teamID, keyID, privateKeyPath) is "
       "required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // clientSecretFor needs a catalogue spec that signs, plus WithApple with a non-empty key path.
    vantor::Result<std::string> s = auth_->clientSecretFor(c.p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.message);
    EXPECT_EQ(s.error().As<Error>()->Code, "config");
  }
  // The exchange returns the secret's error unchanged, before any request.
  int before = idps_->Requests("token");
  // cases[1] is Apple without WithApple: the exchange stops on the secret's error, and the token
  // request count stays the same.
  vantor::Result<tokenResponse> t = auth_->exchangeCode(Context(), cases[1].p, "c", "v", "r");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), cases[1].message);
  EXPECT_EQ(idps_->Requests("token"), before);
}

}  // namespace
}  // namespace vantor::sdk
