// The stand-in providers refuse what a real provider refuses, so that SDK tests passing against
// them mean something: replayed codes, foreign codes, wrong redirect URIs, verifiers and
// secrets, and requests without PKCE S256.
#include "standins/providers.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/base/encoding.h"
#include "lib/base/testing/must.h"
#include "lib/jose/idtoken.h"
#include "lib/jose/jwks.h"

namespace vantor::standins {
namespace {

using vantor::testing::must;

// The redirect URI used by every code request and exchange; the token endpoint refuses an exchange
// whose redirect_uri differs from the one the code was issued for.
constexpr const char* kRedirect = "https://rp.example.test/oauth/cb";
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The S256 challenge of kVerifier: codeRequest sends this challenge and exchange sends the
// verifier, so the pair passes the token endpoint's PKCE check only when both are left unchanged.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";  // RFC 7636 B

// Each test gets a fresh PKI, a fresh provider server and a client that reaches the providers'
// host names through ClientOptions. Two clients with different secrets, "cid" and "other", are
// registered at the generic provider so that codes can be crossed between them.
class StandinProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = must(http::testing::PKI::New());
    idps_ = must(Providers::Start(*pki_));
    client_ = http::NewClient(idps_->ClientOptions());
    idps_->RegisterClient("idp", "cid", "secret");
    idps_->RegisterClient("idp", "other", "secret2");
  }

  // An empty bearer sends no Authorization header at all; bodies up to 1 << 20 bytes are read.
  http::ClientResponse get(const std::string& url, const std::string& bearer = "") {
    http::ClientRequest req;
    req.url = url;
    if (!bearer.empty()) req.header.Set("Authorization", "Bearer " + bearer);
    return must(client_->Do(Context(), req, 1 << 20));
  }

  http::ClientResponse authorize(const http::Values& q) {
    return get(std::string(Providers::kIssuer) + "/authorize?" + q.Encode());
  }

  // A request that passes every authorize check: a registered client, an S256 challenge and
  // response type "code". The state "st" comes back in the redirect, and the nonce "nn" comes back
  // in the ID token.
  static http::Values codeRequest(const std::string& clientID) {
    http::Values q;
    q.Set("client_id", clientID);
    q.Set("redirect_uri", kRedirect);
    q.Set("response_type", "code");
    q.Set("code_challenge", kChallenge);
    q.Set("code_challenge_method", "S256");
    q.Set("state", "st");
    q.Set("nonce", "nn");
    return q;
  }

  // LastCode is read after the request, so the code returned is the one this redirect carries only
  // while no other authorize call runs in between.
  std::string code(const std::string& clientID) {
    http::ClientResponse r = authorize(codeRequest(clientID));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header.Get("Location"),
              std::string(kRedirect) + "?code=" + idps_->LastCode() + "&state=st");
    return idps_->LastCode();
  }

  // basic is "id:secret", sent in standard Base64 as HTTP Basic client authentication in addition
  // to whatever the form carries.
  http::ClientResponse token(const http::Values& form, const std::string& basic = "") {
    http::ClientRequest req;
    req.method = "POST";
    req.url = std::string(Providers::kIssuer) + "/token";
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!basic.empty()) req.header.Set("Authorization", "Basic " + Base64Std(basic));
    req.body = form.Encode();
    return must(client_->Do(Context(), req, 1 << 20));
  }

  // An empty secret leaves client_secret out so the client can authenticate by Basic instead;
  // client_id is always set, even when empty.
  static http::Values exchange(const std::string& code, const std::string& clientID,
                               const std::string& secret) {
    http::Values f;
    f.Set("grant_type", "authorization_code");
    f.Set("code", code);
    f.Set("redirect_uri", kRedirect);
    f.Set("code_verifier", kVerifier);
    f.Set("client_id", clientID);
    if (!secret.empty()) f.Set("client_secret", secret);
    return f;
  }

  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<Providers> idps_;
  std::shared_ptr<http::Client> client_;
};

