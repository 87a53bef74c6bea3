// Whole OAuth sign-ins through the SDK's endpoints: the browser is sent to the relay, proves its
// identity at the stand-in provider, the relay hands back what the provider gave, and the status
// endpoint verifies it against the secrets the SDK kept. Managed and own clients, OpenID Connect
// and plain OAuth 2 with userinfo and GitHub's email list.
#include <gtest/gtest.h>

#include "sdk/signin_fixture.h"

namespace vantor::sdk::testing {
namespace {

using standins::ProviderUser;

class OAuthSignInTest : public SignInTest {
 protected:
  // The only offered method of the transaction the browser's login opened.
  MethodReq offeredMethod(const std::string& query) {
    Answer a = Login(query);
    EXPECT_EQ(a.status, 200) << a.body;
    txn_ = LastTxn();
    EXPECT_EQ(txn_.req.Methods.size(), 1u);
    return txn_.req.Methods.empty() ? MethodReq{} : txn_.req.Methods[0];
  }
  // The relay's result for an own client: the code and state the provider sent back.
  TxnResult codeResult(const MethodReq& m) {
    Code c = Authorize(m);
    EXPECT_EQ(c.state, m.State);
    TxnResult r = OAuthResult(m);
    r.Code = c.code;
    return r;
  }

  standins::Relay::Txn txn_;
};

TEST_F(OAuthSignInTest, EveryKindOfProviderSignsIn) {
  ProviderUser octo;  // GitHub keeps the address private; its email list has the verified one
  octo.publicEmail = false;
  octo.emails = {{"old@example.test", false, true}, {"octo@example.test", true, true}};
  struct Case {
    std::string name, provider;
    Provider cfg;
    ProviderUser user;
    // The browser's part: what the relay gets back for the offered method.
    std::function<TxnResult(const MethodReq&)> play;
    std::string email;
    std::optional<bool> verified;
  } cases[] = {
      {"managed OpenID Connect", "google", Managed(), ProviderUser{},
       [this](const MethodReq& m) {
         TxnResult r = OAuthResult(m);
         r.IDToken = IDToken("google", kGoogleManaged, m.Nonce);
         return r;
       },
       "user@example.test", true},
      {"managed OAuth 2", "github", Managed(), ProviderUser{},
       [this](const MethodReq& m) {
         TxnResult r = OAuthResult(m);
         r.AccessToken = idps_->IssueAccessToken("github", ProviderUser{});
         r.TokenType = "bearer";
         return r;
       },
       "user@example.test", true},
      {"own OpenID Connect client", "google", BYO("own-google", "google-secret"), ProviderUser{},
       [this](const MethodReq& m) { return codeResult(m); }, "user@example.test", true},
      {"own OAuth 2 client with the email list", "github", BYO("own-github", "github-secret"), octo,
       [this](const MethodReq& m) { return codeResult(m); }, "octo@example.test", true},
      {"own client at a discovered issuer", "corp",
       BYO("own-corp", "corp-secret", {WithIssuer(standins::Providers::kIssuer)}), ProviderUser{},
       [this](const MethodReq& m) { return codeResult(m); }, "user@example.test", true},
  };
  idps_->RegisterClient("google", "own-google", "google-secret");
  idps_->RegisterClient("github", "own-github", "github-secret");
  idps_->RegisterClient("idp", "own-corp", "corp-secret");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = Browser();
    identities.clear();
    idps_->SetUser(c.user);
    NewAuth(AuthSetup().Provide(c.provider, c.cfg));
    MethodReq m = offeredMethod("");
    relay_->Complete(txn_.id, 0, c.play(m));
    Answer a = Status();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, Line(R"({"status":"ok","user":{"email":")" + c.email +
                           R"(","name":"Test User","sub":"1234"}})"));
    EXPECT_EQ(a.CookieShape("auth_session"), kSessionSet);
    ASSERT_EQ(identities.size(), 1u);
    const Identity& id = identities[0];
    EXPECT_EQ(id.Provider, c.provider);
    EXPECT_EQ(id.Sub, "1234");
    EXPECT_EQ(id.Email, c.email);
    EXPECT_EQ(id.EmailVerified, c.verified);
    EXPECT_TRUE(id.CredentialID.empty());
    EXPECT_FALSE(id.Raw.empty());
    EXPECT_EQ(Status().body, a.body);  // from the session now
  }
  // Both GitHub sign-ins read the email list, the others have none.
  EXPECT_EQ(idps_->Requests("emails"), 2);
}

