// The providers' login page of test accounts: a browser sees the accounts first and gets its code
// only for the one it chose, and the page is filled from the authorization request without
// letting that request add markup. The request's own checks still come first.
#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/base/testing/must.h"
#include "standins/providers.h"

namespace vantor::standins {
namespace {

using vantor::testing::must;

constexpr const char* kRedirect = "https://rp.example.test/oauth/cb";
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";  // RFC 7636 B

ProviderUser person(std::string sub, std::string email) {
  ProviderUser u;
  u.sub = std::move(sub);
  u.email = std::move(email);
  return u;
}

class ProvidersLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = must(http::testing::PKI::New());
    idps_ = must(Providers::Start(*pki_));
    client_ = http::NewClient(idps_->ClientOptions());
    idps_->RegisterClient("idp", "cid", "secret");
    idps_->SetLoginChoices({{"Alice", person("1", "alice@example.test")},
                            {"Bob <admin>", person("2", "bob@example.test")}});
  }

  static http::Values request() {
    http::Values q;
    q.Set("client_id", "cid");
    q.Set("redirect_uri", kRedirect);
    q.Set("response_type", "code");
    q.Set("code_challenge", kChallenge);
    q.Set("code_challenge_method", "S256");
    q.Set("state", "\"><script>x</script>");
    return q;
  }

  http::ClientResponse authorize(const http::Values& q) {
    http::ClientRequest r{
        "GET", std::string(Providers::kIssuer) + "/authorize?" + q.Encode(), {}, ""};
    return must(client_->Do(Context(), r, 1 << 20));
  }

  // The email in the ID token that the code of a chosen account exchanges for.
  std::string emailOfCode(const std::string& code) {
    http::Values f;
    f.Set("grant_type", "authorization_code");
    f.Set("code", code);
    f.Set("redirect_uri", kRedirect);
    f.Set("code_verifier", kVerifier);
    f.Set("client_id", "cid");
    f.Set("client_secret", "secret");
    http::ClientRequest r{"POST", std::string(Providers::kIssuer) + "/token", {}, f.Encode()};
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::ClientResponse res = must(client_->Do(Context(), r, 1 << 20));
    EXPECT_EQ(res.status, 200) << res.body;
    std::string idToken(must(json::Parse(res.body)).as_object()["id_token"].as_string());
    size_t dot = idToken.find('.');
    std::string payload = idToken.substr(dot + 1, idToken.rfind('.') - dot - 1);
    json::value claims = must(json::Parse(DecodeBase64URL(payload).value_or("")));
    return std::string(claims.as_object()["email"].as_string());
  }

  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<Providers> idps_;
  std::shared_ptr<http::Client> client_;
};

TEST_F(ProvidersLogin, PageListsTheAccountsAndIssuesNoCode) {
  http::ClientResponse page = authorize(request());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(idps_->LastCode(), "");  // nothing issued before a choice
  for (const char* part : {"Sign in to Example IdP", "alice@example.test", "Bob &lt;admin&gt;",
                           "name=\"standin_user\" value=\"1\"", "action=\"/authorize\"",
                           "name=\"state\" value=\"&#34;&gt;&lt;script&gt;x&lt;/script&gt;\""}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);  // the state adds no markup
  EXPECT_EQ(page.body.find("<admin>"), std::string::npos);   // nor the label
}

TEST_F(ProvidersLogin, TheChosenAccountIsSignedIn) {
  for (const auto& [index, email] :
       {std::pair{"0", "alice@example.test"}, std::pair{"1", "bob@example.test"}}) {
    SCOPED_TRACE(email);
    http::Values q = request();
    q.Set("standin_user", index);
    http::ClientResponse r = authorize(q);
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(
        r.header.Get("Location").rfind(std::string(kRedirect) + "?code=" + idps_->LastCode(), 0),
        0u);
    EXPECT_EQ(emailOfCode(idps_->LastCode()), email);
  }
}

TEST_F(ProvidersLogin, Refusals) {
  struct Case {
    const char* name;
    const char* param;
    const char* value;
  } cases[] = {
      // A choice that is not one of the buttons must not fall back to some account.
      {"index past the end", "standin_user", "2"},
      {"not a number", "standin_user", "x"},
      {"empty choice", "standin_user", ""},
      // The request's own checks come before the page: a bad request sees no accounts.
      {"unknown client", "client_id", "nobody"},
      {"no PKCE", "code_challenge_method", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Values q = request();
    q.Set(c.param, c.value);
    http::ClientResponse r = authorize(q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(idps_->LastCode(), "");
  }
}

}  // namespace
}  // namespace vantor::standins