// The whole code flow with Basic authentication. The ID token verifies against the published key
// set for audience "cid" and the generic issuer. "1234" is ProviderUser's default sub, since no
// SetUser call is made. Userinfo accepts the issued access token and answers 401 to a made-up one.
TEST_F(StandinProviders, CodeFlowIssuesAVerifiableIDToken) {
  http::ClientResponse r = token(exchange(code("cid"), "", ""), "cid:secret");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object answer = must(json::Parse(r.body)).as_object();
  std::string idToken(answer.at("id_token").as_string());
  jose::KeySet keys =
      must(jose::KeySet::Parse(get(std::string(Providers::kIssuer) + "/jwks").body));
  jose::IDTokenOptions o;
  o.audience = "cid";
  o.issuers = {Providers::kIssuer};
  json::object claims = must(jose::VerifyIDToken(Context(), idToken, keys, o));
  EXPECT_EQ(claims.at("nonce").as_string(), "nn");

  std::string access(answer.at("access_token").as_string());
  http::ClientResponse info = get(std::string(Providers::kIssuer) + "/userinfo", access);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(must(json::Parse(info.body)).as_object().at("sub").as_string(), "1234");
  EXPECT_EQ(get(std::string(Providers::kIssuer) + "/userinfo", "made-up").status, 401);
}

// Every case must be refused with 400 and this exact error_description. Most cases mint a fresh
// code first, so the refusal comes from the check named and not from a used code.
TEST_F(StandinProviders, TokenEndpointRefusals) {
  struct Case {
    std::string name;
    std::function<http::ClientResponse()> send;
    std::string why;
  };
  // A first, successful exchange, so that the replay case meets a used code rather than an unknown
  // one.
  std::string reused = code("cid");
  ASSERT_EQ(token(exchange(reused, "cid", "secret")).status, 200);
  Case cases[] = {
      // A code is good for one exchange only.
      {"replayed code", [&] { return token(exchange(reused, "cid", "secret")); },
       "unknown or used code"},
      {"code of another client", [&] { return token(exchange(code("other"), "cid", "secret")); },
       "code of another client"},
      {"wrong secret", [&] { return token(exchange(code("cid"), "cid", "guess")); },
       "wrong client secret"},
      {"unknown client", [&] { return token(exchange(code("cid"), "nobody", "x")); },
       "unknown client"},
      {"two authentications",
       [&] { return token(exchange(code("cid"), "cid", "secret"), "cid:secret"); },
       "two client authentications"},
      {"wrong redirect_uri",
       [&] {
         // Only the redirect_uri differs from a valid exchange, so the refusal can come from that
         // check alone.
         http::Values f = exchange(code("cid"), "cid", "secret");
         f.Set("redirect_uri", "https://evil.example/cb");
         return token(f);
       },
       "redirect_uri differs"},
      {"wrong verifier",
       [&] {
         http::Values f = exchange(code("cid"), "cid", "secret");
         // One extra character, and the verifier no longer hashes to kChallenge.
         f.Set("code_verifier", std::string(kVerifier) + "x");
         return token(f);
       },
       "code_verifier does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientResponse r = c.send();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(must(json::Parse(r.body)).as_object().at("error_description").as_string(), c.why);
  }
}

// Each case changes one parameter of an otherwise valid request. Afterwards,
// response_mode=form_post answers 200 with a self-posting form instead of a 302. The form posts to
// the redirect URI and carries the code and the state as HTML-escaped field values.
TEST_F(StandinProviders, AuthorizeRefusalsAndFormPost) {
  struct Case {
    std::string name, param, value;
  } cases[] = {
      {"plain PKCE", "code_challenge_method", "plain"},
      {"no challenge", "code_challenge", ""},
      {"unknown client", "client_id", "nobody"},
      {"implicit flow", "response_type", "token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Values q = codeRequest("cid");
    q.Set(c.param, c.value);
    EXPECT_EQ(authorize(q).status, 400);
  }
  http::Values q = codeRequest("cid");
  q.Set("response_mode", "form_post");
  q.Set("state", "<s>");
  http::ClientResponse page = authorize(q);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("action=\"https://rp.example.test/oauth/cb\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"" + idps_->LastCode() + "\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"&lt;s&gt;\""), std::string::npos);  // escaped, not markup
}

TEST_F(StandinProviders, DiscoveryDocument) {
  json::object doc =
      must(json::Parse(
               get(std::string(Providers::kIssuer) + "/.well-known/openid-configuration").body))
          .as_object();
  EXPECT_EQ(doc.at("issuer").as_string(), Providers::kIssuer);
  EXPECT_EQ(doc.at("jwks_uri").as_string(), "https://idp.example.test/jwks");
  // The single GET above is the only discovery request so far.
  EXPECT_EQ(idps_->Requests("discovery"), 1);
  // From here on discovery answers this status instead of the document.
  idps_->SetDiscoveryStatus(503);
  EXPECT_EQ(get(std::string(Providers::kIssuer) + "/.well-known/openid-configuration").status, 503);
}

}  // namespace
}  // namespace vantor::standins