TEST_F(OAuthSignInTest, OwnClientTokenRequestCarriesTheKeptVerifier) {
  idps_->RegisterClient("google", "own-google", "google-secret");
  NewAuth(AuthSetup().Provide("google", BYO("own-google", "google-secret")));
  MethodReq m = offeredMethod("");
  std::string verifier = Pending()->methods[0].verifier;
  relay_->Complete(txn_.id, 0, codeResult(m));
  ASSERT_EQ(Status().status, 200);
  std::optional<standins::Providers::Request> token = idps_->Last("token");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->values.Get("code_verifier"), verifier);
  EXPECT_EQ(token->values.Get("redirect_uri"), auth_->RedirectURI());
}

TEST_F(OAuthSignInTest, OwnClientRefusals) {
  idps_->RegisterClient("google", "own-google", "google-secret");
  const std::string exchangeFailed =
      "token exchange failed at https://oauth2.googleapis.com/token: invalid_grant";
  struct Case {
    std::string name;
    // Changes the relay's result; may start another login first.
    bool authorize;  // the browser first follows this login's authorize_url
    std::function<void(TxnResult&)> change;
    int status;
    std::string error, message;
  } cases[] = {
      // A forged state belongs to no offered method; the code is never redeemed.
      {"wrong state", true, [](TxnResult& r) { r.State = "forged-state"; }, 401, "unknown_method",
       ""},
      // The relay claims the relay's own client for a method of the service's client.
      {"managed result for an own-client method", true,
       [this](TxnResult& r) {
         r.Mode = "managed";
         r.IDToken = IDToken("google", "own-google", Pending()->methods[0].nonce);
       },
       401, "verification_failed", "oauth method mismatch"},
      {"made-up code", true, [](TxnResult& r) { r.Code = "code-never-issued"; }, 401,
       "verification_failed", exchangeFailed},
      // A code issued for another login's challenge: this login's verifier does not fit it.
      {"code of another login", false,
       [this](TxnResult& r) {
         MethodReq other = txn_.req.Methods[0];
         browser_ = Browser();
         MethodReq mine = offeredMethod("");
         r = codeResult(other);
         r.State = mine.State;
       },
       401, "verification_failed", exchangeFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = Browser();
    NewAuth(AuthSetup().Provide("google", BYO("own-google", "google-secret")));
    MethodReq m = offeredMethod("");
    TxnResult r = c.authorize ? codeResult(m) : OAuthResult(m);
    int tokensBefore = idps_->Requests("token");
    c.change(r);
    relay_->Complete(txn_.id, 0, r);
    Answer a = Status();
    EXPECT_EQ(a.status, c.status);
    json::object o = a.Object();
    EXPECT_EQ(Str(o, "status"), "error");
    EXPECT_EQ(Str(o, "error"), c.error);
    EXPECT_EQ(Str(o, "message"), c.message.empty() ? "<absent>" : c.message);
    if (c.error == "unknown_method") {
      EXPECT_EQ(idps_->Requests("token"), tokensBefore);
    }
    EXPECT_TRUE(identities.empty());
    EXPECT_FALSE(a.CookieValue("auth_session").has_value());
    EXPECT_EQ(a.CookieShape("auth_session_pending"), kPendingCleared);
  }
}

TEST_F(OAuthSignInTest, ManagedOAuth2Refusals) {
  struct Case {
    std::string name;
    std::function<void(TxnResult&)> change;
    std::string message;
  } cases[] = {
      {"no access token", [](TxnResult&) {}, "no managed access_token for \"github\""},
      // A token the provider does not know (or issued to another provider) proves nothing.
      {"unknown access token", [](TxnResult& r) { r.AccessToken = "made-up-token"; },
       "https://api.github.com/user returned 401"},
      {"another provider's token",
       [this](TxnResult& r) { r.AccessToken = idps_->IssueAccessToken("discord", ProviderUser{}); },
       "https://api.github.com/user returned 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = Browser();
    NewAuth(AuthSetup().Provide("github", Managed()));
    TxnResult r = OAuthResult(offeredMethod(""));
    c.change(r);
    relay_->Complete(txn_.id, 0, r);
    Answer a = Status();
    EXPECT_EQ(ErrorMessage(a, 401, "verification_failed"), c.message);
    EXPECT_TRUE(identities.empty());
  }
}

}  // namespace
}  // namespace vantor::sdk::testing
